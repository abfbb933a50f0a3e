/*
 * Types, pastes and moves the focus through a small form to check how a token field turns text
 * into a list of tokens. A draft becomes a token on a separator, on Return, or when the field
 * loses focus or is hidden; the field then tells its caller the whole new list, and the caller
 * writes it back, as the form does here. Each token is a chip with a remove button, placed before
 * the text field in the Tab order. Further tests cover invalid tokens, the spoken names and
 * errors, and saved pictures.
 */
#include "Tulvo/components/TokenField.hpp"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include "Tulvo/components/ErrorAccessibility.hpp"
#include "Tulvo/components/KeyboardOutline.hpp"
#include "Tulvo/components/testing/WidgetTestApp.hpp"

namespace tulvo::components {
namespace {

using testing::spokenName;

// A form with a field before the token field and one after it, as in the editor.
struct Form {
    // The layout makes the three fields children of this window, so they live as long as the form
    // and are not deleted by hand.
    QWidget window;
    QLineEdit* before = new QLineEdit;
    TokenField* tokens = new TokenField(QStringLiteral("Addresses"), QStringLiteral("10.0.0.2/32"));
    QLineEdit* after = new QLineEdit;
    QStringList edited;  // what the caller was last told

    Form() {
        before->setObjectName(QStringLiteral("before"));
        after->setObjectName(QStringLiteral("after"));
        auto* column = new QVBoxLayout(&window);
        column->addWidget(before);
        column->addWidget(tokens);
        column->addWidget(after);
        // The write-back happens while the signal is still being sent, so the token field has to
        // cope with setTokens being called from within its own change.
        QObject::connect(tokens, &TokenField::tokensEdited, &window, [this](const QStringList& t) {
            edited = t;
            tokens->setTokens(t);  // the caller's binding writes back
        });
        window.resize(320, 200);
        window.show();
        window.activateWindow();
        // The window must be active before the focus is set, because type and press send their
        // keys to the application's focus widget, and there is none without an active window. An
        // EXPECT is used since an ASSERT cannot return from a constructor.
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
        tokens->lineEdit()->setFocus(Qt::OtherFocusReason);
    }

    QLineEdit* field() const { return tokens->lineEdit(); }
    // Keys go to whatever has the focus, not to a fixed widget, so a test that loses the focus
    // types into the wrong place, as a user would.
    void type(const QString& text) { QTest::keyClicks(QApplication::focusWidget(), text); }
    void press(Qt::Key key, Qt::KeyboardModifiers modifiers = {}) {
        QTest::keyClick(QApplication::focusWidget(), key, modifiers);
    }
    // The buttons are asked for anew on each call, so the names match the chips of the moment; a
    // list kept from before an edit may not.
    QStringList removeNames() const {
        QStringList names;
        for (QAbstractButton* b : tokens->removeButtons()) names.append(spokenName(b));
        return names;
    }
};

class TokenFieldTest : public testing::WidgetTest {};

TEST_F(TokenFieldTest, ASeparatorOrReturnTurnsTheDraftIntoATokens) {
    Form form;
    form.type(QStringLiteral("a,"));
    EXPECT_EQ(form.edited, QStringList{QStringLiteral("a")});
    EXPECT_TRUE(form.field()->text().isEmpty());

    // Backspace edits the draft like any text.
    form.type(QStringLiteral("10.0.0.9"));
    form.press(Qt::Key_Backspace);
    form.type(QStringLiteral("2"));
    form.press(Qt::Key_Return);
    EXPECT_EQ(form.edited, (QStringList{QStringLiteral("a"), QStringLiteral("10.0.0.2")}));
    EXPECT_TRUE(form.field()->text().isEmpty());
    EXPECT_TRUE(form.field()->hasFocus());

    // A space is a separator too; a token already there is not added twice.
    form.type(QStringLiteral("a "));
    EXPECT_EQ(form.tokens->tokens().size(), 2);
    EXPECT_TRUE(form.field()->text().isEmpty());
}

TEST_F(TokenFieldTest, APasteBecomesSeveralTokensAtOnce) {
    Form form;
    QSignalSpy edits(form.tokens, &TokenField::tokensEdited);
    QApplication::clipboard()->setText(QStringLiteral("a b,c"));
    // Pasted by its shortcut, so the text arrives in one piece and not as single keys, each with a
    // chance to commit.
    form.press(Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(form.edited, (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}));
    // One signal for three tokens: the caller is never told of a half-finished list.
    EXPECT_EQ(edits.count(), 1);
    EXPECT_TRUE(form.field()->text().isEmpty());

    // Separators alone add nothing, tell nothing, and are cleared.
    QApplication::clipboard()->setText(QStringLiteral(", ,"));
    form.press(Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(edits.count(), 1);
    EXPECT_TRUE(form.field()->text().isEmpty());
}

TEST_F(TokenFieldTest, LeavingOrHidingTheFieldKeepsWhatWasTyped) {
    Form form;
    form.type(QStringLiteral("home"));
    form.press(Qt::Key_Tab);
    EXPECT_EQ(form.edited, QStringList{QStringLiteral("home")});
    // The chip just added stands before the text field, so it does not catch the Tab that created
    // it.
    EXPECT_TRUE(form.after->hasFocus());

    form.field()->setFocus(Qt::MouseFocusReason);
    form.type(QStringLiteral("office"));
    // Hiding the window must commit the draft by itself; no key or focus change is sent by the
    // test.
    form.window.hide();
    EXPECT_EQ(form.edited, (QStringList{QStringLiteral("home"), QStringLiteral("office")}));
}

TEST_F(TokenFieldTest, InvalidTokensAreKeptAndMarked) {
    Form form;
    // The validator only decides the mark. A refused token still goes into the list and to the
    // caller, so the user can see what was wrong with it.
    form.tokens->setValidator([](const QString& token) { return token != QStringLiteral("300.1.1.1"); });
    form.type(QStringLiteral("300.1.1.1,10.0.0.1,"));
    EXPECT_EQ(form.edited, (QStringList{QStringLiteral("300.1.1.1"), QStringLiteral("10.0.0.1")}));
    // Chips are found by their object name, and their order as children has to match the order of
    // the tokens for the indexes below.
    const auto chips = form.tokens->findChildren<QWidget*>(QStringLiteral("tokenChip"));
    ASSERT_EQ(chips.size(), 2);
    const auto marks = [](QWidget* chip) {
        int n = 0;
        for (QLabel* l : chip->findChildren<QLabel*>())
            if (l->accessibleName() == QStringLiteral("Invalid")) ++n;
        return n;
    };
    // Exactly one label speaks the mark; two would make a screen reader say it twice.
    EXPECT_EQ(marks(chips[0]), 1);
    EXPECT_EQ(marks(chips[1]), 0);
}

TEST_F(TokenFieldTest, ChipsComeBeforeTheFieldAndCanBeRemovedByKeyboard) {
    Form form;
    // Without a name this finds the first child widget, so the chip area has to stay ahead of the
    // text field among the children.
    EXPECT_FALSE(form.tokens->findChild<QWidget*>()->isVisible());  // no chip area while empty
    form.type(QStringLiteral("a,b,c,"));
    EXPECT_EQ(form.removeNames(), (QStringList{QStringLiteral("Remove a"), QStringLiteral("Remove b"),
                                               QStringLiteral("Remove c")}));

    // Tab order: the field before, each remove button in list order, the text field, the field after.
    form.before->setFocus(Qt::TabFocusReason);
    QStringList order;
    // Five steps: three remove buttons, the text field, and the field after.
    for (int i = 0; i < 5; ++i) {
        form.press(Qt::Key_Tab);
        QWidget* focused = QApplication::focusWidget();
        // Only the outer fields have object names. The text field inside is listed by what it
        // speaks, so giving it an object name would change the expected order.
        order.append(focused->objectName().isEmpty() ? spokenName(focused) : focused->objectName());
    }
    EXPECT_EQ(order,
              (QStringList{QStringLiteral("Remove a"), QStringLiteral("Remove b"), QStringLiteral("Remove c"),
                           QStringLiteral("Addresses"), QStringLiteral("after")}));

    // Space on "Remove b" removes b; the chip that moves into its place takes the focus and shows
    // the ring.
    form.before->setFocus(Qt::TabFocusReason);
    // From the field before, the first Tab reaches "Remove a" and the second "Remove b".
    form.press(Qt::Key_Tab);
    form.press(Qt::Key_Tab);
    form.press(Qt::Key_Space);
    EXPECT_EQ(form.edited, (QStringList{QStringLiteral("a"), QStringLiteral("c")}));
    // Must stop the test on failure, since the second button is read by index next.
    ASSERT_EQ(form.removeNames(), (QStringList{QStringLiteral("Remove a"), QStringLiteral("Remove c")}));
    QAbstractButton* removeC = form.tokens->removeButtons()[1];
    EXPECT_TRUE(removeC->hasFocus());
    EXPECT_TRUE(KeyboardOutline::of(removeC)->isVisible());

    // Removing the last chip hands the focus to the text field; an empty list hides the chip area.
    form.press(Qt::Key_Space);
    // Space has removed c, the last in the row, and the text field has the focus. Shift+Tab goes
    // back to "Remove a", and the next Space empties the list.
    form.press(Qt::Key_Backtab);
    form.press(Qt::Key_Space);
    EXPECT_TRUE(form.edited.isEmpty());
    EXPECT_TRUE(form.field()->hasFocus());
    QApplication::processEvents();
    EXPECT_TRUE(form.tokens->removeButtons().isEmpty());
}

TEST_F(TokenFieldTest, NamesItsFieldAndAnnouncesItsError) {
    Form form;
    QAccessibleInterface* field = QAccessible::queryAccessibleInterface(form.field());
    EXPECT_EQ(field->text(QAccessible::Name), QStringLiteral("Addresses"));
    EXPECT_EQ(form.field()->placeholderText(), QStringLiteral("10.0.0.2/32"));
    // Qt describes a line edit by its placeholder; the error stands in for that while it lasts.
    EXPECT_EQ(field->text(QAccessible::Description), QStringLiteral("10.0.0.2/32"));

    form.tokens->setError(QStringLiteral("Address 1 is not valid."));
    // The spoken text gets the "Error: " prefix, while accessibilityError gives back the bare
    // message.
    EXPECT_EQ(field->text(QAccessible::Description), QStringLiteral("Error: Address 1 is not valid."));
    EXPECT_EQ(accessibilityError(form.field()), QStringLiteral("Address 1 is not valid."));
    form.tokens->setError(std::nullopt);
    EXPECT_EQ(field->text(QAccessible::Description), QStringLiteral("10.0.0.2/32"));
    EXPECT_EQ(accessibilityError(form.field()), std::nullopt);
}

TEST_F(TokenFieldTest, ErrorsGiveBackAControlsOwnDescription) {
    QWidget control;
    control.setAccessibleDescription(QStringLiteral("Opens the tunnel at login"));
    accessibilityErrorContent(&control, QStringLiteral("Couldn’t change the login item."));
    EXPECT_EQ(control.accessibleDescription(), QStringLiteral("Error: Couldn’t change the login item."));
    // A second error replaces the first without being added to it. The control's own text must be
    // remembered from before the first error, or clearing would bring back the first message.
    accessibilityErrorContent(&control, QStringLiteral("Another problem."));
    EXPECT_EQ(control.accessibleDescription(), QStringLiteral("Error: Another problem."));
    accessibilityErrorContent(&control, std::nullopt);
    EXPECT_EQ(control.accessibleDescription(), QStringLiteral("Opens the tunnel at login"));
}

TEST_F(TokenFieldTest, RendersItsStates) {
    Form form;
    form.tokens->setValidator([](const QString& token) { return !token.startsWith(QStringLiteral("300")); });
    // Set from outside, with the validator already in place: the third token starts with 300 and
    // is the one drawn as invalid.
    form.tokens->setTokens({QStringLiteral("10.0.0.2/32"), QStringLiteral("fd00::2/128"),
                            QStringLiteral("300.0.0.1"), QStringLiteral("192.168.100.200/24")});
    form.before->setText(QStringLiteral("Name"));
    form.window.resize(300, 160);
    // The Tab reason counts as keyboard focus, so the pictures include the ring around the second
    // remove button.
    form.tokens->removeButtons()[1]->setFocus(Qt::TabFocusReason);
    testing::saveScreenshotsInAppearances(&form.window, QStringLiteral("components-token-field"));

    // A new form activates its own window and takes the focus, so it is opened only after the
    // first one's pictures are saved.
    Form empty;
    empty.window.resize(300, 100);
    testing::saveScreenshot(&empty.window, QStringLiteral("components-token-field-empty"));
}

}  // namespace
}  // namespace tulvo::components

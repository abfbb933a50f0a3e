/*
 * Drives the real editor window with clicks and keys, and checks the model behind it, the problem
 * list, the accessible errors and what reaches the services. The fixture opens an editor on a text
 * and swaps in fake services, a fake timer and a clipboard in memory. A save stays pending until
 * the test finishes or fails it, which lets the states in between be examined. Focus tests rely on
 * the window being active, so opening waits for that. The clipboard and the appearance are shared
 * by the whole process and are put back after each test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>

#include "EditorTokens.hpp"
#include "EditorWidgets.hpp"
#include "Tulvo/app/TunnelEditorView.hpp"
#include "Tulvo/app/core/EditorForm.hpp"
#include "Tulvo/app/testing/TestSupport.hpp"
#include "Tulvo/appcore/testing/AppTestSupport.hpp"
#include "Tulvo/components/ErrorAccessibility.hpp"
#include "Tulvo/components/Palette.hpp"
#include "Tulvo/components/testing/WidgetTestApp.hpp"

// The test library finds this printer through the namespace of its argument, so it has to stand in
// Qt's own namespace in case Qt was built with one.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

namespace tulvo::app {
namespace {

using Mode = core::EditorModel::Mode;
using tulvo::app::testing::FakeServices;
using tulvo::app::testing::FakeTimer;
using tulvo::app::testing::privateKeyText;
using tulvo::app::testing::publicKeyText;
using tulvo::components::testing::spokenName;

std::string storedText() {
    return "# Office VPN\n[Interface]\nPrivateKey = " + privateKeyText(1) +
           "\nAddress = 10.0.0.2/32, fd00::2/128\nDNS = 10.0.0.1, corp.example\n\n[Peer]\nPublicKey = " +
           publicKeyText(2) +
           "\nEndpoint = vpn.example.com:51820\nAllowedIPs = 0.0.0.0/0, ::/0\n"
           "PersistentKeepalive = 25\n";
}

class TunnelEditorViewTest : public ::testing::Test {
  protected:
    // The widget application has to exist before a widget is built, so the editor is left null
    // here and made later in open(). The clipboard in memory keeps copied keys off the desktop's
    // clipboard.
    TunnelEditorViewTest() {
        tulvo::testsupport::qt::ensureApplication(tulvo::testsupport::qt::widgetApplication());
        appcore::setSharedClipboard(clipboard_);
    }
    void TearDown() override {
        // The editor goes first, while the clipboard it uses is still set. A save left pending is
        // then failed, so that its suspended coroutine runs to an end.
        editor_.reset();
        appcore::setSharedClipboard(nullptr);
        if (services_->saveRunning()) services_->failSave("ended");
        components::AppearanceSource::instance().setCurrent(components::core::Appearance{});
    }

    // An id means an existing tunnel is edited, none means a new one. Tests that open a second
    // editor destroy the first beforehand, because the assignment below would build the new window
    // while the old one still lives.
    TunnelEditorView& open(std::optional<UUID> id = UUID(), std::string text = storedText(),
                           std::string name = "Office") {
        auto timer = std::make_unique<FakeTimer>();
        // The view takes ownership of the timer; this plain pointer is good only as long as the
        // editor exists.
        timer_ = timer.get();
        const appcore::EditorRequest request{UUID(), id, std::move(name), std::move(text),
                                             TunnelPreferences{}};
        editor_ = std::make_unique<TunnelEditorView>(request, services_, nullptr, std::move(timer));
        closed_ = std::make_unique<QSignalSpy>(editor_.get(), &TunnelEditorView::closed);
        editor_->resize(editor_->sizeHint());
        editor_->show();
        // Without an active window no widget holds the keyboard focus, and the tests that ask for
        // the focus widget would get null.
        editor_->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(editor_.get()));
        return *editor_;
    }

    core::EditorModel& model() { return editor_->session().model(); }

    // The control whose accessible name is `name`, of type W.
    template <class W = QWidget>
    W* control(const QString& name) {
        // Visibility is judged relative to the editor, so controls in a hidden page or a collapsed
        // section do not match. If names repeat, the first match in child order is returned.
        for (W* w : editor_->findChildren<W*>()) {
            if (spokenName(w) == name && w->isVisibleTo(editor_.get())) return w;
        }
        ADD_FAILURE() << "no visible control named " << name.toStdString();
        return nullptr;
    }
    // Matches the text on the button rather than its accessible name, and does not ask whether the
    // button is visible.
    QPushButton* button(const QString& text) {
        for (auto* b : editor_->findChildren<QPushButton*>()) {
            if (b->text() == text) return b;
        }
        ADD_FAILURE() << "no button " << text.toStdString();
        return nullptr;
    }
    // The texts of the problem list's rows, top to bottom.
    QStringList problems() {
        QStringList texts;
        for (QLabel* text : editor_->findChild<ProblemList*>()->findChildren<QLabel*>(QStringLiteral("text")))
            texts << text->text();
        return texts;
    }

    std::shared_ptr<FakeServices> services_ = std::make_shared<FakeServices>();
    std::shared_ptr<tulvo::appcore::testing::MemoryClipboard> clipboard_ =
        std::make_shared<tulvo::appcore::testing::MemoryClipboard>();
    FakeTimer* timer_ = nullptr;
    std::unique_ptr<TunnelEditorView> editor_;
    std::unique_ptr<QSignalSpy> closed_;
};

// Takes pictures of the editor in the light and the dark appearance, and walks through its states
// mostly by way of the model.
TEST_F(TunnelEditorViewTest, RendersEveryState) {
    struct Look {
        const char* name;
        components::core::Appearance appearance;
    };
    for (const Look look :
         {Look{"light", components::core::Appearance{}},
          Look{"dark", components::core::Appearance{components::core::ColorScheme::dark}}}) {
        // Set before the editor opens, so that the window is built in this appearance.
        components::AppearanceSource::instance().setCurrent(look.appearance);
        const QString suffix = QLatin1Char('-') + QLatin1String(look.name);

        open(UUID());
        tulvo::testsupport::qt::saveScreenshot(editor_.get(), "editor-form" + suffix);

        // The end of the form: a second peer, and on demand with its details.
        TunnelPreferences preferences;
        preferences.onDemand = true;
        preferences.trustedSSIDs = {"Cafe Guest, 2nd floor", "Home"};
        model().setPreferences(preferences);
        model().addPeer();
        auto* form = editor_->findChild<EditorFormView*>();
        // The added peer and details change the form's height. The layout has to catch up before
        // the scroll bar's maximum is read, or the picture would stop short of the end.
        QApplication::processEvents();
        form->verticalScrollBar()->setValue(form->verticalScrollBar()->maximum());
        tulvo::testsupport::qt::saveScreenshot(editor_.get(), "editor-form-end" + suffix);
        // A fresh editor drops the second peer and the on-demand settings, which would otherwise
        // show in the pictures of the errors.
        editor_.reset();
        open(UUID());

        // Field errors: a port of zero, no address, an invalid token and a taken name.
        services_->tunnels = {{UUID(), "Home"}};
        QTest::keyClicks(control<QLineEdit>("Name"), " Home");
        model().setName("Home");
        model().setAddresses({"10.0.0.300"});
        auto peer = model().peers()[0];
        peer.endpoint = "vpn.example.com:0";
        model().updatePeer(peer);
        tulvo::testsupport::qt::saveScreenshot(editor_.get(), "editor-form-errors" + suffix);

        // Switched while the faults are still in the model, so the picture shows the same problems
        // in text mode.
        editor_->findChild<ModePicker*>()->segment(Mode::text)->click();
        tulvo::testsupport::qt::saveScreenshot(editor_.get(), "editor-text-errors" + suffix);
        model().setRawText(storedText());
        model().setName("Office");
        tulvo::testsupport::qt::saveScreenshot(editor_.get(), "editor-text" + suffix);

        editor_.reset();
        services_->tunnels.clear();
    }
}

// MARK: - Form mode

TEST_F(TunnelEditorViewTest, FormEditsReachTheCheckAndTheSaveButton) {
    // The stored text is valid, which gives the test a clean start: Save enabled and no problems.
    open();
    QPushButton* save = button("Save");
    EXPECT_TRUE(save->isEnabled());
    EXPECT_TRUE(problems().isEmpty());

    QLineEdit* mtu = control<QLineEdit>("MTU");
    QTest::keyClicks(mtu, "big");
    EXPECT_EQ(model().mtu(), "big");
    EXPECT_FALSE(save->isEnabled());
    // Exactly one row: a single bad field must not produce follow-up messages.
    ASSERT_EQ(problems().size(), 1);
    EXPECT_TRUE(problems()[0].contains("MTU")) << problems()[0].toStdString();
    EXPECT_EQ(components::accessibilityError(mtu), problems()[0]) << "the message sits on its own field";
    EXPECT_EQ(components::accessibilityError(control<QLineEdit>("Listen Port")), std::nullopt);

    // An empty MTU means that none is set, which is valid, so emptying the field has to clear the
    // error and enable Save.
    mtu->selectAll();
    QTest::keyClick(mtu, Qt::Key_Backspace);
    EXPECT_TRUE(save->isEnabled());
    EXPECT_EQ(components::accessibilityError(mtu), std::nullopt);
}

TEST_F(TunnelEditorViewTest, APastedLineBreakIsRefusedOnItsField) {
    // A text field takes a pasted line break as it stands; written into the text it would add a
    // peer the form does not show.
    open();
    QLineEdit* endpoint = control<QLineEdit>("Endpoint");
    endpoint->selectAll();
    // The field pastes from Qt's system clipboard, not from the clipboard in memory that the
    // fixture installs.
    QGuiApplication::clipboard()->setText(QString::fromStdString(
        "evil.example:51820\n[Peer]\nPublicKey = " + publicKeyText(9) + "\nAllowedIPs = 0.0.0.0/0"));
    endpoint->setFocus();
    QTest::keyClick(endpoint, Qt::Key_V, Qt::ControlModifier);
    // Confirms that the break really arrived in the field; had the field dropped it, the checks
    // below would test nothing.
    ASSERT_TRUE(endpoint->text().contains('\n'));
    EXPECT_FALSE(button("Save")->isEnabled());
    const auto error = components::accessibilityError(endpoint);
    ASSERT_NE(error, std::nullopt);
    EXPECT_TRUE(error->contains("line break")) << error->toStdString();
    EXPECT_EQ(problems().value(0), *error);
}

TEST_F(TunnelEditorViewTest, TitlesAndAccessibleNames) {
    // Opened without an id. The second editor below has an id and the name "Office" and is titled
    // "Edit Tunnel", so its title does not come from the name.
    open(std::nullopt, storedText(), "New Tunnel");
    EXPECT_EQ(editor_->windowTitle(), "New Tunnel");
    EXPECT_EQ(editor_->accessibleName(), "New Tunnel");
    editor_.reset();
    open();
    EXPECT_EQ(editor_->windowTitle(), "Edit Tunnel");
    for (const char* name : {"Editor mode",
                             "Name",
                             "Group",
                             "Private Key",
                             "Show Private Key",
                             "Generate New Key Pair",
                             "Copy Public Key",
                             "Addresses",
                             "DNS",
                             "MTU",
                             "Listen Port",
                             "Remove Peer 1",
                             "Public Key",
                             "Preshared Key",
                             "Endpoint",
                             "Routing",
                             "Allowed IPs",
                             "Keepalive",
                             "Add Peer",
                             "Connect automatically on Wi-Fi",
                             "Remove 10.0.0.2/32"}) {
        // The lookup reports a missing control and returns null, so the loop goes on and one run
        // lists all the names that are absent.
        EXPECT_NE(control(QString::fromUtf8(name)), nullptr) << name;
    }
    EXPECT_EQ(control<QToolButton>("Generate New Key Pair")->toolTip(),
              "Generate a new key pair. The peer must be given the new public key.");
    EXPECT_EQ(control<QLineEdit>("Group")->placeholderText(), "None");
    EXPECT_EQ(control<QLineEdit>("Endpoint")->placeholderText(), "vpn.example.com:51820");
    EXPECT_EQ(control<QLineEdit>("Keepalive")->placeholderText(), "Off (seconds)");
    EXPECT_EQ(control<QLineEdit>("Preshared Key")->echoMode(), QLineEdit::Password);
}

TEST_F(TunnelEditorViewTest, TabWalksTheFormTopToBottom) {
    open();
    QStringList order;
    QWidget* start = QApplication::focusWidget();
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->accessibleName(), "Name") << "the editor opens in its first field";
    QWidget* w = start;
    // Follows the focus until it returns to the first field. The limit of 60 ends the loop if the
    // focus gets caught in a circle that leaves out the start; the expected round has 28 stops.
    do {
        order << spokenName(w);
        QTest::keyClick(w, Qt::Key_Tab);
        w = QApplication::focusWidget();
    } while (w != start && order.size() < 60);
    // The remove buttons of a list's tokens come before its entry field, and the mode picker is a
    // single stop at the end of the round.
    const QStringList expected{"Name",
                               "Group",
                               "Private Key",
                               "Show Private Key",
                               "Generate New Key Pair",
                               "Copy Public Key",
                               "Remove 10.0.0.2/32",
                               "Remove fd00::2/128",
                               "Addresses",
                               "Remove 10.0.0.1",
                               "Remove corp.example",
                               "DNS",
                               "MTU",
                               "Listen Port",
                               "Remove Peer 1",
                               "Public Key",
                               "Preshared Key",
                               "Endpoint",
                               "All traffic",  // a choice speaks its value; its row label names it
                               "Remove 0.0.0.0/0",
                               "Remove ::/0",
                               "Allowed IPs",
                               "Keepalive",
                               "Add Peer",
                               "Connect automatically on Wi-Fi",
                               "Cancel",
                               "Save",
                               "Editor mode"};
    EXPECT_EQ(order, expected);

    // Going backwards from the first field wraps round to the end of the list above: first the
    // mode picker, then Save.
    QTest::keyClick(start, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(spokenName(QApplication::focusWidget()), "Editor mode");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(spokenName(QApplication::focusWidget()), "Save");
}

TEST_F(TunnelEditorViewTest, KeyButtonsGenerateShowAndCopy) {
    open();
    QLineEdit* key = control<QLineEdit>("Private Key");
    auto* readout = editor_->findChild<QLabel*>(QStringLiteral("publicKey"));
    ASSERT_NE(readout, nullptr);
    // The text was built with privateKeyText(1), so the readout must be the public key that
    // belongs to it.
    EXPECT_EQ(readout->text(), QString::fromStdString(publicKeyText(1)));
    EXPECT_EQ(key->echoMode(), QLineEdit::Password);

    // One click, no question: a new key, still hidden, and its public key at once.
    control<QToolButton>("Generate New Key Pair")->click();
    EXPECT_NE(model().privateKey(), privateKeyText(1));
    // A key of 32 bytes takes 44 characters in Base64: ten full groups of three bytes, then one
    // padded group for the last two.
    EXPECT_EQ(key->text().size(), 44);
    EXPECT_EQ(key->echoMode(), QLineEdit::Password);
    // The new key cannot be known in advance, so the expected public key is derived from what the
    // model now holds.
    const auto derived = core::publicKeyReadout(model().privateKey());
    EXPECT_EQ(readout->text(), QString::fromStdString(derived.text));

    control<QToolButton>("Show Private Key")->click();
    EXPECT_EQ(key->echoMode(), QLineEdit::Normal);
    // It is the same button under a new name, so looking for the old name would fail from here on.
    EXPECT_NE(control<QToolButton>("Hide Private Key"), nullptr);

    // Other contents are put in first, so that the comparison proves the click wrote to the
    // clipboard.
    clipboard_->contents = "something else";
    control<QToolButton>("Copy Public Key")->click();
    EXPECT_EQ(clipboard_->contents, derived.text);

    key->selectAll();
    QTest::keyClicks(key, "not a key");
    EXPECT_EQ(readout->text(), "Enter a valid private key");
    // The hint is drawn in the secondary ink, which sets it apart from a real key.
    EXPECT_EQ(readout->palette().color(QPalette::WindowText),
              components::inkColor(components::core::Ink::secondary, readout));
    // Searches by hand because control() skips hidden widgets and would record a failure, while
    // here being hidden is the expected result.
    for (auto* b : editor_->findChildren<QToolButton*>()) {
        if (b->accessibleName() == "Copy Public Key") {
            EXPECT_FALSE(b->isVisibleTo(editor_.get()));
        }
    }
}

TEST_F(TunnelEditorViewTest, SymbolsTakeTheTextColourOfTheirAppearance) {
    for (const components::core::Appearance appearance :
         {components::core::Appearance{},
          components::core::Appearance{components::core::ColorScheme::dark}}) {
        // Set before opening, so the symbols are made for this appearance and not recoloured
        // afterwards.
        components::AppearanceSource::instance().setCurrent(appearance);
        open();
        for (const char* name :
             {"Show Private Key", "Generate New Key Pair", "Copy Public Key", "Remove Peer 1"}) {
            auto* button = control<QToolButton>(QString::fromUtf8(name));
            ASSERT_NE(button, nullptr) << name;
            const tulvo::components::testing::SymbolPixels symbol =
                tulvo::components::testing::symbolPixels(button);
            // The contrast has to hold in both appearances; a symbol that kept its dark colour on
            // a dark background would fall below the limit.
            EXPECT_GE(symbol.contrast, 4.5)
                << name << (appearance.isDark() ? " (dark): " : " (light): ")
                << symbol.strongest.name().toStdString() << " on " << symbol.background.name().toStdString();
        }
        tulvo::testsupport::qt::saveScreenshot(
            editor_.get(), appearance.isDark() ? "editor-symbols-dark" : "editor-symbols-light");
        editor_.reset();
    }
}

TEST_F(TunnelEditorViewTest, PeersAreAddedNumberedAndRemoved) {
    open();
    // Child order need not be the order on screen, so the visible sections are sorted by their
    // vertical position. This is called anew after each change because sections come and go.
    auto sections = [&] {
        auto list = editor_->findChildren<PeerSection*>();
        list.removeIf([&](PeerSection* s) { return !s->isVisibleTo(editor_.get()); });
        std::sort(list.begin(), list.end(), [](PeerSection* a, PeerSection* b) { return a->y() < b->y(); });
        return list;
    };
    ASSERT_EQ(sections().size(), 1);
    // A lone peer's header carries no number, while its remove button is always numbered. From the
    // second peer on, the headers are numbered too.
    EXPECT_EQ(sections()[0]->headerLabel()->text(), "Peer");
    EXPECT_EQ(sections()[0]->removeButton()->accessibleName(), "Remove Peer 1");

    button("Add Peer")->click();
    ASSERT_EQ(sections().size(), 2);
    EXPECT_EQ(sections()[0]->headerLabel()->text(), "Peer 1");
    PeerSection* second = sections()[1];
    EXPECT_EQ(second->headerLabel()->text(), "Peer 2");
    // The new peer has no allowed IPs, so it does not count as routing all traffic.
    EXPECT_EQ(second->routingPicker()->currentText(), "Listed subnets only");
    EXPECT_TRUE(second->publicKeyField()->text().isEmpty());

    // A half-typed token in the second peer survives the first peer's removal.
    QTest::keyClicks(second->publicKeyField(), "abc");
    QTest::keyClicks(tokenEntry(second->allowedIPsField()), "10.9");
    sections()[0]->removeButton()->click();
    ASSERT_EQ(sections().size(), 1);
    // It has to be the very same widget. A form that rebuilt its sections after a removal would
    // lose the text still being typed.
    EXPECT_EQ(sections()[0], second);
    EXPECT_EQ(second->headerLabel()->text(), "Peer");
    EXPECT_EQ(second->removeButton()->accessibleName(), "Remove Peer 1");
    // "10.9" has not become a token yet, so it exists only in the entry field and not in the list
    // of tokens.
    EXPECT_EQ(static_cast<QLineEdit*>(tokenEntry(second->allowedIPsField()))->text(), "10.9");
    // The second peer has moved up to index 0, and its field must now be tied to that place in the
    // model.
    EXPECT_EQ(model().peers()[0].publicKey, "abc");

    // The last peer goes too; the check's message moves to "Add Peer".
    second->removeButton()->click();
    EXPECT_TRUE(sections().empty());
    EXPECT_TRUE(model().peers().empty());
    EXPECT_NE(components::accessibilityError(button("Add Peer")), std::nullopt);
}

TEST_F(TunnelEditorViewTest, RoutingChoiceRewritesTheAllowedIPs) {
    open(UUID(), "[Interface]\nPrivateKey = " + privateKeyText(1) +
                     "\nAddress = 10.0.0.2/32\n[Peer]\nPublicKey = " + publicKeyText(2) +
                     "\nAllowedIPs = 10.0.0.0/8, 0.0.0.0/0\n");
    PeerSection* peer = editor_->findChild<PeerSection*>();
    QComboBox* routing = peer->routingPicker();
    EXPECT_EQ(routing->currentText(), "Listed subnets only");
    routing->setFocus();
    QTest::keyClick(routing, Qt::Key_Down);
    EXPECT_EQ(model().peers()[0].allowedIPs, (std::vector<std::string>{"10.0.0.0/8", "0.0.0.0/0", "::/0"}));
    EXPECT_EQ(routing->currentText(), "All traffic");
    QTest::keyClick(routing, Qt::Key_Up);
    // Going back takes out both default routes, also the one that was in the text at the start,
    // and leaves the subnet.
    EXPECT_EQ(model().peers()[0].allowedIPs, (std::vector<std::string>{"10.0.0.0/8"}));
}

TEST_F(TunnelEditorViewTest, NameGroupAndOnDemand) {
    open();
    QLineEdit* group = control<QLineEdit>("Group");
    QTest::keyClicks(group, " ");
    // A space is kept as typed, so the field does not change under the user's hands; only an empty
    // field means no group.
    EXPECT_EQ(model().preferences().group, std::optional<std::string>(" "));
    QTest::keyClick(group, Qt::Key_Backspace);
    EXPECT_EQ(model().preferences().group, std::nullopt);

    auto* onDemand = control<QCheckBox>("Connect automatically on Wi-Fi");
    for (auto* box : editor_->findChildren<QCheckBox*>()) {
        if (box != onDemand) {
            EXPECT_FALSE(box->isVisibleTo(editor_.get())) << "only the toggle while off";
        }
    }
    // Aims near the left edge, at the box itself. A check box reacts only on its box and label, so
    // the middle of a wide one could miss.
    QTest::mouseClick(onDemand, Qt::LeftButton, {}, QPoint(8, onDemand->height() / 2));
    EXPECT_TRUE(model().preferences().onDemand);
    auto* ethernet = control<QCheckBox>("Also on Ethernet");
    ASSERT_NE(ethernet, nullptr);
    // Ethernet is included by default once connecting on demand is switched on.
    EXPECT_TRUE(ethernet->isChecked());
    auto* networks = control<QLineEdit>("Wi-Fi networks to stay off on");
    ASSERT_NE(networks, nullptr);
    EXPECT_EQ(networks->placeholderText(), "Network name");
    // The comma belongs to the network's name. This list must not split at it, so the name becomes
    // one token when Return is pressed.
    QTest::keyClicks(networks, "Cafe Guest, 2nd floor");
    QTest::keyClick(networks, Qt::Key_Return);
    EXPECT_EQ(model().preferences().trustedSSIDs, (std::vector<std::string>{"Cafe Guest, 2nd floor"}));
    ethernet->click();
    EXPECT_FALSE(model().preferences().onDemandEthernet);

    // Off again: the details hide and keep their values.
    onDemand->click();
    EXPECT_FALSE(ethernet->isVisibleTo(editor_.get()));
    EXPECT_EQ(model().preferences().trustedSSIDs, (std::vector<std::string>{"Cafe Guest, 2nd floor"}));
    EXPECT_FALSE(model().preferences().onDemandEthernet);

    // A taken name is the name field's error, never the group's.
    services_->tunnels = {{UUID(), "Home"}};
    QLineEdit* name = control<QLineEdit>("Name");
    name->selectAll();
    // The clash ignores case, and the message quotes "home" as typed, not the stored "Home".
    QTest::keyClicks(name, "home");
    EXPECT_EQ(components::accessibilityError(name), "A tunnel named “home” already exists.");
    EXPECT_EQ(components::accessibilityError(group), std::nullopt);
    EXPECT_FALSE(button("Save")->isEnabled());
    EXPECT_EQ(problems().value(0), "A tunnel named “home” already exists.");
}

// MARK: - Text mode

TEST_F(TunnelEditorViewTest, ModesSwitchByClickAndByArrowKeys) {
    open();
    auto* picker = editor_->findChild<ModePicker*>();
    picker->segment(Mode::text)->click();
    EXPECT_EQ(model().mode(), Mode::text);
    auto* text = editor_->findChild<ConfigTextEdit*>();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->toPlainText().toStdString(), storedText())
        << "an unedited form keeps the text as written";

    picker->setFocus();
    QTest::keyClick(picker, Qt::Key_Left);
    // The form lies to the left of the text, so Left selects the form, and a second Left has
    // nowhere further to go.
    EXPECT_EQ(model().mode(), Mode::form);
    QTest::keyClick(picker, Qt::Key_Left);
    EXPECT_EQ(model().mode(), Mode::form) << "the arrow of the shown mode changes nothing";
    QTest::keyClick(picker, Qt::Key_Right);
    EXPECT_EQ(model().mode(), Mode::text);

    // In a right-to-left layout the segments are mirrored, so the arrows swap: Right now leads
    // from the text to the form.
    editor_->setLayoutDirection(Qt::RightToLeft);
    QTest::keyClick(picker, Qt::Key_Right);
    EXPECT_EQ(model().mode(), Mode::form);
    QTest::keyClick(picker, Qt::Key_Left);
    EXPECT_EQ(model().mode(), Mode::text);
}

TEST_F(TunnelEditorViewTest, TextModeEditsTheTextAndTabMovesOn) {
    open();
    editor_->findChild<ModePicker*>()->segment(Mode::text)->click();
    auto* text = editor_->findChild<ConfigTextEdit*>();
    EXPECT_EQ(text->accessibleName(), "Configuration text");
    text->setFocus();
    // The search selects the header, and moving to the end of the line drops that selection, so
    // Return adds a line instead of replacing the header.
    ASSERT_TRUE(text->find(QStringLiteral("[Interface]")));
    text->moveCursor(QTextCursor::EndOfLine);
    QTest::keyClick(text, Qt::Key_Return);
    QTest::keyClicks(text, "MTU = 1380");
    std::string expected = storedText();
    // The header and its line break are 12 characters, so this inserts the line directly below,
    // where the keys above put it.
    expected.insert(expected.find("[Interface]\n") + 12, "MTU = 1380\n");
    EXPECT_EQ(model().rawText(), expected);

    QTest::keyClick(text, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), button("Cancel"));
    text->setFocus();
    QTest::keyClick(text, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget()->accessibleName(), "Name");
    text->setFocus();
    // Presses without a release, and below them repeats as from a held key. These reach the text
    // edit in other ways than a full click and must not type a tab either.
    QTest::keyPress(text, Qt::Key_Tab, {}, -1);
    QTest::keyEvent(QTest::Press, text, Qt::Key_Tab);
    text->setFocus();
    for (int i = 0; i < 3; ++i) {
        // The last argument marks the event as a repeat. It is sent to the text edit directly,
        // wherever the focus has gone meanwhile.
        QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier, QStringLiteral("\t"), true);
        QApplication::sendEvent(text, &repeat);
    }
    EXPECT_FALSE(text->toPlainText().contains('\t')) << "the Tab key never types a tab";
    text->setFocus();
    // Inserting text goes past the key handling, as a paste does, so its tabs must be kept.
    text->insertPlainText(QStringLiteral("\n# a\tpasted\tline"));
    EXPECT_NE(model().rawText().find("a\tpasted\tline"), std::string::npos) << "pasted tabs stay";

    // The edited text becomes the form; the keyboard stays on the picker.
    text->setFocus();
    editor_->findChild<ModePicker*>()->segment(Mode::form)->click();
    EXPECT_EQ(control<QLineEdit>("MTU")->text(), "1380");
    // The text edit that had the focus is now hidden, so the focus must have moved to the control
    // that was clicked.
    EXPECT_EQ(QApplication::focusWidget(), editor_->findChild<ModePicker*>());
}

TEST_F(TunnelEditorViewTest, WhatIsTypedInATokenListSurvivesAModeSwitch) {
    open();
    // No Return follows, so the subnet is still loose text when the mode changes. The switch has
    // to turn it into a token, or it would be missing from the text.
    QTest::keyClicks(tokenEntry(editor_->findChild<PeerSection*>()->allowedIPsField()), "10.9.0.0/16");
    editor_->findChild<ModePicker*>()->segment(Mode::text)->click();
    EXPECT_NE(model().rawText().find("AllowedIPs = 0.0.0.0/0, ::/0, 10.9.0.0/16"), std::string::npos)
        << model().rawText();
}

TEST_F(TunnelEditorViewTest, TextModeErrorsSitOnTheTextAndTheName) {
    services_->tunnels = {{UUID(), "Office"}};
    open(std::nullopt, "[Interface]\nPrivateKey = nope\n");
    editor_->findChild<ModePicker*>()->segment(Mode::text)->click();
    auto* text = editor_->findChild<ConfigTextEdit*>();
    const auto error = components::accessibilityError(text);
    ASSERT_NE(error, std::nullopt);
    EXPECT_TRUE(error->startsWith("Line 2: ")) << error->toStdString();
    EXPECT_EQ(components::accessibilityError(control<QLineEdit>("Name")),
              "A tunnel named “Office” already exists.");
    // The name's problem is listed ahead of those in the text.
    EXPECT_EQ(problems().value(0), "A tunnel named “Office” already exists.");
}

// MARK: - Saving and cancelling

TEST_F(TunnelEditorViewTest, SaveStoresTheEditsAndCloses) {
    const UUID id;
    open(id);
    QTest::keyClicks(control<QLineEdit>("MTU"), "1380");
    // The click reaches the fake services before it returns, and the save then waits there. That
    // is why the record can be checked at once.
    button("Save")->click();
    ASSERT_EQ(services_->saves.size(), 1u);
    EXPECT_EQ(services_->saves[0].id, id);
    EXPECT_NE(services_->saves[0].wgQuick.find("MTU = 1380"), std::string::npos);
    EXPECT_FALSE(button("Save")->isEnabled()) << "no second save while one runs";
    EXPECT_TRUE(button("Cancel")->isEnabled());
    // Resumes the waiting save within this call, so the window is already closed on the next line
    // and no events need to be processed.
    services_->finishSave(id);
    EXPECT_FALSE(editor_->isVisible());
    ASSERT_EQ(closed_->count(), 1);
    // The outcome is the first argument of the first signal recorded.
    EXPECT_EQ(closed_->at(0).at(0).value<core::EditorSession::Outcome>().kind,
              core::EditorSession::Outcome::Kind::saved);
    EXPECT_EQ(editor_->result(), QDialog::Accepted);
    // A finished save also selects the tunnel, by the id that the services returned.
    EXPECT_THAT(services_->selections, ::testing::ElementsAre(id));
}

TEST_F(TunnelEditorViewTest, AFailedSaveIsShownAndAnnounced) {
    open();
    button("Save")->click();
    // The same message goes to the problem list, the Save button and the announcements. Save is
    // enabled again, so the user can retry without editing.
    services_->failSave("Couldn’t save the tunnel. Try again.");
    EXPECT_TRUE(editor_->isVisible());
    EXPECT_EQ(problems().value(0), "Couldn’t save the tunnel. Try again.");
    EXPECT_EQ(components::accessibilityError(button("Save")), "Couldn’t save the tunnel. Try again.");
    EXPECT_TRUE(button("Save")->isEnabled());
    EXPECT_THAT(services_->announcements, ::testing::Contains("Couldn’t save the tunnel. Try again."));
}

TEST_F(TunnelEditorViewTest, CancelDuringASaveWaitsAndSaysSo) {
    open();
    button("Save")->click();
    // Cancelling cannot stop a save that is under way, so the window stays open and the button is
    // disabled until the outcome is known.
    button("Cancel")->click();
    EXPECT_TRUE(editor_->isVisible()) << "nothing is saved behind the user's back";
    EXPECT_FALSE(button("Cancel")->isEnabled());
    ASSERT_FALSE(problems().isEmpty());
    EXPECT_TRUE(problems()[0].startsWith("The save has already started")) << problems()[0].toStdString();
    // Escape must follow the same rule as the button and not close the window early.
    QTest::keyClick(editor_.get(), Qt::Key_Escape);
    EXPECT_TRUE(editor_->isVisible());
    services_->finishSave(UUID());
    EXPECT_FALSE(editor_->isVisible());
    // One signal in all: neither the click on Cancel nor Escape has sent one of its own.
    EXPECT_EQ(closed_->count(), 1);
}

TEST_F(TunnelEditorViewTest, EscapeCancelsAndReturnSaves) {
    open();
    QTest::keyClick(control<QLineEdit>("Listen Port"), Qt::Key_Return);
    EXPECT_EQ(services_->saves.size(), 1u);
    // Ends the save that Return started. While it was pending, Escape would have waited instead of
    // closing the window.
    services_->failSave("No.");
    QTest::keyClick(control<QLineEdit>("Listen Port"), Qt::Key_Escape);
    EXPECT_FALSE(editor_->isVisible());
    ASSERT_EQ(closed_->count(), 1);
    EXPECT_EQ(closed_->at(0).at(0).value<core::EditorSession::Outcome>().kind,
              core::EditorSession::Outcome::Kind::cancelled);
    EXPECT_EQ(services_->saves.size(), 1u);
}

TEST_F(TunnelEditorViewTest, ReturnInATokenListMakesATokenAndDoesNotSave) {
    open();
    components::TokenField* field = editor_->findChild<PeerSection*>()->allowedIPsField();
    QWidget* entry = tokenEntry(field);
    entry->setFocus();
    QTest::keyClicks(entry, "10.9.0.0/16");
    QTest::keyClick(entry, Qt::Key_Return);
    EXPECT_TRUE(services_->saves.empty()) << "Return made a token and pressed Save too";
    EXPECT_TRUE(editor_->isVisible());
    // The stored text already gives two tokens, so the new one is at index 2. The lookup yields an
    // empty string if the list is shorter.
    EXPECT_EQ(field->tokens().value(2), "10.9.0.0/16");
    // With nothing typed, Return is the window's again.
    QTest::keyClick(entry, Qt::Key_Return);
    ASSERT_EQ(services_->saves.size(), 1u);
    EXPECT_NE(services_->saves[0].wgQuick.find("AllowedIPs = 0.0.0.0/0, ::/0, 10.9.0.0/16"),
              std::string::npos)
        << services_->saves[0].wgQuick;
}

TEST_F(TunnelEditorViewTest, ProblemListScrollsOnceTallerThanItsLimit) {
    std::string text = "[Interface]\nPrivateKey = " + privateKeyText(1) + "\nAddress = 10.0.0.2/32\n";
    // Twelve peers repeat one public key and one subnet, which gives more than ten problems and
    // makes the list taller than its limit.
    for (int i = 0; i < 12; ++i)
        text += "[Peer]\nPublicKey = " + publicKeyText(2) + "\nAllowedIPs = 10.0.0.0/24\n";
    open(UUID(), text);
    auto* list = editor_->findChild<ProblemList*>();
    // The layout must settle before heights and the scroll bar are measured.
    QApplication::processEvents();
    EXPECT_GT(problems().size(), 10);
    EXPECT_TRUE(tulvo::components::testing::namedChild<QScrollArea>(list, QStringLiteral("scroll"))
                    ->verticalScrollBar()
                    ->isVisible());
    EXPECT_EQ(list->height(), core::EditorSession::problemListScrollHeight);
    EXPECT_GE(editor_->findChild<QStackedWidget*>()->height(), 200) << "the form keeps its room";
    tulvo::testsupport::qt::saveScreenshot(editor_.get(), "editor-form-many-problems");
}

TEST_F(TunnelEditorViewTest, NeverSmallerThanItsMinimum) {
    open();
    // Far below the minimum in both directions, so the window itself has to hold its size.
    editor_->resize(100, 100);
    QApplication::processEvents();
    EXPECT_GE(editor_->width(), core::EditorSession::minimumWidth);
    EXPECT_GE(editor_->height(), core::EditorSession::minimumHeight);
    EXPECT_EQ(editor_->sizeHint(), QSize(core::EditorSession::idealWidth, core::EditorSession::idealHeight));
}

}  // namespace
}  // namespace tulvo::app

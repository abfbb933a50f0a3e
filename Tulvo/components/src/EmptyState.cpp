/*
 * Builds what stands in place of an empty tunnel list, with the notices and the alert that go with
 * it. Content comes in through setContent(), or from an activator the extension notice follows,
 * and only fills and shows widgets the constructors have made. Colours and symbol sizes are set
 * apart from that in restyle(), which watchAppearance() runs at the end of the widgets'
 * constructors and again on later changes. The view's clicks leave as signals, while the extension
 * notice also calls its activator itself. The import alert is a dialog beside all this, and
 * reports back through a callback when the user closes it.
 */
#include "Tulvo/components/EmptyState.hpp"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QVBoxLayout>

#include "Tulvo/backend/Utf8.hpp"
#include "Tulvo/components/AccessibilityElement.hpp"
#include "Tulvo/components/ErrorAccessibility.hpp"
#include "Tulvo/components/Palette.hpp"
#include "Tulvo/components/PlainButton.hpp"
#include "Tulvo/components/Symbols.hpp"
#include "Tulvo/components/TextStyles.hpp"

namespace tulvo::components {

namespace {

// The format is fixed to plain text because a QLabel otherwise guesses it, and a name or message
// with angle brackets in it could be taken for rich text.
QLabel* plainLabel(QWidget* parent, bool wraps = true) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(wraps);
    return label;
}

// Writes a colour for a style sheet with its alpha as a fraction: opaque red becomes rgba(255, 0,
// 0, 1). QColor::name() in its default form would drop the alpha of a translucent system colour.
QString cssColor(const QColor& color) {
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(color.alphaF());
}

}  // namespace

// Appends the three ways to add a tunnel to a menu the caller owns. The icons are tinted once, in
// the label colour that reaches the menu at this moment, so a menu kept over a change of
// appearance keeps the old tint.
void addTunnelMenuItems(QMenu& menu, const AddTunnelActions& actions) {
    const QColor color = systemColor(core::SystemColor::label, &menu);
    // Each item holds its own copy of the callback, so `actions` may be gone when the item is
    // chosen. An unset callback gives an item that does nothing; calling an empty std::function
    // would throw.
    const auto run = [](const std::function<void()>& action) {
        return [action] {
            if (action) action();
        };
    };
    menu.addAction(tintedSymbolIcon("square.and.arrow.down", color),
                   //: Menu item that opens a file chooser to import tunnels.
                   QCoreApplication::translate("Tulvo", "Import from File…"), run(actions.importFile));
    menu.addAction(tintedSymbolIcon("doc.on.clipboard", color),
                   //: Menu item that imports the configuration text on the clipboard.
                   QCoreApplication::translate("Tulvo", "Paste from Clipboard"),
                   run(actions.pasteFromClipboard));
    menu.addSeparator();
    menu.addAction(tintedSymbolIcon("plus", color),
                   //: Menu item and button that open the editor for a new, empty tunnel.
                   QCoreApplication::translate("Tulvo", "New Empty Tunnel"), run(actions.newTunnel));
}

ExtensionNotice::ExtensionNotice(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    const QFont callout = textStyleFont(TextStyle::callout);
    mark_ = new QLabel(this);
    //: Spoken for the warning symbol of a notice that asks the user to act.
    mark_->setAccessibleName(QCoreApplication::translate("Tulvo", "Action needed"));
    // The label holds only a pixmap, so without a name and a graphic's role there would be nothing
    // to speak.
    makeAccessibilityElement(mark_, QAccessible::Graphic);
    text_ = plainLabel(this);
    text_->setObjectName(QStringLiteral("text"));
    text_->setFont(callout);
    action_ = new QPushButton(this);
    action_->setObjectName(QStringLiteral("action"));
    action_->setFont(callout);
    action_->hide();
    // The symbol sits on the text's first line.
    row->addWidget(mark_, 0, Qt::AlignTop);
    row->addWidget(text_, 1, Qt::AlignTop);
    row->addSpacing(8);
    row->addWidget(action_, 0, Qt::AlignTop);
    connect(action_, &QPushButton::clicked, this, [this] {
        if (!content_) return;
        // Copied before the signal goes out, since a slot may call setContent() and replace or
        // clear content_ while it is being used here.
        const auto action = content_->action;
        Q_EMIT actionRequested(action);
        if (!activator_) return;
        if (action == core::ExtensionNoticeContent::Action::openSettings) activator_->openExtensionSettings();
        if (action == core::ExtensionNoticeContent::Action::retry) activator_->activate();
    });
    // Stays hidden until setContent() brings something to show.
    hide();
    watchAppearance(this, [this] { restyle(); });
}

// Without content the notice hides and its old texts stay in the labels unseen; the next content
// overwrites them before they can be read.
void ExtensionNotice::setContent(const std::optional<core::ExtensionNoticeContent>& content) {
    content_ = content;
    setVisible(content.has_value());
    if (!content) return;
    text_->setText(backend::qs(content->text));
    action_->setText(backend::qs(content->actionTitle));
    action_->setVisible(content->action != core::ExtensionNoticeContent::Action::none);
}

// Ties the notice to an activator's state, replacing the one followed before; null ends the
// following and hides the notice. The old connection is cut first, so that a former activator no
// longer triggers a refresh.
void ExtensionNotice::follow(backend::SystemExtensionActivator* activator) {
    disconnect(activatorConnection_);
    activator_ = activator;
    const auto refresh = [this] {
        if (!activator_) {
            setContent(std::nullopt);
            return;
        }
        const backend::SystemExtensionActivator::State state = activator_->state();
        // The state is held in a local variable because extensionNotice() takes it by address.
        setContent(core::extensionNotice(&state, activator_->notice()));
    };
    if (activator)
        activatorConnection_ =
            connect(activator, &backend::SystemExtensionActivator::stateChanged, this, refresh);
    // Shows the present state at once instead of waiting for the next stateChanged().
    refresh();
}

// The symbol is as large as the text's ascent but sits centred in a box one line high, which lines
// it up with the first line. An ascent of 12 in a line of 16 leaves 2 pixels above and 2 below.
void ExtensionNotice::restyle() {
    const int side = text_->fontMetrics().ascent();
    mark_->setFixedSize(side, text_->fontMetrics().height());
    mark_->setAlignment(Qt::AlignCenter);
    mark_->setPixmap(symbolPixmap("exclamationmark.triangle.fill", side, inkColor(core::Ink::warning, this),
                                  devicePixelRatioF()));
}

NoticeBlock::NoticeBlock(QWidget* parent) : QWidget(parent) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("scroll"));
    scroll_->setFrameShape(QFrame::NoFrame);
    // The label keeps the height its text needs; the block scrolls over it when that is too tall.
    scroll_->setWidgetResizable(false);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setBackgroundRole(QPalette::Window);
    label_ = new QWidget;
    auto* row = new QHBoxLayout(label_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    const QFont callout = textStyleFont(TextStyle::callout);
    mark_ = new QLabel(label_);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    title_ = plainLabel(label_);
    title_->setObjectName(QStringLiteral("title"));
    title_->setFont(callout);
    message_ = plainLabel(label_);
    message_->setObjectName(QStringLiteral("message"));
    message_->setFont(callout);
    texts->addWidget(title_);
    texts->addWidget(message_);
    // Keeps the texts at the top when the symbol is the taller of the two.
    texts->addStretch();
    row->addWidget(mark_, 0, Qt::AlignTop);
    row->addLayout(texts, 1);
    scroll_->setWidget(label_);
    outer->addWidget(scroll_);
    // One element: "Error, <title>, <message>".
    makeAccessibilityElement(this, QAccessible::StaticText);
    // The layout must not stretch the block: fit() alone decides its height, from its width and
    // texts.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // This first run of restyle() gives the symbol its size, which fit() reads, so it has to come
    // before any setContent().
    watchAppearance(this, [this] { restyle(); });
}

void NoticeBlock::setContent(const core::NoticeBlockContent& content) {
    title_->setText(backend::qs(content.title));
    message_->setText(content.message ? backend::qs(*content.message) : QString());
    message_->setVisible(content.message.has_value());
    setAccessibleName(backend::qs(content.accessibilityLabel));
    // Comes last because the measurement needs the new texts and whether the message is hidden.
    fit();
}

void NoticeBlock::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    fit();
}

// Sizes the label and the block to the texts. The height is measured at full width first, to learn
// whether it must scroll, and then again at the width left beside the scroll bar, where the texts
// may wrap onto more lines.
void NoticeBlock::fit() {
    // The label's height at a width: the texts beside the symbol, or the symbol if taller.
    const auto labelHeight = [this](int labelWidth) {
        // At a label width of 300 with a 12 pixel symbol and a spacing of 6, the texts get 282.
        // The lower bound of 1 covers a block that has no real width yet.
        const int textWidth = std::max(1, labelWidth - mark_->width() - label_->layout()->spacing());
        int texts = title_->heightForWidth(textWidth);
        // The 2 is the spacing of the texts' layout and must change with it: a title of 16 and a
        // message of 32 make 50. isHidden() is asked because isVisible() would also be false while
        // a parent is hidden, and the message would then be left out.
        if (!message_->isHidden()) texts += 2 + message_->heightForWidth(textWidth);
        return std::max(texts, mark_->height());
    };
    const core::NoticeBlockFit fitted = core::fitNoticeBlock(labelHeight(width()));
    // Set outright in both cases, so that the bar's presence always agrees with the label width
    // worked out next.
    scroll_->setVerticalScrollBarPolicy(fitted.scrolls ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    const int labelWidth = width() - (fitted.scrolls ? scroll_->verticalScrollBar()->sizeHint().width() : 0) -
                           2 * scroll_->frameWidth();
    label_->resize(std::max(1, labelWidth), labelHeight(labelWidth));
    // A new height can bring another resizeEvent() and so another fit(). The height follows from
    // the width, not from the old height, so that second pass finds it equal and the cycle ends.
    if (height() != fitted.height) setFixedHeight(fitted.height);
}

void NoticeBlock::restyle() {
    const int side = title_->fontMetrics().ascent();
    mark_->setFixedSize(side, title_->fontMetrics().height());
    mark_->setAlignment(Qt::AlignCenter);
    mark_->setPixmap(
        symbolPixmap("xmark.octagon.fill", side, inkColor(core::Ink::error, this), devicePixelRatioF()));
    setTextColor(message_, inkColor(core::Ink::secondary, this));
}

EmptyTunnelsView::EmptyTunnelsView(QWidget* parent) : QWidget(parent) {
    // Centred in whatever space the view gets, 24 pixels from its edges.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 24, 24, 24);
    outer->addStretch();

    managed_ = plainLabel(this);
    managed_->setObjectName(QStringLiteral("managedMessage"));
    managed_->setAlignment(Qt::AlignCenter);
    outer->addWidget(managed_);

    unmanaged_ = new QWidget(this);
    auto* column = new QVBoxLayout(unmanaged_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    symbol_ = new QLabel(unmanaged_);
    setAccessibilityHidden(symbol_, true);
    import_ = new QPushButton(
        //: The large button of the empty tunnel list.
        QCoreApplication::translate("Tulvo", "Import Tunnel…"), unmanaged_);
    import_->setObjectName(QStringLiteral("importTunnel"));
    import_->setMinimumHeight(32);
    import_->setMinimumWidth(160);
    dropHint_ = plainLabel(unmanaged_, false);
    dropHint_->setFont(textStyleFont(TextStyle::callout));
    //: Below the import button of the empty tunnel list.
    dropHint_->setText(QCoreApplication::translate("Tulvo", "or drop a .conf file here"));
    newTunnel_ = new PlainButton(QCoreApplication::translate("Tulvo", "New Empty Tunnel"), {}, unmanaged_);
    newTunnel_->setObjectName(QStringLiteral("newEmptyTunnel"));
    newTunnel_->setSystemColor(core::SystemColor::link);
    newTunnel_->setCursor(Qt::PointingHandCursor);
    extension_ = new ExtensionNotice(unmanaged_);
    // As wide as the view allows up to 420 pixels, centred.
    extension_->setMaximumWidth(420);
    extension_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // The notice has the only stretch factor, so it takes the width up to its maximum and the
    // spacers share the rest: of 552 pixels it gets 420, with 66 on each side.
    auto* extensionRow = new QHBoxLayout;
    extensionRow->addStretch(0);
    extensionRow->addWidget(extension_, 1);
    extensionRow->addStretch(0);
    notice_ = new NoticeBlock(unmanaged_);
    notice_->setObjectName(QStringLiteral("importError"));
    notice_->hide();
    column->addWidget(symbol_, 0, Qt::AlignHCenter);
    column->addWidget(import_, 0, Qt::AlignHCenter);
    column->addWidget(dropHint_, 0, Qt::AlignHCenter);
    column->addWidget(newTunnel_, 0, Qt::AlignHCenter);
    column->addLayout(extensionRow);
    column->addWidget(notice_);
    outer->addWidget(unmanaged_);
    outer->addStretch();

    // Return presses the import button wherever the focus is in the view.
    auto* returnKey = new QShortcut(QKeySequence(Qt::Key_Return), this);
    returnKey->setContext(Qt::WidgetWithChildrenShortcut);
    connect(returnKey, &QShortcut::activated, import_, [this] {
        // click() works on a hidden button too, so without this test Return would start an import
        // while the managed message is shown.
        if (import_->isVisible()) import_->click();
    });
    connect(import_, &QPushButton::clicked, this, &EmptyTunnelsView::importFileRequested);
    connect(newTunnel_, &QAbstractButton::clicked, this, &EmptyTunnelsView::newTunnelRequested);

    // Applies the initial content, so that just one of the two alternatives is visible from the
    // start. The argument is the member itself, which setContent() then assigns to itself.
    setContent(content_);
    watchAppearance(this, [this] { restyle(); });
}

// Switches between the managed message and the import column, and shows the error block only in
// the latter. The block is filled before it is shown, and keeps its old texts while hidden.
void EmptyTunnelsView::setContent(const core::EmptyStateContent& content) {
    content_ = content;
    managed_->setVisible(content.managed);
    unmanaged_->setVisible(!content.managed);
    managed_->setText(backend::qs(content.managedText));
    // Called without an error as well, so the button is also told when an earlier one is gone.
    accessibilityErrorContent(import_, content.importError
                                           ? std::optional<QString>(backend::qs(*content.importError))
                                           : std::nullopt);
    if (content.notice) notice_->setContent(*content.notice);
    notice_->setVisible(!content.managed && content.notice.has_value());
}

void EmptyTunnelsView::restyle() {
    const QColor secondary = inkColor(core::Ink::secondary, this);
    setTextColor(managed_, secondary);
    setTextColor(dropHint_, secondary);
    // The large symbol, 30 points in light weight.
    const int side =
        QFontMetrics(withWeight(textStyleFont(TextStyle::body), QFont::Light)).height() * 30 / 13;
    // For a body height of 18 the side is 18 * 30 / 13 = 41. The multiplication has to come first:
    // in whole numbers 30 / 13 is 2, which would give 36.
    symbol_->setPixmap(symbolPixmap("square.and.arrow.down", side, secondary, devicePixelRatioF()));
    // The prominent button: filled with the accent colour, its title in the colour drawn on it; a
    // frame in the label colour while it has the keyboard focus.
    const QColor accent = systemColor(core::SystemColor::accent, this);
    // The border is 2 pixels wide in every state and merely changes colour, so the button does not
    // shift when it gets the focus. The focus rule stands after the pressed one, so a focused
    // button keeps its frame while pressed.
    import_->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; border: 2px solid %1; "
                       "border-radius: 6px; padding: 4px 18px; }"
                       "QPushButton:pressed { background: %3; border-color: %3; }"
                       "QPushButton:focus { border-color: %4; }")
            .arg(cssColor(accent), cssColor(systemColor(core::SystemColor::onAccent, this)),
                 cssColor(accent.darker(125)), cssColor(systemColor(core::SystemColor::label, this))));
}

ImportNoticeAlert::ImportNoticeAlert(QWidget* window, std::function<void()> dismissed)
    : QObject(window), window_(window), dismissed_(std::move(dismissed)) {}

// The box is a child of the window, not of this object, so it has to be deleted here. It is
// disconnected first, so that its end does not count as a dismissal by the user.
ImportNoticeAlert::~ImportNoticeAlert() {
    if (box_) {
        box_->disconnect(this);
        box_->deleteLater();
    }
}

// Brings the alert in line with the notice and can be called repeatedly: it opens a box, changes
// the texts of an open one or takes it away.
void ImportNoticeAlert::update(const std::optional<core::ImportNoticeText>& notice, bool suppressed) {
    if (!core::presentsImportAlert(notice.has_value(), suppressed)) {
        // Gone or suppressed: closed without clearing anything.
        if (box_) {
            // Must precede close(), which makes the dialog emit finished(); still connected, that
            // would run dismissed_ as if the user had pressed OK.
            box_->disconnect(this);
            box_->close();
            box_->deleteLater();
            box_ = nullptr;
        }
        return;
    }
    if (!box_) {
        box_ = new QMessageBox(window_);
        box_->setObjectName(QStringLiteral("importAlert"));
        box_->setAttribute(Qt::WA_DeleteOnClose);
        box_->setWindowModality(Qt::WindowModal);
        box_->setIcon(QMessageBox::NoIcon);
        QPushButton* ok = box_->addButton(
            //: The only button of the alert that reports an import.
            QCoreApplication::translate("Tulvo", "OK"), QMessageBox::RejectRole);
        // Escape and the window's close button now end the alert just as OK does.
        box_->setEscapeButton(ok);
        box_->setDefaultButton(ok);
        connect(box_, &QMessageBox::finished, this, [this] {
            // Cleared before the callback, which may lead back into update(); that call then finds
            // no box instead of the one just closing.
            box_ = nullptr;
            if (dismissed_) dismissed_();
        });
    }
    // From here the optional is read directly, which relies on presentsImportAlert() being false
    // when there is no notice.
    box_->setText(backend::qs(notice->title));
    box_->setInformativeText(backend::qs(notice->message));
    // open() returns at once and the answer arrives through finished(). A box already on screen
    // just shows the new texts.
    if (!box_->isVisible()) box_->open();
}

}  // namespace tulvo::components

/*
 * Builds the editor's text mode: a name field above a plain text editor, both bound to the model
 * of one editor session. What the user types goes from the widgets to the model, and render()
 * brings the model's state and its error messages back to the widgets. shownText_ is shared by
 * both directions: it holds the text on which editor and model last agreed, so neither direction
 * answers its own change.
 */
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QTextDocument>
#include <QVBoxLayout>

#include "EditorTokens.hpp"
#include "EditorWidgets.hpp"
#include "Tulvo/backend/Utf8.hpp"
#include "Tulvo/components/KeyboardOutline.hpp"
#include "Tulvo/components/Palette.hpp"
#include "Tulvo/components/TextStyles.hpp"

namespace tulvo::app {

using Field = core::EditorModel::Field;

// MARK: - ConfigTextEdit

ConfigTextEdit::ConfigTextEdit(QWidget* parent) : QPlainTextEdit(parent) {
    setFont(components::monospacedTextStyleFont(components::TextStyle::body));
    // Plain text as typed: no predictions, corrections or capitals.
    setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase | Qt::ImhPreferLatin);
    setFrameShape(QFrame::NoFrame);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Neither the viewport nor the widget fills its background; otherwise the rounded box painted
    // in event() would be covered.
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    setViewportMargins(6, 6, 6, 6);
    // The padding comes from the viewport margins alone, so the document adds none of its own.
    document()->setDocumentMargin(0);
    //: Accessibility label of the text editor in the editor's text mode
    setAccessibleName(QCoreApplication::translate("Tulvo", "Configuration text"));
    components::KeyboardOutline::attach(this);
}

// Starts from the raw text because toPlainText() would also turn non-breaking spaces into ordinary
// ones. Only the two separators are mapped, so other characters reach the model as typed.
std::string ConfigTextEdit::modelText() const {
    QString text = document()->toRawText();
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    text.replace(QChar::LineSeparator, QLatin1Char('\n'));
    return text.toStdString();
}

void ConfigTextEdit::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Tab || event->key() == Qt::Key_Backtab) {
        // Shift+Tab can arrive as Key_Backtab or as Key_Tab with the Shift modifier; both count as
        // moving back.
        const bool shift = event->key() == Qt::Key_Backtab || event->modifiers().testFlag(Qt::ShiftModifier);
        const bool next = core::EditorSession::focusMoveForTab(shift) == core::EditorSession::FocusMove::next;
        // The text editor's own focusNextPrevChild() keeps the focus while it is editable.
        if (window()->isActiveWindow()) QWidget::focusNextPrevChild(next);
        // Accepted even when the window is inactive and the focus stays put, so a tab character is
        // never typed.
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

bool ConfigTextEdit::event(QEvent* event) {
    if (event->type() != QEvent::Paint) return QPlainTextEdit::event(event);
    // The frame behind the text: the viewport, inset by the padding, draws the text over it.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The 1-wide pen is centred on the outline, so half a unit of inset keeps it inside: at width
    // 100 the box runs from 0.5 to 99.5 and the line covers 0 to 1 and 99 to 100.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(components::systemColor(components::core::SystemColor::separator, this), 1));
    painter.setBrush(components::systemColor(components::core::SystemColor::textBackground, this));
    painter.drawRoundedRect(box, 8, 8);
    return true;
}

// MARK: - EditorTextView

EditorTextView::EditorTextView(core::EditorSession& session, QWidget* parent)
    : QWidget(parent), session_(session) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(8);
    name_ = new QLineEdit(this);
    const QString nameTitle = QCoreApplication::translate("Tulvo", "Name");
    name_->setPlaceholderText(nameTitle);
    name_->setAccessibleName(nameTitle);
    layout->addWidget(name_);
    text_ = new ConfigTextEdit(this);
    layout->addWidget(text_, 1);
    // textEdited fires for the user's edits but not for setText(), so filling the field from the
    // model does not write back to it.
    connect(name_, &QLineEdit::textEdited, this,
            [this](const QString& text) { session_.model().setName(text.toStdString()); });
    connect(text_, &QPlainTextEdit::textChanged, this, [this] {
        std::string text = text_->modelText();
        if (text == shownText_) return;
        // Recorded before the model is told: a render() that follows then finds equal texts and
        // leaves the editor alone.
        shownText_ = text;
        session_.model().setRawText(std::move(text));
    });
    render();
}

void EditorTextView::render() {
    const core::EditorModel& model = session_.model();
    showText(name_, model.name());
    showError(name_, session_.message(Field::nameField()));
    if (model.rawText() != shownText_) {
        shownText_ = model.rawText();
        // setPlainText() drops the undo history and moves the cursor to the start, so it runs only
        // for a text that really differs. The blocker keeps textChanged from sending the same text
        // back to the model.
        const QSignalBlocker quiet(text_);
        text_->setPlainText(backend::qs(shownText_));
    }
    showError(text_, session_.message(Field::textField()));
}

std::vector<QWidget*> EditorTextView::focusChain() const {
    return {name_, text_};
}

}  // namespace tulvo::app

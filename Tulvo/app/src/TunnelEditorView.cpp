#include "Tulvo/app/TunnelEditorView.hpp"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "EditorTokens.hpp"
#include "EditorWidgets.hpp"
#include "Tulvo/backend/Utf8.hpp"
#include "Tulvo/components/AccessibilityElement.hpp"
#include "Tulvo/components/TextStyles.hpp"

namespace tulvo::app {

namespace {

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setFixedHeight(1);
    line->setForegroundRole(QPalette::Mid);
    return line;
}

}  // namespace

TunnelEditorView::TunnelEditorView(const appcore::EditorRequest& request,
                                   std::shared_ptr<core::EditorServices> services, QWidget* parent,
                                   std::unique_ptr<core::DebounceTimer> timer)
    : TunnelEditorView(std::make_unique<core::EditorModel>(request), std::move(services), parent,
                       std::move(timer)) {}

TunnelEditorView::TunnelEditorView(std::unique_ptr<core::EditorModel> model,
                                   std::shared_ptr<core::EditorServices> services, QWidget* parent,
                                   std::unique_ptr<core::DebounceTimer> timer)
    : QDialog(parent),
      session_(
          std::make_unique<core::EditorSession>(std::move(model), std::move(services), std::move(timer))) {
    setMinimumSize(core::EditorSession::minimumWidth, core::EditorSession::minimumHeight);
    // The whole editor is set in the semibold weight.
    setFont(components::withWeight(font(), QFont::DemiBold));
    setSizeGripEnabled(false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // Header: the title and the mode picker.
    auto* header = new QWidget(this);
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(20, 12, 20, 12);
    title_ = new QLabel(header);
    title_->setFont(
        components::withWeight(components::textStyleFont(components::TextStyle::headline), QFont::DemiBold));
    components::makeAccessibilityElement(title_, QAccessible::Heading);
    headerLayout->addWidget(title_);
    headerLayout->addStretch(1);
    modePicker_ = new ModePicker(header);
    headerLayout->addWidget(modePicker_);
    layout->addWidget(header);
    layout->addWidget(divider(this));

    // The form or the text.
    content_ = new QStackedWidget(this);
    layout->addWidget(content_, 1);
    layout->addWidget(divider(this));

    // Footer: problems, Cancel and Save.
    auto* footer = new QWidget(this);
    auto* footerLayout = new QHBoxLayout(footer);
    footerLayout->setContentsMargins(20, 12, 20, 12);
    footerLayout->setSpacing(12);
    problems_ = new ProblemList(footer);
    footerLayout->addWidget(problems_, 1, Qt::AlignTop);
    cancel_ = new QPushButton(QCoreApplication::translate("Tulvo", "Cancel"), footer);
    cancel_->setAutoDefault(false);
    save_ = new QPushButton(QCoreApplication::translate("Tulvo", "Save"), footer);
    save_->setDefault(true);
    footerLayout->addWidget(cancel_, 0, Qt::AlignTop);
    footerLayout->addWidget(save_, 0, Qt::AlignTop);
    layout->addWidget(footer);

    // What is still typed in a token list belongs to the tunnel that is converted or saved.
    connect(modePicker_, &ModePicker::modeChosen, this, [this](core::EditorModel::Mode mode) {
        if (form_ != nullptr) form_->commitDrafts();
        session_->model().setMode(mode);
    });
    connect(cancel_, &QPushButton::clicked, this, &TunnelEditorView::reject);
    connect(save_, &QPushButton::clicked, this, [this] {
        if (form_ != nullptr) form_->commitDrafts();
        session_->save();
    });
    connect(session_.get(), &core::EditorSession::changed, this, &TunnelEditorView::render);
    connect(session_.get(), &core::EditorSession::finished, this, &TunnelEditorView::finish);

    const QString title = backend::qs(session_->title());
    setWindowTitle(title);
    title_->setText(title);
    title_->setAccessibleName(title);
    setAccessibleName(title);
    renderContent();
    render();
}

TunnelEditorView::~TunnelEditorView() {
    // The controls go before the session they write to: a token field that keeps its draft as it
    // goes may still change the model, and nothing is drawn any more.
    disconnect(session_.get(), nullptr, this, nullptr);
    delete content_;
}

QSize TunnelEditorView::sizeHint() const {
    return {core::EditorSession::idealWidth, core::EditorSession::idealHeight};
}

void TunnelEditorView::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!networksLoaded_) {
        networksLoaded_ = true;
        session_->loadLocalNetworks();
    }
}

void TunnelEditorView::reject() {
    session_->cancel();
}

void TunnelEditorView::finish(core::EditorSession::Outcome outcome) {
    done(outcome.kind == core::EditorSession::Outcome::Kind::saved ? QDialog::Accepted : QDialog::Rejected);
    Q_EMIT closed(outcome);
}

void TunnelEditorView::renderContent() {
    const core::EditorModel::Mode mode = session_->model().mode();
    shownMode_ = mode;
    // Each switch builds the shown mode afresh from the model, which has just converted the tunnel.
    QWidget* old = content_->currentWidget();
    QWidget* next = nullptr;
    form_ = nullptr;
    text_ = nullptr;
    if (mode == core::EditorModel::Mode::form) {
        form_ = new EditorFormView(*session_, content_);
        next = form_;
    } else {
        text_ = new EditorTextView(*session_, content_);
        next = text_;
    }
    // A focused control of the mode that goes hands the keyboard to the picker.
    const bool focusInOld = old != nullptr && old->isAncestorOf(QApplication::focusWidget());
    content_->addWidget(next);
    if (focusInOld) modePicker_->setFocus(Qt::OtherFocusReason);
    content_->setCurrentWidget(next);
    if (old != nullptr) {
        content_->removeWidget(old);
        old->deleteLater();
    }
    const std::vector<QWidget*> chain = form_ != nullptr ? form_->focusChain() : text_->focusChain();
    // The editor opens with the keyboard in its first field; after a switch the picker keeps it.
    if (old == nullptr && !chain.empty()) chain.front()->setFocus(Qt::OtherFocusReason);
}

void TunnelEditorView::render() {
    const core::EditorModel::Mode mode = session_->model().mode();
    modePicker_->setMode(mode);
    if (mode != shownMode_) renderContent();
    if (form_ != nullptr) form_->render();
    if (text_ != nullptr) text_->render();
    problems_->setRows(session_->problemRows());
    save_->setEnabled(session_->canSave());
    cancel_->setEnabled(session_->canCancel());
    showError(save_, session_->saveError());
}

std::vector<QWidget*> TunnelEditorView::focusOrder() const {
    std::vector<QWidget*> order{modePicker_};
    const std::vector<QWidget*> content = form_ != nullptr ? form_->focusChain() : text_->focusChain();
    order.insert(order.end(), content.begin(), content.end());
    order.push_back(cancel_);
    order.push_back(save_);
    return order;
}

bool TunnelEditorView::focusNextPrevChild(bool next) {
    // The controls come and go with the tunnel (peers, tokens, the on-demand rows), so the
    // editor walks its own order instead of the window's focus chain.
    const std::vector<QWidget*> order = focusOrder();
    std::vector<bool> available;
    std::optional<std::size_t> focused;
    QWidget* current = QApplication::focusWidget();
    for (std::size_t i = 0; i < order.size(); ++i) {
        QWidget* w = order[i];
        available.push_back(w->isVisibleTo(this) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) != 0);
        if (w == current) focused = i;
    }
    const auto move = next ? core::EditorSession::FocusMove::next : core::EditorSession::FocusMove::previous;
    const auto target = core::EditorSession::focusTarget(available, focused, move);
    if (!target) return false;
    QWidget* w = order[*target];
    w->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    if (form_ != nullptr && form_->isAncestorOf(w)) form_->ensureWidgetVisible(w);
    return true;
}

}  // namespace tulvo::app

/*
 * Reports whether a widget's window can be seen and passes that on to a surface counter. The
 * reader filters events on the widget, its ancestors and the native window, gathers the facts
 * afresh and emits the verdict through the event loop. SurfaceTracking feeds those reports to its
 * counter, but handles hiding and destruction directly, without waiting for a report.
 */
#include "Tulvo/components/WindowVisibility.hpp"

#include <QEvent>
#include <QPointer>
#include <QWidget>

namespace tulvo::components {

WindowVisibilityReader::WindowVisibilityReader(QWidget* view) : QObject(view), view_(view) {
    rewatch();
    reportVisibility();
}

core::WindowFacts WindowVisibilityReader::factsOf(const QWidget* view) {
    core::WindowFacts facts;
    if (!view) return facts;
    const QWidget* window = view->window();
    // This is null until the top-level widget has a native window, hence the null check for
    // exposed.
    const QWindow* handle = window->windowHandle();
    facts.inWindow = handle != nullptr;
    facts.shown = view->isVisible();
    facts.minimized = window->isMinimized();
    facts.exposed = handle && handle->isExposed();
    return facts;
}

void WindowVisibilityReader::reportVisibility() {
    const bool visible = core::isWindowVisible(factsOf(view_));
    // The verdict is fixed now and emitted on a later turn; if the reader is destroyed first, Qt
    // drops the call.
    QMetaObject::invokeMethod(
        this, [this, visible] { Q_EMIT visibilityReported(visible); }, Qt::QueuedConnection);
}

void WindowVisibilityReader::rewatch() {
    for (const QPointer<QWidget>& w : chain_)
        if (w) w->removeEventFilter(this);
    chain_.clear();
    if (handle_) handle_->removeEventFilter(this);
    disconnect(handleConnection_);
    handle_ = nullptr;
    if (!view_) return;
    // The whole chain is watched because moving an ancestor can put the view in another window
    // without a ParentChange on the view itself.
    for (QWidget* w = view_; w; w = w->parentWidget()) {
        w->installEventFilter(this);
        chain_.emplace_back(w);
    }
    handle_ = view_->window()->windowHandle();
    if (handle_) {
        handle_->installEventFilter(this);
        handleConnection_ = connect(handle_, &QWindow::visibilityChanged, this,
                                    [this](QWindow::Visibility) { reportVisibility(); });
    }
}

bool WindowVisibilityReader::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::ParentChange:
        case QEvent::WinIdChange:
        case QEvent::Show:
            // A new parent or a first show may mean a new window.
            rewatch();
            reportVisibility();
            break;
        case QEvent::Hide:
        case QEvent::WindowStateChange:
        case QEvent::Expose:
            reportVisibility();
            break;
        default:
            break;
    }
    return QObject::eventFilter(watched, event);
}

SurfaceTracking::SurfaceTracking(QWidget* content, std::unique_ptr<core::SurfaceCounter> counter)
    : SurfaceTracking(content, std::move(counter), nullptr) {}

SurfaceTracking::SurfaceTracking(QWidget* content, core::SurfaceCounter& counter)
    : SurfaceTracking(content, nullptr, &counter) {}

SurfaceTracking::SurfaceTracking(QWidget* content, std::unique_ptr<core::SurfaceCounter> own,
                                 core::SurfaceCounter* counter)
    : QObject(content), own_(std::move(own)), state_(counter ? *counter : *own_) {
    auto* reader = new WindowVisibilityReader(content);
    // The reader already made its first report in its constructor; it still arrives here because
    // it was queued.
    connect(reader, &WindowVisibilityReader::visibilityReported, this,
            [this](bool visible) { state_.visibilityReported(visible); });
    content->installEventFilter(this);
}

SurfaceTracking::~SurfaceTracking() {
    state_.disappeared();
}

bool SurfaceTracking::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parent() && event->type() == QEvent::Hide) state_.disappeared();
    return QObject::eventFilter(watched, event);
}

}  // namespace tulvo::components

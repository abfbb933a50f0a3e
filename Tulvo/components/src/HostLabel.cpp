/*
 * Gives the view's label as accessible name to the nearest widget marked as a host, starting at
 * the view itself and going up its parents. The name is applied again when the view is shown,
 * reparented or relabelled.
 */
#include "Tulvo/components/HostLabel.hpp"

#include <QEvent>
#include <QWidget>

namespace tulvo::components {

namespace {
constexpr const char* hostProperty = "tulvo.host";
}

HostLabel::HostLabel(QWidget* view, const QString& label) : QObject(view), view_(view), label_(label) {
    view->installEventFilter(this);
    applyLater();
}

void HostLabel::markAsHost(QWidget* host) {
    host->setProperty(hostProperty, true);
}

bool HostLabel::isHost(const QWidget* widget) {
    return widget->property(hostProperty).toBool();
}

void HostLabel::setLabel(const QString& label) {
    label_ = label;
    applyLater();
}

bool HostLabel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == view_ && (event->type() == QEvent::ParentChange || event->type() == QEvent::Show))
        applyLater();
    return QObject::eventFilter(watched, event);
}

// The queued call runs from the event loop, so it walks the parents as they are then and reads the
// latest label_. If this object is destroyed first, Qt drops the call.
void HostLabel::applyLater() {
    QMetaObject::invokeMethod(
        this,
        [this] {
            for (QWidget* w = view_; w; w = w->parentWidget()) {
                if (isHost(w)) {
                    w->setAccessibleName(label_);
                    return;
                }
            }
        },
        Qt::QueuedConnection);
}

}  // namespace tulvo::components

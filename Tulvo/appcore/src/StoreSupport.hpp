#pragma once
// What the tunnel store's parts share: the states whose status is polled, and work put off to a
// later turn of the event loop. Main thread.

#include <QMetaObject>
#include <QObject>
#include <functional>

#include "TulvoKit/ControlMessages.hpp"

namespace tulvo::appcore {

// Connected or reasserting: a tunnel whose provider runs and answers for its status.
inline bool isRunning(TunnelSummary::State state) {
    return state == TunnelSummary::State::connected || state == TunnelSummary::State::reasserting;
}

// Runs `action` on the main thread after the current work, while `owner` (the store) exists.
inline void later(QObject& owner, std::function<void()> action) {
    QMetaObject::invokeMethod(&owner, std::move(action), Qt::QueuedConnection);
}

}  // namespace tulvo::appcore

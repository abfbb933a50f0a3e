#pragma once
// Small helpers of the app's window widgets.

#include <QCoro/QCoroTask>
#include <utility>

namespace tulvo::app::detail {

// Lets a started task run on by itself: a button's action starts its work and returns at once.
// The task holds what it needs; it ends on its own, and what it throws is its own to handle.
inline void detach(QCoro::Task<void>&& task) {
    QCoro::Task<void> running = std::move(task);
    (void)running;
}

}  // namespace tulvo::app::detail

// An injectable clock: monotonic instants, wall time and cancellable sleeps. SystemClock uses the
// real clocks and Asio timers; ManualClock is virtual time that a test moves forward by hand.
#pragma once

#include "platform/async/detail/wait_queue.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tulvo::async {

class Clock {
  public:
    using duration = std::chrono::nanoseconds;
    // Instants of the monotonic clock (it stands still while the machine sleeps).
    using time_point = std::chrono::time_point<std::chrono::steady_clock, duration>;

    virtual ~Clock() = default;
    virtual time_point now() const = 0;
    virtual std::chrono::system_clock::time_point wallNow() const = 0;
    // Sleeps until `deadline` on the calling coroutine's executor. Cancellation throws
    // std::system_error(asio::error::operation_aborted).
    virtual asio::awaitable<void> sleepUntil(time_point deadline) = 0;
    asio::awaitable<void> sleepFor(duration d);
};

// The process's real clocks (std::chrono::steady_clock and system_clock).
std::shared_ptr<Clock> systemClock();

// Virtual time. Time moves only through advance(); sleepers whose deadline is reached are woken
// in deadline order, each step at its own instant, with `settle` run after each step so that the
// woken coroutines (and whatever they start) finish before time moves on.
class ManualClock final : public Clock {
    struct State : detail::WaitQueue {
        time_point now{};
        std::chrono::system_clock::time_point wallAtZero{};
    };

  public:
    // `wallStart` is the wall time at virtual instant zero.
    explicit ManualClock(std::chrono::system_clock::time_point wallStart =
                             std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 50));

    time_point now() const override;
    std::chrono::system_clock::time_point wallNow() const override;
    asio::awaitable<void> sleepUntil(time_point deadline) override;

    // Runs after every step of advance(), typically `io.restart(); io.poll();`.
    void setSettle(std::function<void()> settle);
    void advance(duration d);
    void advanceTo(time_point t);
    // Runs settle() once without moving time.
    void settle();
    std::size_t sleepers() const;
    std::optional<time_point> nextDeadline() const;

  private:
    std::shared_ptr<State> state_;
    std::function<void()> settle_;
};

}  // namespace tulvo::async

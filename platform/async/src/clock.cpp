/*
 * Implements sleeping against real or virtual time. Real sleeps are Asio timers on the caller's
 * executor; virtual sleeps are waits parked under their deadline in nanoseconds, in a queue that
 * shares one mutex with the virtual instant. Advancing virtual time alternates between waking the
 * earliest sleepers and letting them run, so a sleep begun along the way still ends within the
 * same advance if its deadline falls inside it.
 */
#include "platform/async/clock.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

namespace tulvo::async {

// The deadline is taken when the coroutine first runs, not when sleepFor() is called, because an
// Asio awaitable starts lazily.
asio::awaitable<void> Clock::sleepFor(duration d) {
    co_await sleepUntil(now() + d);
}

namespace {

class SystemClock final : public Clock {
  public:
    time_point now() const override {
        return std::chrono::time_point_cast<duration>(std::chrono::steady_clock::now());
    }
    std::chrono::system_clock::time_point wallNow() const override {
        return std::chrono::system_clock::now();
    }
    asio::awaitable<void> sleepUntil(time_point deadline) override {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_at(deadline);
        co_await timer.async_wait(asio::use_awaitable);
    }
};

}  // namespace

std::shared_ptr<Clock> systemClock() {
    static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

ManualClock::ManualClock(std::chrono::system_clock::time_point wallStart)
    : state_(std::make_shared<State>()) {
    state_->wallAtZero = wallStart;
}

Clock::time_point ManualClock::now() const {
    std::lock_guard lock(state_->mutex);
    return state_->now;
}

std::chrono::system_clock::time_point ManualClock::wallNow() const {
    std::lock_guard lock(state_->mutex);
    return state_->wallAtZero +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(state_->now.time_since_epoch());
}

asio::awaitable<void> ManualClock::sleepUntil(time_point deadline) {
    // The parked wait must not own the clock's state: a sleeper nobody wakes would keep it alive.
    co_await detail::asyncPark(
        state_, deadline.time_since_epoch().count(),
        [raw = state_.get(), deadline] { return deadline <= raw->now; }, asio::use_awaitable);
}

void ManualClock::setSettle(std::function<void()> settle) {
    settle_ = std::move(settle);
}

void ManualClock::settle() {
    if (settle_) settle_();
}

void ManualClock::advance(duration d) {
    advanceTo(now() + d);
}

// With sleepers at 10 and 30 and a target of 20, time first stops at 10 and wakes one. If that one
// then sleeps for 5, it parks at 15 and is woken there; 30 lies beyond the target, so time ends at
// 20. A target in the past wakes nobody and leaves the time unchanged.
void ManualClock::advanceTo(time_point target) {
    // Lets coroutines that are already queued reach their sleeps first, so their deadlines count
    // from the old instant.
    settle();
    for (;;) {
        std::vector<detail::Waiter*> due;
        {
            std::lock_guard lock(state_->mutex);
            auto& parked = state_->parked;
            auto first = std::min_element(parked.begin(), parked.end(),
                                          [](const auto& a, const auto& b) { return a.key < b.key; });
            if (first == parked.end() || first->key > target.time_since_epoch().count()) {
                state_->now = std::max(state_->now, target);
                break;
            }
            state_->now = std::max(state_->now, time_point(duration(first->key)));
            const auto nowKey = state_->now.time_since_epoch().count();
            for (auto it = parked.begin(); it != parked.end();) {
                if (it->key <= nowKey) {
                    due.push_back(it->waiter);
                    it = parked.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // Completed after the mutex is released, since resumed coroutines and settle() may call
        // back into this clock. Once out of `parked`, a waiter can't be taken by a cancellation
        // too, so it completes only once.
        for (auto* w : due) w->complete({});
        settle();
    }
    settle();
}

std::size_t ManualClock::sleepers() const {
    std::lock_guard lock(state_->mutex);
    return state_->parked.size();
}

std::optional<Clock::time_point> ManualClock::nextDeadline() const {
    std::lock_guard lock(state_->mutex);
    if (state_->parked.empty()) return std::nullopt;
    auto first = std::min_element(state_->parked.begin(), state_->parked.end(),
                                  [](const auto& a, const auto& b) { return a.key < b.key; });
    return time_point(duration(first->key));
}

}  // namespace tulvo::async

// Wake-up primitives for coroutines on Asio.
#pragma once

#include "platform/async/detail/wait_queue.hpp"

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace tulvo::async {

// Wakes one waiter; a notification while nobody waits is kept as one pending permit for the
// next wait, and further notifications before that wait add nothing.
class Notify {
    struct State : detail::WaitQueue {
        bool permit = false;
    };

  public:
    Notify() : state_(std::make_shared<State>()) {}
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    void notify() {
        detail::Waiter* w = nullptr;
        {
            std::lock_guard lock(state_->mutex);
            w = state_->takeFirst();
            if (!w) state_->permit = true;
        }
        if (w) w->complete({});
    }

    // Completes at once when a permit is pending (consuming it), else at the next notify().
    // Cancellation throws std::system_error(asio::error::operation_aborted).
    asio::awaitable<void> wait() {
        co_await detail::asyncPark(
            state_, 0,
            [raw = state_.get()] {
                if (!raw->permit) return false;
                raw->permit = false;
                return true;
            },
            asio::use_awaitable);
    }

    // Consumes a pending permit without waiting.
    bool tryWait() {
        std::lock_guard lock(state_->mutex);
        bool had = state_->permit;
        state_->permit = false;
        return had;
    }

  private:
    std::shared_ptr<State> state_;
};

// A generation counter that every notifyAll() advances, waking everybody who waits for a change.
// Waiting for a change since a generation read earlier cannot miss a notification in between.
class Broadcast {
    struct State : detail::WaitQueue {
        std::uint64_t generation = 0;
    };

  public:
    Broadcast() : state_(std::make_shared<State>()) {}
    Broadcast(const Broadcast&) = delete;
    Broadcast& operator=(const Broadcast&) = delete;

    std::uint64_t generation() const {
        std::lock_guard lock(state_->mutex);
        return state_->generation;
    }

    void notifyAll() {
        std::vector<detail::WaitQueue::Parked> woken;
        {
            std::lock_guard lock(state_->mutex);
            ++state_->generation;
            woken.swap(state_->parked);
        }
        for (auto& p : woken) p.waiter->complete({});
    }

    // Completes once the generation is above `seen`; returns the generation then.
    asio::awaitable<std::uint64_t> waitChange(std::uint64_t seen) {
        co_await detail::asyncPark(
            state_, 0, [raw = state_.get(), seen] { return raw->generation > seen; }, asio::use_awaitable);
        co_return generation();
    }

  private:
    std::shared_ptr<State> state_;
};

}  // namespace tulvo::async

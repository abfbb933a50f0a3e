// An asynchronous mutual-exclusion lock for coroutines on Asio: waiters queue in order and are
// handed the lock one after another; a waiting lock() can be cancelled.
#pragma once

#include "platform/async/detail/wait_queue.hpp"

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <optional>

namespace tulvo::async {

class AsyncMutex {
    struct State : detail::WaitQueue {
        bool locked = false;
    };

  public:
    // Ownership of the lock; releases it when destroyed or on unlock().
    class Guard {
      public:
        Guard() = default;
        Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                unlock();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        ~Guard() { unlock(); }
        bool ownsLock() const { return state_ != nullptr; }
        void unlock() {
            if (auto s = std::move(state_)) AsyncMutex::release(*s);
        }

      private:
        friend class AsyncMutex;
        explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    AsyncMutex() : state_(std::make_shared<State>()) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waits for the lock (first come, first served). Cancellation throws
    // std::system_error(asio::error::operation_aborted) and leaves the lock alone.
    asio::awaitable<Guard> lock() {
        // The parked wait holds no strong reference (a waiter nobody wakes must not keep the state).
        std::weak_ptr<State> weak = state_;
        co_await detail::asyncPark(
            state_, 0,
            [raw = state_.get()] {
                if (raw->locked) return false;
                raw->locked = true;
                return true;
            },
            asio::use_awaitable);
        co_return Guard(weak.lock());
    }

    std::optional<Guard> tryLock() {
        std::lock_guard lock(state_->mutex);
        if (state_->locked) return std::nullopt;
        state_->locked = true;
        return Guard(state_);
    }

    bool isLocked() const {
        std::lock_guard lock(state_->mutex);
        return state_->locked;
    }

  private:
    static void release(State& s) {
        detail::Waiter* next = nullptr;
        {
            std::lock_guard lock(s.mutex);
            next = s.takeFirst();
            if (!next) s.locked = false;  // otherwise the lock passes straight to `next`
        }
        if (next) next->complete({});
    }

    std::shared_ptr<State> state_;
};

}  // namespace tulvo::async

#pragma once
// The app's hand-written awaitables, one type per kind of wait:
// - Gate: many waiters, opened once for good, no value; main thread only.
// - Settlement: one waiter, settled once with success or an error; main thread only.
// - Completion<T>: one waiter, given a value once by a handler on the caller's thread.
// - OneShot<T>: one waiter, a value or an error once from any thread, or an error at a time-out.

#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace tulvo::backend {

// A point that coroutines wait at until it is opened, for good. Main thread only.
class Gate {
  public:
    bool isOpen() const noexcept { return open_; }

    // Resumes every waiting coroutine, in the order they arrived, before returning. A resumed
    // coroutine may drop the last reference to the gate.
    void open() {
        if (open_) return;
        open_ = true;
        std::vector<std::coroutine_handle<>> waiting = std::exchange(waiters_, {});
        for (auto handle : waiting) handle.resume();
    }

    auto wait() {
        struct Awaiter {
            Gate* gate;
            bool await_ready() const noexcept { return gate->open_; }
            void await_suspend(std::coroutine_handle<> handle) { gate->waiters_.push_back(handle); }
            void await_resume() const noexcept {}
        };
        return Awaiter{this};
    }

  private:
    bool open_ = false;
    std::vector<std::coroutine_handle<>> waiters_;
};

// One suspended caller, resumed once with success (no error) or the error. Copies share their
// state, since the awaiting machinery may work on a copy. Main thread only.
class Settlement {
  public:
    bool await_ready() const noexcept { return state_->settled; }
    void await_suspend(std::coroutine_handle<> handle) { state_->handle = handle; }
    void await_resume() {
        if (state_->error) std::rethrow_exception(state_->error);
    }
    // Resumes the caller once, with success (no error) or the error.
    void settle(std::exception_ptr error) {
        if (state_->settled) return;
        state_->settled = true;
        state_->error = std::move(error);
        if (auto handle = std::exchange(state_->handle, nullptr)) handle.resume();
    }

  private:
    struct State {
        std::coroutine_handle<> handle;
        std::exception_ptr error;
        bool settled = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Suspends until a completion handler gives its value; the handler runs on the caller's thread.
template <class T>
class Completion {
  public:
    using Start = std::function<void(std::function<void(T)>)>;

    explicit Completion(Start start) : start_(std::move(start)), state_(std::make_shared<State>()) {}

    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> handle) {
        state_->handle = handle;
        auto state = state_;
        start_([state](T value) {
            if (state->value) return;
            state->value.emplace(std::move(value));
            if (state->starting) return;
            if (auto h = std::exchange(state->handle, nullptr)) h.resume();
        });
        state_->starting = false;
        if (state_->value) {
            state_->handle = nullptr;
            return false;
        }
        return true;
    }
    T await_resume() { return std::move(*state_->value); }

  private:
    struct State {
        std::coroutine_handle<> handle;
        std::optional<T> value;
        bool starting = true;
    };
    Start start_;
    std::shared_ptr<State> state_;
};

// Schedules `action` after `delay`, on whatever thread the scheduler uses; the returned function
// cancels it if it has not run yet.
using Scheduler =
    std::function<std::function<void()>(std::chrono::milliseconds delay, std::function<void()> action)>;

// Resumes one suspended caller exactly once, with a value or an error, whichever of a reply, an
// immediate failure or a time-out comes first; thread-safe. Later results are ignored.
template <class T>
class OneShot : public std::enable_shared_from_this<OneShot<T>> {
  public:
    using Result = std::variant<T, std::exception_ptr>;

    // The awaitable of one exchange: `start` sends the message and must lead to finish(); when
    // `timeout` passes first, the caller gets `timeoutError`.
    class Awaiter {
      public:
        Awaiter(std::shared_ptr<OneShot> shot, std::function<void()> start, Scheduler scheduler,
                std::chrono::milliseconds timeout, std::exception_ptr timeoutError)
            : shot_(std::move(shot)),
              start_(std::move(start)),
              scheduler_(std::move(scheduler)),
              timeout_(timeout),
              timeoutError_(std::move(timeoutError)) {}

        bool await_ready() const noexcept { return false; }

        bool await_suspend(std::coroutine_handle<> handle) {
            shot_->arm(handle, scheduler_, timeout_, timeoutError_);
            start_();
            // A result that came while still arming resumes the caller right here.
            return !shot_->disarmIfFinished();
        }

        T await_resume() {
            Result result = shot_->takeResult();
            if (auto* error = std::get_if<std::exception_ptr>(&result)) std::rethrow_exception(*error);
            return std::move(std::get<T>(result));
        }

      private:
        std::shared_ptr<OneShot> shot_;
        std::function<void()> start_;
        Scheduler scheduler_;
        std::chrono::milliseconds timeout_;
        std::exception_ptr timeoutError_;
    };

    static std::shared_ptr<OneShot> make() { return std::shared_ptr<OneShot>(new OneShot()); }

    // Delivers the result; only the first call counts.
    void finish(Result result) {
        std::coroutine_handle<> continuation;
        std::function<void()> cancelTimeout;
        {
            std::lock_guard guard(lock_);
            if (result_) return;
            result_ = std::move(result);
            if (arming_) return;  // the awaiter picks it up
            continuation = std::exchange(continuation_, nullptr);
            cancelTimeout = std::exchange(cancelTimeout_, nullptr);
        }
        if (cancelTimeout) cancelTimeout();
        if (continuation) continuation.resume();
    }

  private:
    OneShot() = default;

    void arm(std::coroutine_handle<> handle, const Scheduler& scheduler, std::chrono::milliseconds timeout,
             std::exception_ptr timeoutError) {
        std::weak_ptr<OneShot> weak = this->shared_from_this();
        auto cancel = scheduler(timeout, [weak, timeoutError] {
            if (auto shot = weak.lock()) shot->finish(timeoutError);
        });
        std::lock_guard guard(lock_);
        continuation_ = handle;
        cancelTimeout_ = std::move(cancel);
        arming_ = true;
    }

    bool disarmIfFinished() {
        std::function<void()> cancelTimeout;
        bool finished = false;
        {
            std::lock_guard guard(lock_);
            arming_ = false;
            finished = result_.has_value();
            if (finished) {
                continuation_ = nullptr;
                cancelTimeout = std::exchange(cancelTimeout_, nullptr);
            }
        }
        if (cancelTimeout) cancelTimeout();
        return finished;
    }

    Result takeResult() {
        std::lock_guard guard(lock_);
        return std::move(*result_);
    }

    std::mutex lock_;
    std::coroutine_handle<> continuation_;
    std::function<void()> cancelTimeout_;
    std::optional<Result> result_;
    bool arming_ = false;
};

}  // namespace tulvo::backend

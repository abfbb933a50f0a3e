#pragma once
// Resumes one suspended caller exactly once, with a value or an error, whichever of a reply, an
// immediate failure or a time-out comes first. Later results are ignored.

#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace tulvo {

// Schedules `action` after `delay`, on whatever thread the scheduler uses; the returned function
// cancels it if it has not run yet.
using Scheduler =
    std::function<std::function<void()>(std::chrono::milliseconds delay, std::function<void()> action)>;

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

}  // namespace tulvo

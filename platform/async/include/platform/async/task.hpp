// A joinable and abortable handle of a coroutine spawned on an Asio executor.
//
// spawn() runs the coroutine on a strand of its own. abort() requests terminal cancellation: the
// operation the coroutine waits on (a timer, a socket, a lock, a notification of this folder)
// ends with operation_aborted and the coroutine unwinds. join() waits asynchronously for the end;
// waitFor() waits on a thread outside the executor.
#pragma once

#include "platform/async/notify.hpp"

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>

namespace tulvo::async {

// How a finished task ended.
enum class TaskEnd { running, completed, failed, aborted };

namespace detail {

struct TaskStateBase {
    explicit TaskStateBase(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}

    void finish(std::exception_ptr e) {
        {
            std::lock_guard lock(mutex);
            if (end != TaskEnd::running) return;
            error = std::move(e);
            end = TaskEnd::completed;
            if (error) {
                end = TaskEnd::failed;
                try {
                    std::rethrow_exception(error);
                } catch (const std::system_error& se) {
                    if (se.code() == asio::error::operation_aborted && abortRequested) end = TaskEnd::aborted;
                } catch (...) {
                }
            }
        }
        cv.notify_all();
        finished.notifyAll();
    }

    mutable std::mutex mutex;
    std::condition_variable cv;
    TaskEnd end = TaskEnd::running;
    bool abortRequested = false;
    std::exception_ptr error;
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;  // used on `strand` only
    Broadcast finished;
};

template <class T>
struct TaskState : TaskStateBase {
    using TaskStateBase::TaskStateBase;
    std::optional<T> value;
};

template <>
struct TaskState<void> : TaskStateBase {
    using TaskStateBase::TaskStateBase;
};

template <class T>
asio::awaitable<void> runTask(std::shared_ptr<TaskState<T>> s, asio::awaitable<T> body) {
    std::exception_ptr error;
    try {
        {
            std::lock_guard lock(s->mutex);
            if (s->abortRequested) throw std::system_error(asio::error::operation_aborted);
        }
        if constexpr (std::is_void_v<T>) {
            co_await std::move(body);
        } else {
            auto v = co_await std::move(body);
            std::lock_guard lock(s->mutex);
            s->value.emplace(std::move(v));
        }
    } catch (...) {
        error = std::current_exception();
    }
    s->finish(std::move(error));
}

}  // namespace detail

template <class T = void>
class Task {
  public:
    Task() = default;

    bool valid() const { return state_ != nullptr; }

    bool finished() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->end != TaskEnd::running;
    }

    TaskEnd end() const {
        if (!state_) return TaskEnd::running;
        std::lock_guard lock(state_->mutex);
        return state_->end;
    }

    // Requests cancellation; returns at once. Harmless on a finished task.
    void abort() const {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->end != TaskEnd::running) return;
            state_->abortRequested = true;
        }
        asio::post(state_->strand, [s = state_] {
            {
                std::lock_guard lock(s->mutex);
                if (s->end != TaskEnd::running) return;
            }
            s->signal.emit(asio::cancellation_type::terminal);
        });
    }

    // Waits for the end (cancellable: cancelling the join does not abort the task). Returns the
    // task's value or rethrows its exception; an aborted task throws
    // std::system_error(asio::error::operation_aborted).
    asio::awaitable<T> join() const {
        Task keep = *this;  // the coroutine may outlive the handle it was called on
        co_await keep.state_->finished.waitChange(0);
        co_return keep.result();
    }

    // Blocks the calling thread (never one of the executor's own) until the task ends or the time
    // runs out; true when it ended.
    bool waitFor(std::chrono::nanoseconds timeout) const {
        std::unique_lock lock(state_->mutex);
        return state_->cv.wait_for(lock, timeout, [&] { return state_->end != TaskEnd::running; });
    }

    void wait() const {
        std::unique_lock lock(state_->mutex);
        state_->cv.wait(lock, [&] { return state_->end != TaskEnd::running; });
    }

    // The value of a finished task, or its exception rethrown.
    T result() const {
        std::lock_guard lock(state_->mutex);
        if (state_->error) std::rethrow_exception(state_->error);
        if constexpr (!std::is_void_v<T>) return *state_->value;
    }

  private:
    template <class U>
    friend Task<U> spawn(const asio::any_io_executor& executor, asio::awaitable<U> body);
    explicit Task(std::shared_ptr<detail::TaskState<T>> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::TaskState<T>> state_;
};

template <class T>
Task<T> spawn(const asio::any_io_executor& executor, asio::awaitable<T> body) {
    auto state = std::make_shared<detail::TaskState<T>>(asio::make_strand(executor));
    asio::co_spawn(state->strand, detail::runTask<T>(state, std::move(body)),
                   asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e) {
                       // Reached only when the wrapper itself could not run to its end.
                       if (e) state->finish(e);
                   }));
    return Task<T>(std::move(state));
}

}  // namespace tulvo::async

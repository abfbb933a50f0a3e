// Small helpers over the async primitives: bounded waits and spawning engine tasks whose escaping exceptions
// are reported as panics.
#pragma once

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <exception>
#include <optional>
#include <source_location>
#include <system_error>
#include <type_traits>

#include "logger/panic.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/task.hpp"

namespace tulvo::engine {

// The first exception inside (possibly nested) multiple_exceptions of a parallel wait.
inline std::exception_ptr innermost(std::exception_ptr e) {
    for (;;) {
        try {
            std::rethrow_exception(e);
        } catch (const asio::multiple_exceptions& m) {
            e = m.first_exception();
        } catch (...) {
            return e;
        }
    }
}

inline bool is_cancellation(std::exception_ptr e) {
    e = innermost(e);
    try {
        std::rethrow_exception(e);
    } catch (const std::system_error& se) {
        return se.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

// Awaits `op` for at most `limit` on `clock`; empty when the time ran out first (the operation is then
// cancelled). Cancellation of the caller ends both and throws operation_aborted.
template <typename T>
asio::awaitable<std::optional<T>> with_timeout(async::Clock& clock, async::Clock::duration limit,
                                               asio::awaitable<T> op) {
    using namespace asio::experimental::awaitable_operators;
    try {
        auto r = co_await (std::move(op) || clock.sleepFor(limit));
        if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
        co_return std::nullopt;
    } catch (const asio::multiple_exceptions&) {
        std::rethrow_exception(innermost(std::current_exception()));
    }
}

// The same for an operation without a result: true when it ended in time.
inline asio::awaitable<bool> with_timeout(async::Clock& clock, async::Clock::duration limit,
                                          asio::awaitable<void> op) {
    using namespace asio::experimental::awaitable_operators;
    try {
        auto r = co_await (std::move(op) || clock.sleepFor(limit));
        co_return r.index() == 0;
    } catch (const asio::multiple_exceptions&) {
        std::rethrow_exception(innermost(std::current_exception()));
    }
}

// Runs `body`; an exception other than cancellation is a panic: reported (and counted on an engine thread),
// then passed on so that the task ends as failed.
template <typename T>
asio::awaitable<T> panic_guarded(asio::awaitable<T> body, std::source_location where) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(body);
        } else {
            co_return co_await std::move(body);
        }
    } catch (...) {
        auto e = std::current_exception();
        if (!is_cancellation(e)) engine_panic_hook(e, where);
        std::rethrow_exception(e);
    }
}

template <typename T>
async::Task<T> spawn_engine_task(const asio::any_io_executor& executor, asio::awaitable<T> body,
                                 std::source_location where = std::source_location::current()) {
    return async::spawn(executor, panic_guarded(std::move(body), where));
}

}  // namespace tulvo::engine

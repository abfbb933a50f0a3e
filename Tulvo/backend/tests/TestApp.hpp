#pragma once
// Shared set-up of the app core's tests: one QCoreApplication for the process, and the English
// (United States) locale so that texts are predictable.

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>

#include "Tulvo/backend/Errors.hpp"

namespace tulvo::testing {

// Creates the application object on first use.
void ensureApplication();

// Runs the event loop until `condition` holds or `timeout` passes; returns the condition.
bool processEventsUntil(const std::function<bool()>& condition,
                        std::chrono::milliseconds timeout = std::chrono::seconds(15));

// Runs the event loop until the task ends; returns its value or throws its exception.
template <class T>
T run(QCoro::Task<T> task) {
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
        QCoro::waitFor([](QCoro::Task<T> inner, std::exception_ptr& failure) -> QCoro::Task<void> {
            try {
                co_await inner;
            } catch (...) {
                failure = std::current_exception();
            }
        }(std::move(task), error));
        if (error) std::rethrow_exception(error);
    } else {
        std::optional<T> value;
        QCoro::waitFor([](QCoro::Task<T> inner, std::optional<T>& out,
                          std::exception_ptr& failure) -> QCoro::Task<void> {
            try {
                out.emplace(co_await inner);
            } catch (...) {
                failure = std::current_exception();
            }
        }(std::move(task), value, error));
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
}

// The kind of BackendError the task throws; fails the test when it throws anything else.
template <class T>
std::optional<BackendError::Kind> backendErrorOf(QCoro::Task<T> task) {
    try {
        run(std::move(task));
    } catch (const BackendError& e) {
        return e.kind();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected error: " << e.what();
    }
    return std::nullopt;
}

}  // namespace tulvo::testing

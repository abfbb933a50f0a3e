#pragma once
// Shared set-up of the backend's tests: the application of tests/support/qt, and running a task
// to its end on the event loop.

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>
#include <exception>
#include <optional>
#include <type_traits>

#include "Tulvo/backend/Errors.hpp"
#include "tests/support/qt/application.hpp"
#include "tests/support/qt/wait.hpp"

namespace tulvo::backend::testing {

using testsupport::qt::ensureApplication;
using testsupport::qt::waitUntil;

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

}  // namespace tulvo::backend::testing

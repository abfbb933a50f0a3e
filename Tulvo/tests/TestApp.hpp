#pragma once
// Shared set-up of the app core's tests: one QCoreApplication for the process, and the English
// (United States) locale so that texts are predictable.

#include <QCoro/QCoroTask>
#include <exception>
#include <optional>
#include <type_traits>

namespace tulvo::testing {

// Creates the application object on first use.
void ensureApplication();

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
        QCoro::waitFor([](QCoro::Task<T> inner, std::optional<T>& out, std::exception_ptr& failure) -> QCoro::Task<void> {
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

}  // namespace tulvo::testing

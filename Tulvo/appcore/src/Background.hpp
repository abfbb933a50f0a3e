#pragma once
// Runs a blocking call on a worker thread of the shared pool while the calling coroutine waits;
// the coroutine resumes on the main thread's event loop with the call's value or error.

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QThreadPool>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include "Tulvo/backend/Awaitables.hpp"

namespace tulvo::appcore::detail {

template <class F>
auto onWorkerThread(F work) -> QCoro::Task<std::invoke_result_t<F>> {
    using T = std::invoke_result_t<F>;
    struct State {
        backend::Gate gate;
        std::optional<T> value;
        std::exception_ptr error;
    };
    auto state = std::make_shared<State>();
    QThreadPool::globalInstance()->start([state, work = std::move(work)]() mutable {
        try {
            state->value.emplace(work());
        } catch (...) {
            state->error = std::current_exception();
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [state] { state->gate.open(); }, Qt::QueuedConnection);
    });
    co_await state->gate.wait();
    if (state->error) std::rethrow_exception(state->error);
    co_return std::move(*state->value);
}

}  // namespace tulvo::appcore::detail

// Waiting for a condition or a completion under a deadline, for tests that wait on a real peer,
// process or thread. Deadlines are generous: they only bound how long a failing test hangs.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace tulvo::testsupport {

// Evaluates `condition` every `interval` until it holds (true) or `timeout` has passed (false;
// the condition is evaluated one last time at the deadline).
inline bool pollUntil(std::chrono::milliseconds timeout, const std::function<bool()>& condition,
                      std::chrono::milliseconds interval = std::chrono::milliseconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(interval);
    }
}

// pollUntil with the condition first and the usual deadline.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return pollUntil(timeout, condition);
}

// Calls `call` with a completion handler taking a T and waits for the handler to run (on any
// thread); throws std::runtime_error naming `what` when it has not run within `timeout`.
template <typename T, typename Call>
T awaitCompletion(Call call, std::chrono::milliseconds timeout = std::chrono::seconds(60),
                  const std::string& what = "the call") {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    call([promise](T value) { promise->set_value(std::move(value)); });
    if (future.wait_for(timeout) != std::future_status::ready)
        throw std::runtime_error(
            "no completion of " + what + " within " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + " s");
    return future.get();
}

}  // namespace tulvo::testsupport

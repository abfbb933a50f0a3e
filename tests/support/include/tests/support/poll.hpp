// Waiting for a condition under a deadline, for tests that wait on a real peer or process.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tulvo::testsupport {

// Evaluates `condition` every `interval` until it holds (true) or `timeout` has passed (false;
// the condition is evaluated one last time at the deadline).
inline bool pollUntil(std::chrono::milliseconds timeout, const std::function<bool()>& condition,
                      std::chrono::milliseconds interval = std::chrono::milliseconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(interval);
    }
}

}  // namespace tulvo::testsupport

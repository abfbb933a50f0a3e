#pragma once
// A point that coroutines wait at until it is opened, for good. Main thread only.

#include <coroutine>
#include <utility>
#include <vector>

namespace tulvo::detail {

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

}  // namespace tulvo::detail

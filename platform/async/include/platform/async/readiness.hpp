// Waiting for a descriptor to become readable or writable on the run time.
//
// The run time watches the descriptor only while a task waits for it. The descriptor sits alone in an
// event set of its own, armed once per wait; the run time watches that set. A descriptor that a task keeps
// busy (it reads until the system says "would block" and only then waits) therefore wakes no worker thread
// for every packet that arrives while the task is busy: the run time hears of the descriptor again only when
// somebody waits for it.
//
// A wait never misses a change: the caller tries its system call, gets "would block", and waits; readiness
// that comes at any moment after that attempt completes the wait, also when it came before the wait began.
// Several tasks may wait at the same time (every one of them is woken); waits may come from any thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <mutex>
#include <system_error>

namespace tulvo::async {

class DescriptorReadiness {
  public:
    enum class Direction { read, write };

    // Watches `fd` (which stays the caller's) for `direction`. Throws std::system_error when the event set
    // cannot be made or the run time cannot watch it. A descriptor that the system cannot watch (a regular
    // file) is accepted; waiting on it then fails with operation_not_supported.
    DescriptorReadiness(const asio::any_io_executor& executor, int fd, Direction direction);
    ~DescriptorReadiness();
    DescriptorReadiness(const DescriptorReadiness&) = delete;
    DescriptorReadiness& operator=(const DescriptorReadiness&) = delete;

    // Completes when the descriptor is ready (at once when it is ready already), with no error; with
    // operation_aborted when the waiting coroutine is cancelled; or with the error that kept it from waiting.
    asio::awaitable<std::error_code> wait();

  private:
    std::error_code arm();
    void disarmLocked();

    int fd_;
    unsigned events_;
    int set_ = -1;  // the descriptor's own event set
    bool supported_ = true;
    asio::posix::stream_descriptor watched_;  // the set, as the run time watches it
    std::mutex mutex_;
    unsigned waiting_ = 0;        // waits in progress, under mutex_
    std::error_code armFailure_;  // why the descriptor could not be added to its set, under mutex_
};

}  // namespace tulvo::async

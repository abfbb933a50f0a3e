#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TulvoTunnel/Kit.hpp"
#include "TulvoTunnel/PathSnapshot.hpp"
#include "TulvoTunnel/Time.hpp"
#include "platform/async/task.hpp"

namespace tulvo {

// Endpoint text ("host:port") to the resolved address text.
using Resolutions = std::map<std::string, std::string>;

// The session's only ways to the clock, sleeping, network paths and name resolution.
struct SessionEnvironment {
    // The current monotonic time.
    std::function<Instant()> now;
    // Suspends for the duration; returns early, without an error, when the awaiting task is
    // aborted.
    std::function<asio::awaitable<void>(Duration)> sleep;
    // A new subscription to changes of the physical network path.
    std::function<std::shared_ptr<PathStream>()> paths;
    // Resolves the host names of the endpoints: (endpoints, time-out in seconds, earlier
    // answers, interface name) to the answered names only.
    std::function<asio::awaitable<Resolutions>(std::vector<Endpoint>, double, Resolutions,
                                               std::optional<std::string>)>
        resolve;

    // now and sleep on a clock.
    static SessionEnvironment onClock(std::shared_ptr<async::Clock> clock);
    // The live environment: continuous clock, the platform path monitor and the endpoint resolver.
    static SessionEnvironment live(asio::any_io_executor executor);
};

// A session's background task. Cancelling sets a flag that the task tests after each wait and
// aborts the wait in progress; the task's actor work runs shielded (see shielded()).
class SessionTask {
  public:
    struct Flag {
        std::atomic<bool> cancelled{false};
    };

    SessionTask() = default;
    SessionTask(std::shared_ptr<Flag> flag, async::Task<void> task)
        : flag_(std::move(flag)), task_(std::move(task)) {}

    void cancel() {
        if (!flag_ || flag_->cancelled.exchange(true)) return;
        task_.abort();
    }
    bool valid() const { return flag_ != nullptr; }
    bool finished() const { return task_.finished(); }

  private:
    std::shared_ptr<Flag> flag_;
    async::Task<void> task_;
};

// Starts body(flag) as a task on the executor (the session's strand).
template <typename Body>
SessionTask spawnSessionTask(const asio::any_io_executor& executor, Body body) {
    auto flag = std::make_shared<SessionTask::Flag>();
    auto run = [](Body b, std::shared_ptr<SessionTask::Flag> f) -> asio::awaitable<void> {
        co_await b(std::move(f));
    };
    return SessionTask(flag, async::spawn(executor, run(std::move(body), flag)));
}

// Runs work on the executor out of reach of the calling task's abort, so an abort never
// interrupts a session operation half-way.
template <typename T>
asio::awaitable<T> shielded(asio::any_io_executor executor, asio::awaitable<T> work) {
    co_return co_await asio::co_spawn(
        executor, std::move(work),
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

}  // namespace tulvo

/*
 * Supplies the time, sleep, path and name lookup functions that a session runs on. onClock builds
 * a set around a given clock with stand-alone paths and lookups, and live starts from that set and
 * replaces just those two. The closures share ownership of the clock, so it lives as long as an
 * environment that uses it.
 */
#include "TulvoTunnel/SessionEnvironment.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "TulvoTunnel/EndpointResolver.hpp"
#include "TulvoTunnel/LivePaths.hpp"

namespace tulvo {

namespace {

// CLOCK_BOOTTIME read into the instant type; sleeps wait on a steady timer for the remaining time.
class BootClock final : public async::Clock {
  public:
    // CLOCK_BOOTTIME also counts time spent suspended, so differences between two readings include
    // it.
    time_point now() const override {
        timespec ts{};
        clock_gettime(CLOCK_BOOTTIME, &ts);
        return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
    }
    std::chrono::system_clock::time_point wallNow() const override {
        return std::chrono::system_clock::now();
    }
    asio::awaitable<void> sleepUntil(time_point deadline) override {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        const auto remaining = deadline - now();
        // A deadline already passed becomes a zero wait instead of a negative one.
        timer.expires_after(remaining > duration::zero() ? remaining : duration::zero());
        co_await timer.async_wait(asio::use_awaitable);
    }
};

// A sleep that a cancellation ends early, without an error. (A free coroutine: its frame owns
// its arguments.)
asio::awaitable<void> sleepQuietly(std::shared_ptr<async::Clock> clock, Duration d) {
    // Every exception ends here, so a caller cannot tell a full sleep from a cancelled one and has
    // to check its own flag afterwards.
    try {
        co_await clock->sleepFor(d);
    } catch (...) {
    }
}

}  // namespace

std::shared_ptr<async::Clock> continuousClock() {
    static const std::shared_ptr<async::Clock> clock = std::make_shared<BootClock>();
    return clock;
}

SessionEnvironment SessionEnvironment::onClock(std::shared_ptr<async::Clock> clock) {
    SessionEnvironment env;
    env.now = [clock] { return clock->now(); };
    env.sleep = [clock](Duration d) { return sleepQuietly(clock, d); };
    env.paths = [] { return std::make_shared<PathStream>(); };
    // Answers with an empty result, so on this environment host names stay unresolved.
    env.resolve = [](std::vector<Endpoint>, double, Resolutions,
                     std::optional<std::string>) -> asio::awaitable<Resolutions> { co_return Resolutions{}; };
    return env;
}

SessionEnvironment SessionEnvironment::live(asio::any_io_executor executor) {
    SessionEnvironment env = onClock(continuousClock());
    env.paths = [executor] { return livePathStream(executor); };
    env.resolve = [](std::vector<Endpoint> endpoints, double timeout, Resolutions earlier,
                     std::optional<std::string> interface) -> asio::awaitable<Resolutions> {
        co_return co_await EndpointResolver::resolve(std::move(endpoints), timeout, std::move(earlier),
                                                     std::move(interface));
    };
    return env;
}

}  // namespace tulvo

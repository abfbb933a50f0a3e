/*
 * Runs one endless loop that wakes on a retry request, a panic signal or a timer, then flushes
 * folded log lines and snapshots the peers. It rebuilds the connection when the transport is down
 * or the panic count has moved, unless the device is suspended or has no peers. Two separate
 * delays pace it: one before a rebuild caused by a panic, the other between failed attempts.
 * Device state is used under the shared operation lock, which is released for both the main wait
 * and the panic delay.
 */
#include "health/supervisor.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <optional>

#include "engine/async_util.hpp"
#include "logger/log.hpp"
#include "logger/panic.hpp"

namespace tulvo::engine {

using namespace std::chrono_literals;

std::string backoff_text(std::chrono::milliseconds d) {
    // 2000 ms gives "2s", while 1500 ms stays "1500ms", so no fraction is ever printed.
    if (d.count() % 1000 == 0) return format_text("{}s", d.count() / 1000);
    return format_text("{}ms", d.count());
}

namespace {

// Ends at the first of: the transport's retry wake-up, a counted panic, the timer.
asio::awaitable<void> wait_for_reason(EngineShared& shared, uint64_t panic_generation,
                                      async::Clock::duration timer) {
    using namespace asio::experimental::awaitable_operators;
    try {
        co_await (shared.status->transport_retry.wait() ||
                  engine_panic_signal().waitChange(panic_generation) || shared.clock->sleepFor(timer));
    } catch (const asio::multiple_exceptions&) {
        // The || operators throw multiple_exceptions when no wait succeeds, as on cancellation;
        // callers get the exception inside it instead.
        std::rethrow_exception(innermost(std::current_exception()));
    }
}

}  // namespace

asio::awaitable<void> run_supervisor(std::shared_ptr<EngineShared> shared) {
    std::optional<std::chrono::milliseconds> udp_retry_backoff;
    bool udp_failure_logged = false;
    uint64_t seen_panic_count = engine_panic_count();
    std::optional<Instant> last_rebuild_at;
    std::chrono::milliseconds rebuild_backoff = 250ms;

    for (;;) {
        // Read before waiting, so that a panic signalled between this read and the start of the
        // wait still ends it.
        const uint64_t panic_generation = engine_panic_signal().generation();
        co_await wait_for_reason(
            *shared, panic_generation,
            udp_retry_backoff ? async::Clock::duration(*udp_retry_backoff) : async::Clock::duration(10s));
        flush_repeated_log_lines();

        auto guard = co_await shared->operation_lock.lock();
        DeviceState& state = shared->state;
        snapshot_peers(*shared, state);

        const uint64_t panics = engine_panic_count();
        // The count decides, not the wake-up: several panics since the last pass lead to one
        // rebuild.
        const bool rebuild_needed = panics != seen_panic_count;
        seen_panic_count = panics;
        if (rebuild_needed) {
            // Panics in quick succession give delays of 250 ms, 500 ms, 1 s, 2 s, 4 s and then 5
            // s; a gap of 20 s or more returns to 250 ms.
            if (!last_rebuild_at) {
                rebuild_backoff = 250ms;
            } else if (shared->clock->now() - *last_rebuild_at < 20s) {
                rebuild_backoff = std::min<std::chrono::milliseconds>(rebuild_backoff * 2, 5s);
            } else {
                rebuild_backoff = 250ms;
            }
            TULVO_LOG(LogLevel::warn, kTargetEngine,
                      format_text("a task panicked; rebuilding the connection in {}",
                                  backoff_text(rebuild_backoff)));
            // Other operations can take the lock during the delay and may change the state, so the
            // checks below run after it is held again.
            guard.unlock();
            co_await shared->clock->sleepFor(rebuild_backoff);
            guard = co_await shared->operation_lock.lock();
            last_rebuild_at = shared->clock->now();
        }

        if (state.suspended || state.config.peers.empty() ||
            (shared->status->transport_up() && !rebuild_needed)) {
            udp_retry_backoff.reset();
            udp_failure_logged = false;
            continue;
        }
        auto error = co_await rebuild_connection(shared, state);
        if (!error) {
            TULVO_LOG(LogLevel::info, kTargetEngine, "UDP transport restored");
            udp_retry_backoff.reset();
            udp_failure_logged = false;
            continue;
        }
        if (!udp_failure_logged) {
            TULVO_LOG(LogLevel::error, kTargetEngine,
                      format_text("no UDP transport (listen port {}): {}; retrying until it works",
                                  state.config.listen_port, *error));
            udp_failure_logged = true;
        }
        // Sets the next wait's timer: 250 ms, 500 ms and so on up to 5 s. While it is empty the
        // loop waits up to 10 s.
        udp_retry_backoff =
            udp_retry_backoff ? std::min<std::chrono::milliseconds>(*udp_retry_backoff * 2, 5s) : 250ms;
    }
}

}  // namespace tulvo::engine

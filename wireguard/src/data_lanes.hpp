// One direction of the data path on two workers, its packets leaving in the order they were read.
//
// Each worker in turn holds the reading token and reads a batch: the packets' counters, checks and
// routes are taken in reading order. When the batch is full the worker lets go of the token, for
// more packets are likely waiting and the other worker reads them meanwhile; it runs the crypto of
// its batch and then sends (or delivers) it when its turn comes. Turns go by the order in which the
// batches were read, so whichever worker is free takes the next batch and the order holds. A worker
// whose batch ended because its device had nothing more keeps the token: light traffic stays on one
// worker and wakes nobody, as before.
//
// A batch stays on the thread that read it (read, crypto and sending touch the same memory), and at
// most two batches are in flight: a worker whose batch waits for its turn reads nothing, so a
// direction that cannot send holds its packets back in the device instead of dropping them.
#pragma once

#include "platform/async/mutex.hpp"
#include "platform/async/notify.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/defer.hpp>
#include <asio/experimental/cancellation_condition.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

namespace tulvo::wireguard {

// `Held` is what a batch keeps alive for its jobs until they have left (cleared after each batch).
template <class Job, class Held>
class DataLanes {
  public:
    // Packets read per batch at most; a batch this full lets the other worker read on.
    static constexpr std::size_t kBatch = 32;

    struct Batch {
        std::array<Job, kBatch> jobs;
        std::array<bool, kBatch> ready{};  // the job's crypto succeeded
        std::size_t size = 0;              // jobs filled
        std::size_t reads = 0;             // packets read for this batch (some yield no job)
        std::size_t lane = 0;              // the worker's: 0 or 1
        Held held;
        Job& next() { return jobs[size]; }
        bool full() const { return reads >= kBatch; }
    };

    // How a read phase ended.
    enum class Read {
        batch,  // read what there was (at least one packet), or a full batch
        ended,  // the device is gone: the direction ends
    };

    // Runs the two workers, each on a strand of its own, until one of them ends or fails or the call
    // is cancelled; the other is then cancelled (on its strand) and waited for, and a failure is
    // rethrown.
    //   read(Batch&)     -> awaitable<Read>  fills the batch (waits for the first packet)
    //   crypto(Job&)     -> bool             seals or opens one job (false: drop it)
    //   tryEmit(Job&, Held&) -> bool         sends or delivers one job in order, without waiting;
    //                                        false when emit() must finish it
    //   emit(Job)        -> awaitable<void>  finishes what tryEmit() left
    template <class ReadPhase, class Crypto, class TryEmit, class Emit>
    asio::awaitable<void> run(asio::any_io_executor executor, ReadPhase read, Crypto crypto, TryEmit tryEmit,
                              Emit emit) {
        nextTicket_ = 0;
        serving_.store(0);
        Phases<ReadPhase, Crypto, TryEmit, Emit> phases{read, crypto, tryEmit, emit};
        // Each lane is bound to its strand, so the group emits a lane's cancellation there. Emitted
        // straight from the other lane's strand (when that one ends) or from this call's (when it is
        // cancelled), it would run on one thread while the lane's own thread puts in or clears the
        // handler of what it awaits: a handler called while it is being replaced, or a cancellation
        // that finds none and is lost, leaving the lane waiting for ever on a socket that went away.
        auto lane = [&](std::size_t index) {
            auto strand = asio::make_strand(executor);
            return asio::bind_executor(strand, [&, index, strand](auto token) {
                return asio::co_spawn(strand, worker(executor, phases, index), std::move(token));
            });
        };
        auto group = asio::experimental::make_parallel_group(lane(0), lane(1));
        auto both = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        auto [order, first, second] = co_await std::move(both);
        const std::exception_ptr& failure = order[0] == 0 ? first : second;
        if (failure) std::rethrow_exception(failure);
    }

  private:
    template <class ReadPhase, class Crypto, class TryEmit, class Emit>
    struct Phases {
        ReadPhase& read;
        Crypto& crypto;
        TryEmit& tryEmit;
        Emit& emit;
    };

    template <class P>
    asio::awaitable<void> worker(asio::any_io_executor executor, P& phases, std::size_t lane) {
        auto batch = std::make_unique<Batch>();
        batch->lane = lane;
        std::optional<async::AsyncMutex::Guard> token;
        for (;;) {
            if (!token) {
                auto locking = readToken_.lock();
                token = co_await std::move(locking);
            }
            batch->size = 0;
            batch->reads = 0;
            auto reading = phases.read(*batch);
            const Read end = co_await std::move(reading);
            if (end == Read::ended) co_return;
            if (batch->size == 0) {
                batch->held.clear();
                continue;
            }
            const std::uint64_t ticket = nextTicket_++;
            const bool full = batch->full();
            if (full) token.reset();
            for (std::size_t i = 0; i < batch->size; ++i) batch->ready[i] = phases.crypto(batch->jobs[i]);
            if (serving_.load(std::memory_order_acquire) != ticket) {
                auto waiting = waitTurn(ticket);
                co_await std::move(waiting);
            }
            TurnGuard turn(*this);
            for (std::size_t i = 0; i < batch->size; ++i) {
                Job& job = batch->jobs[i];
                if (!batch->ready[i] || phases.tryEmit(job, batch->held)) continue;
                auto step = phases.emit(std::move(job));
                co_await std::move(step);
            }
            turn.pass();
            // The buffers go back to their pool once the turn has passed on, not while it is held.
            for (std::size_t i = 0; i < batch->size; ++i) batch->jobs[i] = Job{};
            batch->held.clear();
            // Behind the handlers that are ready on this thread; another worker is not woken for it.
            if (full) co_await asio::defer(executor, asio::use_awaitable);
        }
    }

    asio::awaitable<void> waitTurn(std::uint64_t ticket) {
        waiting_.fetch_add(1, std::memory_order_seq_cst);
        struct Done {
            std::atomic<unsigned>& waiting;
            ~Done() { waiting.fetch_sub(1, std::memory_order_relaxed); }
        } done{waiting_};
        for (;;) {
            const std::uint64_t seen = turnChanged_.generation();
            if (serving_.load(std::memory_order_seq_cst) == ticket) co_return;
            co_await turnChanged_.waitChange(seen);
        }
    }

    // The turn held; passed on when it goes (also by an exception, which ends the direction anyway).
    class TurnGuard {
      public:
        explicit TurnGuard(DataLanes& lanes) : lanes_(&lanes) {}
        TurnGuard(const TurnGuard&) = delete;
        TurnGuard& operator=(const TurnGuard&) = delete;
        ~TurnGuard() { pass(); }
        void pass() {
            if (auto* l = std::exchange(lanes_, nullptr)) {
                l->serving_.fetch_add(1, std::memory_order_seq_cst);
                // Nobody waits for a turn as long as one worker has the traffic to itself.
                if (l->waiting_.load(std::memory_order_seq_cst) != 0) l->turnChanged_.notifyAll();
            }
        }

      private:
        DataLanes* lanes_;
    };

    async::AsyncMutex readToken_;
    std::uint64_t nextTicket_ = 0;  // under readToken_
    std::atomic<std::uint64_t> serving_{0};
    std::atomic<unsigned> waiting_{0};  // workers in waitTurn()
    async::Broadcast turnChanged_;
};

}  // namespace tulvo::wireguard

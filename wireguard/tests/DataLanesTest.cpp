// One direction's two workers on a run time of two threads, as the engine runs them: however the direction
// ends (its source fails, or it is stopped), and whatever each worker is doing then, both workers end and
// what was delivered kept its order.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "data_lanes.hpp"
#include "platform/async/notify.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/task.hpp"

namespace tulvo::wireguard {
namespace {

using namespace std::chrono_literals;

struct NothingHeld {
    void clear() {}
};
using Lanes = DataLanes<int, NothingHeld>;

// Numbered packets in; a failure is reported once, after which nothing ever comes again (as from a UDP
// socket destroyed from outside).
struct Direction {
    Lanes lanes;
    std::mutex mutex;
    std::deque<int> waiting;
    bool failurePending = false;
    async::Notify arrived;

    std::mutex deliveredMutex;
    std::condition_variable deliveredChanged;
    std::vector<int> delivered;

    void push(int from, int count) {
        {
            std::lock_guard lock(mutex);
            for (int n = from; n < from + count; ++n) waiting.push_back(n);
        }
        arrived.notify();
    }
    void fail() {
        {
            std::lock_guard lock(mutex);
            failurePending = true;
        }
        arrived.notify();
    }
    bool waitDelivered(std::size_t count) {
        std::unique_lock lock(deliveredMutex);
        return deliveredChanged.wait_for(lock, 10s, [&] { return delivered.size() >= count; });
    }
    std::vector<int> deliveredSoFar() {
        std::lock_guard lock(deliveredMutex);
        return delivered;
    }
};

asio::awaitable<Lanes::Read> readFrom(std::shared_ptr<Direction> d, Lanes::Batch& batch) {
    for (;;) {
        {
            std::lock_guard lock(d->mutex);
            if (d->failurePending) {
                d->failurePending = false;
                co_return Lanes::Read::ended;
            }
            while (!d->waiting.empty() && !batch.full()) {
                batch.next() = d->waiting.front();
                d->waiting.pop_front();
                ++batch.size;
                ++batch.reads;
            }
            if (batch.reads > 0) co_return Lanes::Read::batch;
        }
        co_await d->arrived.wait();
    }
}

asio::awaitable<void> carry(std::shared_ptr<Direction> d, asio::any_io_executor executor) {
    auto running = d->lanes.run(
        executor, [d](Lanes::Batch& batch) { return readFrom(d, batch); }, [](int&) { return true; },
        [d](int& job, NothingHeld&) {
            {
                std::lock_guard lock(d->deliveredMutex);
                d->delivered.push_back(job);
            }
            d->deliveredChanged.notify_all();
            return true;
        },
        [](int) -> asio::awaitable<void> { co_return; });
    co_await std::move(running);
}

enum class End { sourceFails, stopped };

struct EndCase {
    const char* name;
    End end;
    bool amidABurst;  // ended while both workers carry packets, else once the direction is idle again
};

TEST(DataLanes, BothWorkersEndHoweverTheDirectionEnds) {
    constexpr int kPackets = 5 * static_cast<int>(Lanes::kBatch) + 7;
    constexpr int kRounds = 150;
    const EndCase cases[] = {
        {"the source fails once its packets are through", End::sourceFails, false},
        {"the source fails amid a burst", End::sourceFails, true},
        {"stopped while idle", End::stopped, false},
        {"stopped amid a burst", End::stopped, true},
    };
    async::Runtime runtime(2, "lanes-test");
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < kRounds; ++round) {
            // The direction outlives a worker that never ends, so a failure here stays a failure.
            auto d = std::make_shared<Direction>();
            auto task = async::spawn(runtime.executor(), carry(d, runtime.executor()));
            d->push(0, kPackets);
            if (!c.amidABurst) {
                ASSERT_TRUE(d->waitDelivered(kPackets)) << "round " << round;
            }
            if (c.end == End::sourceFails) {
                d->fail();
            } else {
                task.abort();
            }
            ASSERT_TRUE(task.waitFor(10s)) << "a worker did not end, round " << round;
            EXPECT_EQ(task.end(), c.end == End::stopped ? async::TaskEnd::aborted : async::TaskEnd::completed)
                << "round " << round;
            const std::vector<int> delivered = d->deliveredSoFar();
            for (std::size_t i = 0; i < delivered.size(); ++i) {
                ASSERT_EQ(delivered[i], static_cast<int>(i)) << "round " << round;
            }
            if (!c.amidABurst) {
                EXPECT_EQ(delivered.size(), std::size_t{kPackets});
            }
        }
    }
}

}  // namespace
}  // namespace tulvo::wireguard

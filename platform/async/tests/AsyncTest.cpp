/*
 * Drives coroutines through locks, notifications, sleeps and descriptor waits, and checks their
 * order, results and cancellation. Tests on a Loop run nothing until it is polled, so each
 * expectation is checked at a known point; tests on a Runtime use real threads and wait with time
 * limits. The ManualClock's settle callback polls the same loop, so advancing the clock also runs
 * the coroutines it wakes. Coroutines take the test's objects by reference, and those objects have
 * to outlive them.
 */
#include "platform/async/clock.hpp"
#include "platform/async/mutex.hpp"
#include "platform/async/notify.hpp"
#include "platform/async/readiness.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/task.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using tulvo::async::AsyncMutex;
using tulvo::async::Broadcast;
using tulvo::async::Clock;
using tulvo::async::DescriptorReadiness;
using tulvo::async::ManualClock;
using tulvo::async::Notify;
using tulvo::async::Runtime;
using tulvo::async::spawn;
using tulvo::async::Task;
using tulvo::async::TaskEnd;

namespace {

struct Loop {
    asio::io_context io;
    // Runs whatever is ready and returns without blocking. The restart is needed because an
    // io_context that runs out of work counts as stopped, and poll() on a stopped context runs no
    // handlers.
    void poll() {
        io.restart();
        io.poll();
    }
    asio::any_io_executor ex() { return io.get_executor(); }
};

TEST(AsyncMutex, HandsTheLockToWaitersInOrderAndSkipsCancelledOnes) {
    Loop loop;
    AsyncMutex mutex;
    std::vector<int> order;
    auto holder = mutex.tryLock();
    ASSERT_TRUE(holder);
    std::vector<Task<void>> tasks;
    for (int i = 0; i < 3; ++i) {
        // The lambda captures nothing and takes what it needs as parameters: the closure dies at
        // the end of this statement, while parameters live in the coroutine's frame. A capture
        // would dangle by the time the body runs.
        tasks.push_back(
            spawn(loop.ex(), [](AsyncMutex& m, std::vector<int>& o, int id) -> asio::awaitable<void> {
                auto g = co_await m.lock();
                o.push_back(id);
            }(mutex, order, i)));
    }
    loop.poll();
    EXPECT_TRUE(order.empty());
    // Takes the middle waiter out of the queue while the lock is still held, so the later
    // hand-over has a gap to step across.
    tasks[1].abort();
    loop.poll();
    EXPECT_EQ(tasks[1].end(), TaskEnd::aborted);
    holder->unlock();
    loop.poll();
    // One unlock serves both remaining waiters: coroutine 0 records its id and ends, its guard
    // releases the lock, and that passes it to coroutine 2 within the same poll.
    EXPECT_EQ(order, (std::vector<int>{0, 2}));
    EXPECT_FALSE(mutex.isLocked());
    EXPECT_TRUE(mutex.tryLock().has_value());
}

TEST(Notify, KeepsOnePermitWhileNobodyWaits) {
    Loop loop;
    Notify notify;
    notify.notify();
    notify.notify();
    int wakes = 0;
    auto waiter = [](Notify& n, int& w) -> asio::awaitable<void> {
        // Loops without end, so a surplus permit would show as an extra wake, and only the abort
        // below ends the task.
        for (;;) {
            co_await n.wait();
            ++w;
        }
    };
    auto task = spawn(loop.ex(), waiter(notify, wakes));
    loop.poll();
    EXPECT_EQ(wakes, 1);  // two notifications before the wait count once
    notify.notify();
    loop.poll();
    EXPECT_EQ(wakes, 2);
    task.abort();
    loop.poll();
    EXPECT_EQ(task.end(), TaskEnd::aborted);
    // The cancelled wait consumed nothing: the next permit is still kept.
    notify.notify();
    // The first call takes the kept permit, the second finds none left.
    EXPECT_TRUE(notify.tryWait());
    EXPECT_FALSE(notify.tryWait());
}

TEST(Broadcast, WaitingSinceAGenerationMissesNoNotification) {
    Loop loop;
    Broadcast b;
    // Read before the notification, so it stands for a state that is already out of date when the
    // first waiter starts.
    auto seen = b.generation();
    b.notifyAll();  // before anybody waits
    std::vector<std::uint64_t> got;
    auto w = [](Broadcast& br, std::uint64_t s, std::vector<std::uint64_t>& out) -> asio::awaitable<void> {
        out.push_back(co_await br.waitChange(s));
    };
    auto t1 = spawn(loop.ex(), w(b, seen, got));
    // This waiter already knows of the first notification. It has to stay parked in the first poll
    // and return 2 after the next notifyAll(), while the waiter with the older generation gets 1
    // at once.
    auto t2 = spawn(loop.ex(), w(b, seen + 1, got));
    loop.poll();
    EXPECT_EQ(got, (std::vector<std::uint64_t>{1}));
    b.notifyAll();
    loop.poll();
    EXPECT_EQ(got, (std::vector<std::uint64_t>{1, 2}));
}

TEST(Task, ReportsValueFailureAndAbort) {
    Loop loop;
    ManualClock clock;
    clock.setSettle([&] { loop.poll(); });
    auto value = spawn(loop.ex(), []() -> asio::awaitable<int> { co_return 7; }());
    auto failing = spawn(loop.ex(), []() -> asio::awaitable<void> {
        throw std::runtime_error("boom");
        // Never reached, but it makes the lambda a coroutine. Without it the exception would leave
        // the call itself, before spawn() has a task to record it in.
        co_return;
    }());
    auto sleeping =
        spawn(loop.ex(), [](Clock& c) -> asio::awaitable<void> { co_await c.sleepFor(1h); }(clock));
    std::string joined;
    // The task is passed by value, so the joiner and the test each hold a handle to the same
    // result: join() yields 7 in the coroutine and result() still yields 7 outside.
    auto joiner = spawn(loop.ex(), [](Task<int> t, std::string& out) -> asio::awaitable<void> {
        out = std::to_string(co_await t.join());
    }(value, joined));
    loop.poll();
    EXPECT_EQ(value.end(), TaskEnd::completed);
    EXPECT_EQ(value.result(), 7);
    EXPECT_EQ(joined, "7");
    EXPECT_EQ(failing.end(), TaskEnd::failed);
    EXPECT_THROW(failing.result(), std::runtime_error);
    EXPECT_FALSE(sleeping.finished());
    EXPECT_EQ(clock.sleepers(), 1u);
    sleeping.abort();
    loop.poll();
    EXPECT_EQ(sleeping.end(), TaskEnd::aborted);
    // The aborted sleep must also have left the clock, not only ended its task.
    EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(Task, AbortBeforeTheFirstRunNeverStartsTheBody) {
    Loop loop;
    bool ran = false;
    auto t = spawn(loop.ex(), [](bool& r) -> asio::awaitable<void> {
        r = true;
        co_return;
    }(ran));
    // Nothing has polled the loop since spawn(), so the abort arrives before the body's first
    // statement.
    t.abort();
    loop.poll();
    EXPECT_FALSE(ran);
    EXPECT_EQ(t.end(), TaskEnd::aborted);
}

TEST(Task, BlockingWaitFromOutsideTheRuntime) {
    Runtime rt(2, "test-runtime");
    auto slow = spawn(rt.executor(), []() -> asio::awaitable<bool> {
        co_await tulvo::async::systemClock()->sleepFor(50ms);
        co_return true;
    }());
    // The body sleeps for 50 ms on the system clock, so a wait of 1 ms gives up first. Giving up
    // leaves the task running, and the second wait sees it complete.
    EXPECT_FALSE(slow.waitFor(1ms));
    EXPECT_TRUE(slow.waitFor(10s));
    EXPECT_TRUE(slow.result());
    EXPECT_FALSE(rt.runningInThisThread());
    // The same question asked from a worker thread, where the thread-local marker equals this
    // Runtime's id; the test's own thread has no such marker.
    auto inside = spawn(rt.executor(),
                        [](Runtime& r) -> asio::awaitable<bool> { co_return r.runningInThisThread(); }(rt));
    ASSERT_TRUE(inside.waitFor(10s));
    EXPECT_TRUE(inside.result());
    EXPECT_TRUE(rt.shutdown(3s));
}

TEST(ManualClock, WakesSleepersInDeadlineOrderEachAtItsOwnInstant) {
    Loop loop;
    ManualClock clock;
    // No poll follows advance() below, so the woken coroutines get to run only through this
    // callback.
    clock.setSettle([&] { loop.poll(); });
    std::vector<std::pair<std::string, Clock::duration>> log;
    auto sleeper = [](ManualClock& c, std::string name, Clock::duration d,
                      auto& out) -> asio::awaitable<void> {
        co_await c.sleepFor(d);
        out.emplace_back(name, c.now().time_since_epoch());
        // Traced through advance(10s): "a" wakes at 1s and sleeps 2s more, "a2" follows at 3s, "b"
        // at 5s, and "c" at 20s stays asleep. Each entry logs the time the clock showed at its
        // wake, so a clock that jumped straight to 10s would fail here.
        if (name == "a") {  // a sleep started while time moves is honoured in the same advance
            co_await c.sleepFor(2s);
            out.emplace_back("a2", c.now().time_since_epoch());
        }
    };
    auto t1 = spawn(loop.ex(), sleeper(clock, "b", 5s, log));
    auto t2 = spawn(loop.ex(), sleeper(clock, "a", 1s, log));
    auto t3 = spawn(loop.ex(), sleeper(clock, "c", 20s, log));
    loop.poll();
    clock.advance(10s);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0], std::make_pair(std::string("a"), Clock::duration(1s)));
    EXPECT_EQ(log[1], std::make_pair(std::string("a2"), Clock::duration(3s)));
    EXPECT_EQ(log[2], std::make_pair(std::string("b"), Clock::duration(5s)));
    EXPECT_EQ(clock.now().time_since_epoch(), Clock::duration(10s));
    EXPECT_EQ(clock.nextDeadline()->time_since_epoch(), Clock::duration(20s));
    t3.abort();  // a coroutine still parked when its io_context goes away would leak its frame
    loop.poll();
}

TEST(ManualClock, RacesASleepAgainstANotification) {
    using namespace asio::experimental::awaitable_operators;
    Loop loop;
    ManualClock clock;
    clock.setSettle([&] { loop.poll(); });
    Notify notify;
    int byTimer = 0, byNotify = 0;
    auto task = spawn(loop.ex(), [](ManualClock& c, Notify& n, int& t, int& w) -> asio::awaitable<void> {
        for (int i = 0; i < 2; ++i) {
            auto r = co_await (c.sleepFor(10s) || n.wait());
            (r.index() == 0 ? t : w)++;
        }
    }(clock, notify, byTimer, byNotify));
    loop.poll();
    notify.notify();
    loop.poll();
    EXPECT_EQ(byNotify, 1);
    EXPECT_EQ(clock.sleepers(), 1u);  // the losing sleep was cancelled, the next one waits
    clock.advance(10s);
    EXPECT_EQ(byTimer, 1);
    EXPECT_TRUE(task.finished());
    EXPECT_EQ(clock.sleepers(), 0u);
}

// A non-blocking pipe, closed when dropped.
struct Pipe {
    int read = -1, write = -1;
    // Non-blocking on both ends: drain() and the loop that fills the pipe rely on a call that
    // fails instead of waiting.
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) throw std::system_error(errno, std::system_category());
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        ::close(read);
        ::close(write);
    }
    void put(std::size_t n = 1) {
        std::vector<char> bytes(n, 'x');
        // A fatal assertion returns only from put(), not from the test that called it. It also
        // catches a short write, which would upset the byte counts checked later.
        ASSERT_EQ(::write(write, bytes.data(), n), static_cast<ssize_t>(n));
    }
    // Reads until the pipe would block; the number of bytes read.
    std::size_t drain() const {
        std::size_t total = 0;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(read, buf, sizeof buf);
            // Covers both the end of the stream (0) and a failed read (-1), which is how an empty
            // non-blocking pipe answers.
            if (n <= 0) return total;
            total += static_cast<std::size_t>(n);
        }
    }
};

// Stores the outcome of one wait as a value. A cancelled or refused wait arrives here as an error
// code, so it can be compared like a successful one.
asio::awaitable<void> waitOnce(DescriptorReadiness& r, std::vector<std::error_code>& out) {
    out.push_back(co_await r.wait());
}

TEST(DescriptorReadiness, ReadinessBeforeOrAfterTheWaitCompletesIt) {
    Loop loop;
    Pipe pipe;
    DescriptorReadiness readable(loop.ex(), pipe.read, DescriptorReadiness::Direction::read);
    std::vector<std::error_code> ends;
    // Ready before anybody waits: the wait completes at once.
    pipe.put();
    auto first = spawn(loop.ex(), waitOnce(readable, ends));
    loop.poll();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_FALSE(ends[0]);
    EXPECT_EQ(pipe.drain(), 1u);
    // Nothing to read: the wait goes on until data comes, and every waiter is woken by it.
    auto second = spawn(loop.ex(), waitOnce(readable, ends));
    auto third = spawn(loop.ex(), waitOnce(readable, ends));
    loop.poll();
    EXPECT_EQ(ends.size(), 1u);
    pipe.put();
    loop.poll();
    ASSERT_EQ(ends.size(), 3u);
    EXPECT_FALSE(ends[1]);
    EXPECT_FALSE(ends[2]);
    // A full pipe is not writable; draining it makes it so.
    DescriptorReadiness writable(loop.ex(), pipe.write, DescriptorReadiness::Direction::write);
    // Writes this small are atomic on a pipe: either all 16 bytes fit or the call fails, so the
    // loop ends only when there is no room for another block.
    while (::write(pipe.write, "xxxxxxxxxxxxxxxx", 16) > 0) {
    }
    auto writer = spawn(loop.ex(), waitOnce(writable, ends));
    loop.poll();
    EXPECT_EQ(ends.size(), 3u);
    // Makes room while the writer is parked, which is the event it waits for.
    pipe.drain();
    loop.poll();
    ASSERT_EQ(ends.size(), 4u);
    EXPECT_FALSE(ends[3]);
}

TEST(DescriptorReadiness, ACancelledWaitEndsAbortedAndTheNextWaitWorks) {
    Loop loop;
    Pipe pipe;
    DescriptorReadiness readable(loop.ex(), pipe.read, DescriptorReadiness::Direction::read);
    std::vector<std::error_code> ends;
    auto waiting = spawn(loop.ex(), waitOnce(readable, ends));
    loop.poll();
    // The wait was the only one, so its end also takes the descriptor out of the epoll set. That
    // is why the byte written next wakes nobody.
    waiting.abort();
    loop.poll();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0], asio::error::operation_aborted);
    pipe.put();
    loop.poll();  // nobody waits: nothing happens
    EXPECT_EQ(ends.size(), 1u);
    // The byte is still in the pipe. This wait adds the descriptor to the set afresh, which
    // reports the readiness at once.
    auto next = spawn(loop.ex(), waitOnce(readable, ends));
    loop.poll();
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_FALSE(ends[1]);
}

// Two waiters are woken together; the first is back before the second has even run again (it lives on
// another loop), finds the pipe empty, and data comes before its next wait while nobody waits. The run
// time hears of that data then and wakes nobody; the next wait must see it anyway.
TEST(DescriptorReadiness, AWaitThatJoinsAnUnfinishedOneSeesReadinessFromBeforeIt) {
    // The readiness object is bound to the first loop, but a waiter resumes on the loop it was
    // spawned on. Leaving the second loop unpolled therefore holds the slow waiter between its
    // wake and its next step.
    Loop loop, other;
    Pipe pipe;
    DescriptorReadiness readable(loop.ex(), pipe.read, DescriptorReadiness::Direction::read);
    Notify again;
    std::vector<std::error_code> ends;
    auto slow = spawn(other.ex(), waitOnce(readable, ends));
    other.poll();
    auto fast = spawn(loop.ex(),
                      [](DescriptorReadiness& r, Pipe& p, Notify& n,
                         std::vector<std::error_code>& out) -> asio::awaitable<void> {
                          out.push_back(co_await r.wait());
                          p.drain();
                          co_await n.wait();
                          out.push_back(co_await r.wait());
                      }(readable, pipe, again, ends));
    loop.poll();
    EXPECT_TRUE(ends.empty());
    pipe.put();
    loop.poll();
    // Only the fast waiter has resumed, so the count of waits went from 2 to 1 and the descriptor
    // stays in the set.
    ASSERT_EQ(ends.size(), 1u);
    pipe.put();
    loop.poll();  // the run time hears of it, with nobody waiting on this loop
    // Lets the fast waiter start its second wait. It takes the count from 1 back to 2, so the
    // descriptor is not added again, and the wait has to notice the byte that is already there.
    again.notify();
    loop.poll();
    EXPECT_EQ(ends.size(), 2u);
    other.poll();  // the slow waiter's turn
    ASSERT_EQ(ends.size(), 3u);
    for (const std::error_code& ec : ends) EXPECT_FALSE(ec) << ec.message();
}

TEST(DescriptorReadiness, ADescriptorTheSystemCannotWatchRefusesWaits) {
    Loop loop;
    // A writable array, because mkstemp() replaces the trailing X characters in place.
    char path[] = "/tmp/tulvo-readiness-XXXXXX";
    const int file = ::mkstemp(path);
    ASSERT_GE(file, 0);
    ::unlink(path);
    // Linux refuses to add a regular file to an epoll set with EPERM. The constructor takes that
    // as unsupported instead of throwing, and the refusal shows up in the wait.
    DescriptorReadiness readable(loop.ex(), file, DescriptorReadiness::Direction::read);
    std::vector<std::error_code> ends;
    auto task = spawn(loop.ex(), waitOnce(readable, ends));
    loop.poll();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0], asio::error::operation_not_supported);
    ::close(file);
}

// A reader that reads until the pipe would block and only then waits, on a run time of two threads, against
// a writer on a thread of its own: every byte arrives, however the writes fall between the reader's last
// attempt and its wait.
TEST(DescriptorReadiness, AReaderThatWaitsAfterWouldBlockMissesNoWrite) {
    Runtime rt(2, "test-readiness");
    Pipe pipe;
    DescriptorReadiness readable(rt.executor(), pipe.read, DescriptorReadiness::Direction::read);
    // One byte per write: 20000 bytes fit into a Linux pipe of the default 65536, so the writer
    // does not meet a full pipe even if the reader falls behind.
    constexpr std::size_t kWrites = 20000;
    std::atomic<std::size_t> received{0};
    auto reader = spawn(
        rt.executor(),
        [](DescriptorReadiness& r, const Pipe& p, std::atomic<std::size_t>& got) -> asio::awaitable<void> {
            while (got.load() < kWrites) {
                got += p.drain();
                // The last bytes may have come with this drain. Waiting after them would hang,
                // since no further write follows.
                if (got.load() >= kWrites) break;
                if (auto ec = co_await r.wait()) throw std::system_error(ec);
            }
        }(readable, pipe, received));
    std::thread writer([&] {
        for (std::size_t i = 0; i < kWrites; ++i) {
            pipe.put();
            // Gives up the processor now and then, to vary where the writes fall against the
            // reader's steps.
            if (i % 7 == 0) std::this_thread::yield();
        }
    });
    writer.join();
    EXPECT_TRUE(reader.waitFor(60s));
    EXPECT_EQ(received.load(), kWrites);
    // Matters when the reader timed out: it must have ended before the pipe and the readiness
    // object it refers to are destroyed.
    reader.abort();
    EXPECT_TRUE(reader.waitFor(10s));
    EXPECT_TRUE(rt.shutdown(3s));
}

}  // namespace

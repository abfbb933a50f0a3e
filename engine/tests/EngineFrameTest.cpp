// The entry-point frame when an operation outlives its wait, and the stop when an operation keeps the device.
#include <gtest/gtest.h>

#include "engine/async_util.hpp"
#include "engine/instance.hpp"
#include "engine_test_support.hpp"
#include "ffi/registry.hpp"

namespace tulvo::engine::testing {
namespace {

using namespace std::chrono_literals;

// Holds the device's operation lock (and a reference to the engine's shared state) until released, or for a
// long time on the runtime's timer (which the runtime's end discards).
struct LockHolder {
    async::Notify release;
    async::Task<void> task;

    void hold(const std::shared_ptr<EngineShared>& shared, bool on_timer = false) {
        task = async::spawn(
            shared->executor,
            [](std::shared_ptr<EngineShared> s, LockHolder* self, bool timer) -> asio::awaitable<void> {
                auto guard = co_await s->operation_lock.lock();
                if (timer) {
                    co_await async::systemClock()->sleepFor(60s);
                } else {
                    co_await self->release.wait();
                }
            }(shared, this, on_timer));
        ASSERT_TRUE(eventually([&] { return shared->operation_lock.isLocked(); }, 5s));
    }
};

class EngineFrame : public ::testing::Test {
  protected:
    LogCapture& log = LogCapture::instance();
    FakeTun tun;
    Keys keys;
    tulvo_handle handle = nullptr;
    std::shared_ptr<EngineShared> shared;

    void SetUp() override {
        log.install(4);
        EngineOptions options;
        options.operation_timeout = 300ms;
        StartResult r = start_engine(config_json(keys, 0, {}), tun.engine_end, options);
        ASSERT_TRUE(r.instance) << r.error;
        shared = r.instance->running->shared;
        handle = register_engine(std::move(r.instance));
    }
    void TearDown() override {
        shared.reset();
        tulvo_stop(handle);
    }
};

TEST_F(EngineFrame, AnOperationThatOutlivesItsWaitGoesOnInTheBackground) {
    LockHolder holder;
    holder.hold(shared);
    const std::string timeout_text =
        "timed out waiting for the WireGuard device; the operation is still being carried out";

    char* text = nullptr;
    EXPECT_EQ(tulvo_reconfigure(handle, config_json(keys, 0, {}, 1280).c_str(), &text), 1);
    EXPECT_STREQ(text, timeout_text.c_str());
    tulvo_string_free(text);
    EXPECT_EQ(log.count("tulvo_engine::ffi: " + timeout_text), 0u);  // incomplete, not a failure

    EXPECT_EQ(tulvo_rebind(handle), -1);
    EXPECT_EQ(log.count("tulvo_engine::ffi: " + timeout_text), 1u);
    EXPECT_EQ(tulvo_stats_json(handle), nullptr);

    holder.release.notify();
    // The apply still takes effect, and a later call finds the finished operations and drops them.
    EXPECT_TRUE(log.wait_for("tulvo_engine::engine: configuration applied", 5s));
    EXPECT_TRUE(eventually([&] { return stats_of(handle).has_value(); }, 5s));
    EXPECT_EQ(shared->state.config.mtu, 1280);
}

TEST_F(EngineFrame, StopSuspendsADeviceThatAnOperationStillHolds) {
    LockHolder holder;
    holder.hold(shared, true);
    holder.task = {};  // a task handle must not outlive the runtime it ran on
    shared.reset();
    const auto before = std::chrono::steady_clock::now();
    tulvo_stop(handle);
    handle = nullptr;
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_GE(took, 9s);   // 5 s for the lock, 5 s for the other holder
    EXPECT_LT(took, 19s);  // every wait is bounded
    EXPECT_EQ(log.count("tulvo_engine::engine: an operation is still running; suspending instead"), 1u);
    EXPECT_EQ(log.count("tulvo_engine::engine: WireGuard device stopped"), 1u);
}

}  // namespace
}  // namespace tulvo::engine::testing

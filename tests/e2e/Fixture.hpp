// The fixture of the whole-system tests: one system per test, skipped where it cannot run; at the
// end, no private or preshared key of the run in anything it wrote, and on a failure the outputs
// of tulvo-netd, the provider and the app.
#pragma once

#include <gmock/gmock.h>

#include <iostream>
#include <memory>

#include "tests/e2e/system.hpp"
#include "tests/support/poll.hpp"

namespace tulvo::e2e {

class WholeSystem : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = SystemUnderTest::unavailable()) GTEST_SKIP() << *why;
        system = std::make_unique<SystemUnderTest>();
    }
    void TearDown() override {
        if (!system) return;
        EXPECT_THAT(system->secretsFound(), ::testing::IsEmpty())
            << "a private or preshared key was written there";
        if (HasFailure()) {
            for (const auto& [where, text] : system->written()) {
                if (where == "tulvo-netd and the provider" || where == "the app")
                    std::cerr << "---- " << where << "\n" << text << "\n";
            }
        }
        system.reset();
    }

    // Imports the run's tunnel as "e2e", connects it and waits for its handshake and a ping.
    void connectTunnel(const std::string& extra = "") {
        ASSERT_EQ(system->control({"import", "e2e"}, system->wgQuick(extra)).kind(), "ok");
        ASSERT_EQ(system->control({"up", "e2e"}).kind(), "ok");
        ASSERT_TRUE(system->waitForHandshake("e2e")) << system->summary("e2e").dump();
        ASSERT_TRUE(testsupport::eventually([&] { return system->pings(); })) << "no ping through the tunnel";
    }

    std::unique_ptr<SystemUnderTest> system;
};

}  // namespace tulvo::e2e

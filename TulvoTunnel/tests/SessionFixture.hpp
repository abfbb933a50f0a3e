#pragma once
// A running session on virtual time with a fake engine, for the session tests.

#include <gtest/gtest.h>

#include "FakeEngine.hpp"

namespace tulvo::testing {

// wg-quick text with one peer per entry: {endpoint or "", keepalive or 0, public key}.
struct PeerSpec {
    std::string endpoint;
    int keepalive = 0;
    const char* publicKey = publicKeyB;
};

inline std::string configText(const std::vector<PeerSpec>& peers) {
    std::string text = std::string("[Interface]\nPrivateKey = ") + privateKeyA + "\nAddress = 10.0.0.2/32\n";
    for (const auto& p : peers) {
        text += std::string("\n[Peer]\nPublicKey = ") + p.publicKey + "\nAllowedIPs = 0.0.0.0/0\n";
        if (!p.endpoint.empty()) text += "Endpoint = " + p.endpoint + "\n";
        if (p.keepalive) text += "PersistentKeepalive = " + std::to_string(p.keepalive) + "\n";
    }
    return text;
}

inline PathSnapshot wiredPath(const std::string& name = "eth0", const std::string& gateway = "192.0.2.1") {
    return PathSnapshot::make(true, {{name, PathSnapshot::InterfaceType::wiredEthernet}}, {gateway});
}

class SessionFixture : public ::testing::Test {
  protected:
    VirtualWorld world;
    std::shared_ptr<RecordingProvider> provider = std::make_shared<RecordingProvider>();
    std::shared_ptr<ProviderHooks> hooks = std::make_shared<ProviderHooks>(provider);
    std::shared_ptr<TunnelSession> session;

    FakeEngine& engine() { return world.fake.engine; }

    // Prepares with a first path update at once, then starts the (fake) engine.
    void startSession(const std::vector<PeerSpec>& peers = {{"192.0.2.10:51820", 25}},
                      std::optional<PathSnapshot> firstPath = wiredPath()) {
        session = world.makeSession();
        bool prepared = false;
        std::exception_ptr error;
        world.spawn([](std::shared_ptr<TunnelSession> s, std::string text, std::shared_ptr<ProviderHooks> h,
                       bool* done, std::exception_ptr* err) -> asio::awaitable<void> {
            try {
                co_await s->prepare(std::move(text), "test", h);
            } catch (...) {
                *err = std::current_exception();
            }
            *done = true;
        }(session, configText(peers), hooks, &prepared, &error));
        world.settle();
        if (firstPath) {
            world.paths->push(*firstPath);
            world.settle();
        } else {
            world.advanceSeconds(1.0);
        }
        ASSERT_TRUE(prepared);
        if (error) std::rethrow_exception(error);
        setStats(statsJSON({}));  // what the statistics tick reads unless a test says otherwise
        world.run(session->startEngine(-1, "utun7"));
        ASSERT_EQ(phase(), TunnelSession::Phase::running);
    }

    TunnelSession::Phase phase() { return world.run(session->currentPhase()); }

    // Sets the statistics the engine answers, then runs one read.
    bool readStats(const std::string& json) {
        {
            std::lock_guard g(engine().mutex);
            engine().stats = json;
        }
        return world.run(session->refreshStats());
    }
    void setStats(std::optional<std::string> json) {
        std::lock_guard g(engine().mutex);
        engine().stats = std::move(json);
    }

    template <typename F>
    auto on(F f) {
        return world.on(session, f);
    }
};

}  // namespace tulvo::testing

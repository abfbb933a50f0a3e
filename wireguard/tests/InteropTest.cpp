// Our device against wireguard-go (configured with wg), each in a network namespace of its own.
#include "tests/support/netns.hpp"
#include "tests/support/poll.hpp"
#include "tests/support/process.hpp"
#include "tests/support/wireguard_go.hpp"
#include "tests/support/wireguard_io.hpp"

#include "platform/async/clock.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/task.hpp"
#include "wireguard/device.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>

using namespace tulvo;
using namespace tulvo::testsupport;
using namespace std::chrono_literals;

namespace {

// Real time that a test can move forward at once (to reach REKEY_AFTER_TIME without waiting).
class JumpClock final : public async::Clock {
  public:
    time_point now() const override {
        return std::chrono::time_point_cast<duration>(std::chrono::steady_clock::now()) +
               duration(offset_.load());
    }
    std::chrono::system_clock::time_point wallNow() const override {
        return std::chrono::system_clock::now() +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(duration(offset_.load()));
    }
    asio::awaitable<void> sleepUntil(time_point deadline) override {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // The deadline is on the shifted clock, so the offset is taken off to get real steady
        // time: after a 125 s jump, a deadline of now() + 5 s still means a 5 s wait. The offset
        // is read once, so a jump made during the wait does not shorten it.
        timer.expires_at(
            std::chrono::steady_clock::time_point(deadline.time_since_epoch() - duration(offset_.load())));
        co_await timer.async_wait(asio::use_awaitable);
    }
    void jump(duration d) { offset_ += d.count(); }

  private:
    // Atomic because the test thread jumps while coroutines on the runtime read the time. Counts
    // ticks of the clock's duration.
    std::atomic<std::int64_t> offset_{0};
};

struct NullLog final : wireguard::LogSink {
    bool enabled(wireguard::LogLevel, std::string_view) const override { return false; }
    void log(const wireguard::LogEvent&) override {}
};

class Interop : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip leaves SetUp here, but gtest still calls TearDown, which therefore tests the
        // pointers for null.
        if (auto why = netnsUnavailable()) GTEST_SKIP() << *why;
        auto missing = missingPrograms({"wireguard-go", "wg", "ping"});
        if (!missing.empty()) GTEST_SKIP() << "missing " << missing.front();
        ours_ = std::make_unique<NetNamespace>("twa");
        theirs_ = std::make_unique<NetNamespace>("twb");
        // 10.240.0.x is the outer link that carries the UDP datagrams; 10.241.0.x exists only
        // inside the tunnel, so a ping to it has to pass through both WireGuard ends.
        veth_ = std::make_unique<VethPair>(*ours_, "10.240.0.1/24", *theirs_, "10.240.0.2/24");
        theirKeys_ = wgGenerateKeyPair();
        peer_ = std::make_unique<WireguardGoPeer>(*theirs_, theirKeys_.privateKey, 51821, "10.241.0.2/24");

        runtime_ = std::make_unique<async::Runtime>(2, "wg-interop");
        tun_ = std::make_shared<TunPacketIo>(runtime_->executor(), ours_.get());
        ours_->runChecked({"ip", "addr", "add", "10.241.0.1/24", "dev", tun_->name()});
        ours_->runChecked({"ip", "link", "set", tun_->name(), "mtu", "1420", "up"});
        key_ = wireguard::SecretKey::generate();
        clock_ = std::make_shared<JumpClock>();
        wireguard::DeviceOptions options;
        options.clock = clock_;
        device_ =
            wireguard::Device::create(runtime_->executor(), key_, 51820,
                                      std::make_shared<PlainUdpTransport>(runtime_->executor(), ours_.get()),
                                      tun_, std::make_shared<NullLog>(), options);
        wireguard::PeerConfig p;
        p.publicKey = *wireguard::PublicKey::fromBase64(theirKeys_.publicKey);
        p.endpoint = wireguard::SocketAddress::parse("10.240.0.2:51821");
        p.allowedIps = {*wireguard::IpNetwork::parse("10.241.0.2/32")};
        // Only our side knows its peer after SetUp; each test calls configureTheirs to complete
        // the pair.
        device_->addPeer(p);
        ASSERT_TRUE(run(device_->start()).ok());
    }

    void TearDown() override {
        // stop() is a coroutine on the runtime, so it has to run before the runtime shuts down.
        if (device_) run(device_->stop());
        device_.reset();
        tun_.reset();
        if (runtime_) runtime_->shutdown(3s);
    }

    template <class T>
    T run(asio::awaitable<T> op) {
        auto task = async::spawn(runtime_->executor(), std::move(op));
        EXPECT_TRUE(task.waitFor(30s));
        return task.result();
    }

    // wireguard-go learns about us; with `withEndpoint` it can start handshakes itself.
    void configureTheirs(bool withEndpoint) {
        std::vector<std::string> args{"allowed-ips", "10.241.0.1/32"};
        // Without an endpoint, wireguard-go has to take our address from the first handshake we
        // send.
        if (withEndpoint) args.insert(args.end(), {"endpoint", "10.240.0.1:51820"});
        peer_->setPeer(device_->publicKey().toBase64(), args);
    }

    bool ping(const NetNamespace& from, const std::string& to) {
        // One echo per try, repeated for up to 20 s, since early packets can be lost while the
        // interfaces and the handshake come up. Success needs request and reply, so it shows that
        // both directions work.
        return pollUntil(
            20s,
            [&] {
                return from.run({"ping", "-c", "1", "-W", "2", to}).ok();
            },
            100ms);
    }

    wireguard::PeerInfo ourPeer() { return device_->peers().at(0); }

    // Declared first so that they are destroyed last, after the link, the wireguard-go process and
    // the TUN object that use them.
    std::unique_ptr<NetNamespace> ours_, theirs_;
    std::unique_ptr<VethPair> veth_;
    WgKeyPair theirKeys_;
    std::unique_ptr<WireguardGoPeer> peer_;
    std::unique_ptr<async::Runtime> runtime_;
    std::shared_ptr<TunPacketIo> tun_;
    wireguard::SecretKey key_;
    std::shared_ptr<JumpClock> clock_;
    std::shared_ptr<wireguard::Device> device_;
};

TEST_F(Interop, WeInitiatePingsGoBothWaysAndRekey) {
    configureTheirs(false);
    ASSERT_TRUE(ping(*ours_, "10.241.0.2")) << peer_->log();
    EXPECT_TRUE(ourPeer().hasSession());
    ASSERT_TRUE(ping(*theirs_, "10.241.0.1"));
    auto theirView = peer_->peer(device_->publicKey().toBase64());
    ASSERT_TRUE(theirView);
    // Nobody configured this endpoint: wireguard-go learned it from the source of our datagrams.
    EXPECT_EQ(theirView->endpoint, "10.240.0.1:51820");
    EXPECT_GT(theirView->rxBytes, 0u);
    EXPECT_GT(ourPeer().rxBytes, 0u);

    // Past REKEY_AFTER_TIME our next packet starts a new handshake, and traffic goes on.
    clock_->jump(125s);
    ASSERT_TRUE(ping(*ours_, "10.241.0.2"));
    // The ping may still travel over the old session, so the new handshake is polled for. On the
    // jumped clock the old one is at least 125 s old, so an age under 30 s can only come from a
    // new one.
    ASSERT_TRUE(pollUntil(10s, [&] {
        auto age = ourPeer().timeSinceLastHandshake;
        return age && *age < std::chrono::nanoseconds(30s);
    }));
    EXPECT_TRUE(ping(*theirs_, "10.241.0.1"));
}

TEST_F(Interop, TheyInitiateAndSurviveARestart) {
    configureTheirs(true);
    ASSERT_TRUE(ping(*theirs_, "10.241.0.1")) << peer_->log();
    EXPECT_EQ(ourPeer().endpoint->toString(), "10.240.0.2:51821");
    ASSERT_TRUE(ping(*ours_, "10.241.0.2"));

    // wireguard-go restarts with no sessions: it starts over, and we follow.
    peer_->restart();
    // The restarted process has lost its peer list, so it is set again.
    configureTheirs(true);
    // Our device may still hold the session from before the restart; the reply gets through only
    // if it has moved to the new one.
    ASSERT_TRUE(ping(*theirs_, "10.241.0.1")) << peer_->log();
    EXPECT_TRUE(ping(*ours_, "10.241.0.2"));
    // Our side can also start the handshake on request.
    EXPECT_TRUE(run(device_->startHandshake(*wireguard::PublicKey::fromBase64(theirKeys_.publicKey))).ok());
}

}  // namespace

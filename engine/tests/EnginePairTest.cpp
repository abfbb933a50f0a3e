// Two engines in one process, each on a socket-pair "TUN", peered over loopback UDP.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <cstring>
#include <numeric>
#include <thread>

#include "engine_test_support.hpp"

namespace tulvo::engine::testing {
namespace {

using namespace std::chrono_literals;

struct Side {
    explicit Side(const char* a) : address(a) {}
    Keys keys;
    FakeTun tun;
    tulvo_handle handle = nullptr;
    const char* address;  // the tunnel address of this side
    ~Side() {
        if (handle) tulvo_stop(handle);
    }
    int port() const { return stats_of(handle)->at("listen_port").get<int>(); }
};

class EnginePair : public ::testing::Test {
  protected:
    LogCapture& log = LogCapture::instance();
    Side a{"10.9.0.1"};
    Side b{"10.9.0.2"};

    void SetUp() override {
        log.install(4);
        char* error = nullptr;
        b.handle = tulvo_start(
            config_json(b.keys, 0, {{a.keys.public_b64(), std::nullopt, {"10.9.0.1/32"}, std::nullopt}})
                .c_str(),
            b.tun.engine_end, &error);
        ASSERT_NE(b.handle, nullptr) << (error ? error : "");
        a.handle = tulvo_start(config_json(a.keys, 0, {b_peer()}).c_str(), a.tun.engine_end, &error);
        ASSERT_NE(a.handle, nullptr) << (error ? error : "");
    }

    PeerDoc b_peer(std::optional<int> keepalive = std::nullopt) {
        return PeerDoc{
            b.keys.public_b64(), "127.0.0.1:" + std::to_string(b.port()), {"10.9.0.0/24"}, keepalive};
    }

    // Sends one packet from `from` to `to` through the tunnel and expects it on the other side.
    void expect_delivery(Side& from, Side& to, uint8_t fill) {
        const auto packet = ipv4_udp_packet(from.address, to.address, 100, fill);
        // The first packets may wait for the handshake; send until one arrives.
        ASSERT_TRUE(eventually(
            [&] {
                from.tun.send_frame(tun_frame(packet));
                auto frame = to.tun.receive_frame(500ms);
                return frame && *frame == tun_frame(packet);
            },
            20s))
            << from.address << " -> " << to.address;
    }
};

TEST_F(EnginePair, CarriesPacketsBothWaysAndReportsStatistics) {
    expect_delivery(a, b, 1);
    expect_delivery(b, a, 2);

    auto s = *stats_of(a.handle);
    ASSERT_EQ(s["peers"].size(), 1u);
    const auto& p = s["peers"][0];
    EXPECT_EQ(p["public_key"], b.keys.public_b64());
    EXPECT_EQ(p["endpoint"], "127.0.0.1:" + std::to_string(b.port()));
    EXPECT_EQ(p["has_session"], true);
    EXPECT_EQ(p["handshake_pending"], false);
    EXPECT_LE(p["last_handshake_age_secs"].get<int>(), 20);
    EXPECT_GT(p["tx_bytes"].get<uint64_t>(), 0u);
    EXPECT_GT(p["rx_bytes"].get<uint64_t>(), 0u);
    EXPECT_EQ(s["transport_up"], true);
    EXPECT_EQ(s["tun_closed"], false);
    // Compact, keys in byte order.
    char* text = tulvo_stats_json(a.handle);
    const std::string t(text);
    tulvo_string_free(text);
    EXPECT_EQ(t.rfind("{\"listen_port\":", 0), 0u) << t;
    EXPECT_LT(t.find("\"endpoint\""), t.find("\"handshake_pending\""));
    EXPECT_LT(t.find("\"peers\""), t.find("\"transport_up\""));
    EXPECT_EQ(t.find(' '), std::string::npos);
}

// A burst many batches long, of packets of many sizes, arrives whole and in the order it was sent, each
// way: both workers of each engine carry it, and neither lets it change order.
TEST_F(EnginePair, ABurstArrivesWholeAndInOrderBothWays) {
    expect_delivery(a, b, 13);
    expect_delivery(b, a, 14);
    constexpr uint32_t kTotal = 4000;
    constexpr uint32_t kInFlight = 256;  // at most, far below every buffer on the way: nothing is lost
    constexpr uint8_t kFill = 0xC5;
    for (Side* from : {&a, &b}) {
        Side& to = from == &a ? b : a;
        SCOPED_TRACE(std::string(from->address) + " -> " + to.address);
        std::vector<uint32_t> numbers;
        std::atomic<uint32_t> arrived{0};
        std::thread receiver([&] {
            while (numbers.size() < kTotal) {
                auto frame = to.tun.receive_frame(20s);
                if (!frame) return;
                // Only the burst's frames: a packet of the deliveries above may still come late.
                if (frame->size() < 4 + 28 + 4 || frame->back() != kFill) continue;
                uint32_t n;
                std::memcpy(&n, frame->data() + 4 + 28, sizeof n);
                numbers.push_back(n);
                arrived.store(static_cast<uint32_t>(numbers.size()));
            }
        });
        for (uint32_t n = 0; n < kTotal; ++n) {
            ASSERT_TRUE(testsupport::pollUntil(
                20s, [&] { return n - arrived.load() < kInFlight; }, 1ms));
            auto packet = ipv4_udp_packet(from->address, to.address, 8 + (n * 37) % 1300, kFill);
            std::memcpy(packet.data() + 28, &n, sizeof n);
            from->tun.send_frame(tun_frame(packet));
        }
        receiver.join();
        std::vector<uint32_t> expected(kTotal);
        std::iota(expected.begin(), expected.end(), 0u);
        EXPECT_EQ(numbers, expected);
    }
}

TEST_F(EnginePair, DropsMalformedFramesAndWritesTheRightHeader) {
    expect_delivery(a, b, 3);
    // A frame whose ethertype does not match the packet's version is dropped (the trace line says so).
    a.tun.send_frame(tun_frame(ipv4_udp_packet(a.address, b.address, 10), 0x86DD));
    a.tun.send_frame({0, 0, 8});
    EXPECT_TRUE(log.wait_for("tulvo_engine::utun: dropping malformed frame from utun (0 bytes)"));
    EXPECT_TRUE(log.wait_for("tulvo_engine::utun: dropping malformed frame from utun (38 bytes)"));
    EXPECT_FALSE(b.tun.receive_frame(300ms));
}

TEST_F(EnginePair, ReconfigureAddsRemovesAndChangesPort) {
    expect_delivery(a, b, 4);
    // Only a keepalive change: one peer changed, updated in place, the session kept.
    ASSERT_EQ(tulvo_reconfigure(a.handle, config_json(a.keys, 0, {b_peer(25)}).c_str(), nullptr), 0);
    EXPECT_TRUE(
        log.wait_for("tulvo_engine::engine: configuration applied peers=1 changed=1 key_changed=false"));
    EXPECT_EQ(stats_of(a.handle)->at("peers")[0]["has_session"], true);

    // Add a second peer (no endpoint), then remove it again.
    Keys extra;
    ASSERT_EQ(tulvo_reconfigure(
                  a.handle,
                  config_json(a.keys, 0,
                              {b_peer(25), {extra.public_b64(), std::nullopt, {"10.8.0.0/24"}, std::nullopt}})
                      .c_str(),
                  nullptr),
              0);
    auto s = *stats_of(a.handle);
    ASSERT_EQ(s["peers"].size(), 2u);
    EXPECT_EQ(s["peers"][1]["public_key"], extra.public_b64());
    EXPECT_TRUE(s["peers"][1]["endpoint"].is_null());
    EXPECT_TRUE(s["peers"][1]["last_handshake_age_secs"].is_null());
    ASSERT_EQ(tulvo_reconfigure(a.handle, config_json(a.keys, 0, {b_peer(25)}).c_str(), nullptr), 0);
    EXPECT_EQ(stats_of(a.handle)->at("peers").size(), 1u);

    // A new fixed port: the device listens there; B learns the new endpoint from the traffic.
    const int holder = ::socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    ::bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any);
    socklen_t len = sizeof any;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&any), &len);
    const int taken = ntohs(any.sin6_port);
    ::close(holder);  // free again: a port the system just handed out
    ASSERT_EQ(tulvo_reconfigure(a.handle, config_json(a.keys, taken, {b_peer(25)}).c_str(), nullptr), 0);
    EXPECT_EQ(a.port(), taken);
    expect_delivery(a, b, 5);
    expect_delivery(b, a, 6);

    // A port held by another socket is refused; the configuration in force stays.
    const int other = ::socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 busy{};
    busy.sin6_family = AF_INET6;
    ::bind(other, reinterpret_cast<sockaddr*>(&busy), sizeof busy);
    len = sizeof busy;
    ::getsockname(other, reinterpret_cast<sockaddr*>(&busy), &len);
    const int busy_port = ntohs(busy.sin6_port);
    char* error = nullptr;
    EXPECT_EQ(tulvo_reconfigure(a.handle, config_json(a.keys, busy_port, {}).c_str(), &error), -1);
    const std::string text = error ? error : "";
    tulvo_string_free(error);
    EXPECT_EQ(text.rfind("failed to listen on port " + std::to_string(busy_port) + ": ", 0), 0u) << text;
    EXPECT_EQ(a.port(), taken);
    EXPECT_EQ(stats_of(a.handle)->at("peers").size(), 1u);
    ::close(other);
    expect_delivery(a, b, 7);
}

TEST_F(EnginePair, SuspendResumeAndRebind) {
    expect_delivery(a, b, 8);
    const int port = a.port();
    ASSERT_EQ(tulvo_suspend(a.handle), 0);
    auto s = *stats_of(a.handle);
    EXPECT_EQ(s["transport_up"], false);
    ASSERT_EQ(tulvo_resume(a.handle), 0);
    EXPECT_EQ(a.port(), port);  // the same port again
    expect_delivery(a, b, 9);
    ASSERT_EQ(tulvo_rebind(a.handle), 0);
    ASSERT_EQ(tulvo_rebind(a.handle), 0);
    // Both logged "UDP sockets rebound"; the second, within 30 s of the first, is folded.
    EXPECT_EQ(log.count("tulvo_engine::engine: UDP sockets rebound"), 1u);
    expect_delivery(b, a, 10);
}

TEST_F(EnginePair, ReportsAClosedTun) {
    expect_delivery(a, b, 11);
    ::close(a.tun.test_end);
    a.tun.test_end = -1;
    EXPECT_TRUE(eventually([&] { return stats_of(a.handle)->at("tun_closed") == true; }));
    EXPECT_TRUE(log.wait_for("tulvo_engine::utun: utun closed (end of file); the tunnel interface is gone"));
    EXPECT_EQ(log.count("utun closed"), 1u);
}

TEST_F(EnginePair, StopsWithinItsBounds) {
    expect_delivery(a, b, 12);
    const auto before = std::chrono::steady_clock::now();
    tulvo_stop(a.handle);
    a.handle = nullptr;
    // The wait for the lock and the device's stop are each bounded at 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    EXPECT_EQ(log.count("an operation is still running"), 0u);
    EXPECT_EQ(log.count("timed out"), 0u);
}

}  // namespace
}  // namespace tulvo::engine::testing

// Test helpers: engines started through the C interface on a socket pair standing in for the TUN device, a
// log capture, and IPv4 packets.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/tulvo_engine.h"
#include "tests/support/poll.hpp"
#include "wireguard/keys.hpp"

namespace tulvo::engine::testing {

// Every line the engine logs, with a wait for a line that contains a text.
class LogCapture {
  public:
    // The one instance lives until the process exits, so the context pointer handed to the logger
    // outlasts the single tests. Nothing here removes lines: count and wait_for also see what
    // earlier tests in the same process logged.
    static LogCapture& instance() {
        static LogCapture c;
        return c;
    }
    // Records the line under the lock, but wakes the waiters and runs the hook after releasing it.
    // The mutex is not recursive, so a hook called under it would deadlock as soon as it used
    // count or lines.
    static void callback(void* context, int32_t level, const char* line) {
        auto* self = static_cast<LogCapture*>(context);
        // Read once, at the first line logged; setting the variable later has no effect.
        static const bool echo = std::getenv("TULVO_TEST_LOG") != nullptr;
        if (echo) std::fprintf(stderr, "[log %d] %s\n", level, line);
        std::function<void(int32_t, const std::string&)> hook;
        {
            std::lock_guard lock(self->mutex_);
            self->lines_.emplace_back(level, line);
            hook = self->hook_;
        }
        self->cv_.notify_all();
        if (hook) hook(level, line);
    }
    void install(int32_t level = 4) { tulvo_set_logger(&LogCapture::callback, this, level); }
    // A callback may already have copied the previous hook and still run it after this returns, so
    // what a hook captures must outlive such a call.
    void set_hook(std::function<void(int32_t, const std::string&)> hook) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }
    std::vector<std::pair<int32_t, std::string>> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Counts lines, not occurrences: a line that contains the text twice adds one.
    size_t count(const std::string& text) {
        std::lock_guard lock(mutex_);
        size_t n = 0;
        for (auto& l : lines_) n += l.second.find(text) != std::string::npos;
        return n;
    }
    // The condition is tested before the first wait, so a line captured earlier satisfies it at
    // once. Returns false when fewer than `times` matching lines exist at the limit. The loop is
    // repeated here because count would lock the mutex that is already held.
    bool wait_for(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20),
                  size_t times = 1) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] {
            size_t n = 0;
            for (auto& l : lines_) n += l.second.find(text) != std::string::npos;
            return n >= times;
        });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::pair<int32_t, std::string>> lines_;
    std::function<void(int32_t, const std::string&)> hook_;
};

struct Keys {
    wireguard::SecretKey private_key = wireguard::SecretKey::generate();
    std::string private_b64() const { return base64(private_key.bytes()); }
    std::string public_b64() const { return private_key.publicKey().toBase64(); }
    static std::string base64(const std::array<uint8_t, 32>& b) {
        // PublicKey serves only as a base64 encoder for 32 bytes here; private_b64 passes the
        // secret bytes through it too.
        wireguard::PublicKey k{b};
        return k.toBase64();
    }
};

struct PeerDoc {
    std::string public_key;
    std::optional<std::string> endpoint;
    std::vector<std::string> allowed_ips;
    std::optional<int> keepalive;
};

// Optional values that are not set are left out of the document, not written as null. The port is
// written even when it is 0, and no peers gives an empty array.
inline std::string config_json(const Keys& keys, int listen_port, const std::vector<PeerDoc>& peers,
                               std::optional<int> mtu = std::nullopt,
                               std::optional<uint32_t> bind_index = std::nullopt) {
    nlohmann::json doc;
    doc["private_key"] = keys.private_b64();
    doc["listen_port"] = listen_port;
    if (mtu) doc["mtu"] = *mtu;
    if (bind_index) doc["bind_interface_index"] = *bind_index;
    doc["peers"] = nlohmann::json::array();
    for (const PeerDoc& p : peers) {
        nlohmann::json j;
        j["public_key"] = p.public_key;
        if (p.endpoint) j["endpoint"] = *p.endpoint;
        j["allowed_ips"] = p.allowed_ips;
        if (p.keepalive) j["persistent_keepalive"] = *p.keepalive;
        doc["peers"].push_back(j);
    }
    return doc.dump();
}

// A datagram socket pair: the engine gets one end as its "TUN" descriptor, the test keeps the other.
struct FakeTun {
    // The destructor closes each end that is not -1. A test that closes an end itself must set it
    // to -1, or the destructor would close that number again, by then perhaps another descriptor.
    int engine_end = -1;
    int test_end = -1;
    FakeTun() {
        int fds[2];
        // SOCK_SEQPACKET keeps message boundaries, so one send is one frame, and it is connected,
        // so closing one end reads as end of file on the other.
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0) {
            engine_end = fds[0];
            test_end = fds[1];
        }
    }
    ~FakeTun() {
        if (engine_end >= 0) ::close(engine_end);
        if (test_end >= 0) ::close(test_end);
    }
    FakeTun(const FakeTun&) = delete;
    FakeTun& operator=(const FakeTun&) = delete;

    void send_frame(const std::vector<uint8_t>& frame) const {
        // ASSERT_EQ returns from this function only; the calling test runs on after a failed send.
        ASSERT_EQ(::send(test_end, frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
    }
    // The next frame the engine wrote, or nothing within the limit.
    std::optional<std::vector<uint8_t>> receive_frame(
        std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        pollfd p{test_end, POLLIN, 0};
        // A timeout (0) and an error (-1) both give nothing. A closed other end makes poll return
        // 1 and recv return 0, so the caller then gets an empty frame, not nullopt.
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
        std::vector<uint8_t> buf(65536);
        const ssize_t n = ::recv(test_end, buf.data(), buf.size(), 0);
        if (n < 0) return std::nullopt;
        buf.resize(static_cast<size_t>(n));
        return buf;
    }
};

// Adds the data as big-endian 16-bit words, an odd last byte counting as the high half, then folds
// the carries back in (0x1C591 becomes 0xC592) and inverts the result.
inline uint16_t ip_checksum(const uint8_t* data, size_t len) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>((data[i] << 8) | data[i + 1]);
    if (len & 1) sum += static_cast<uint32_t>(data[len - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// An IPv4 UDP packet from `src` to `dst` (dotted text) with `payload_size` bytes of payload.
inline std::vector<uint8_t> ipv4_udp_packet(const char* src, const char* dst, size_t payload_size,
                                            uint8_t fill = 0xAB) {
    // 20 bytes of IPv4 header and 8 of UDP header come before the payload. The length fields have
    // 16 bits, so the payload may be at most 65507 bytes.
    std::vector<uint8_t> p(28 + payload_size, fill);
    const uint16_t total = static_cast<uint16_t>(p.size());
    // Version 4 and a header of five 32-bit words, the 20 bytes that the checksum covers.
    p[0] = 0x45;
    p[1] = 0;
    p[2] = static_cast<uint8_t>(total >> 8);
    p[3] = static_cast<uint8_t>(total);
    p[4] = p[5] = 0;
    p[6] = 0x40;
    p[7] = 0;
    p[8] = 64;
    p[9] = 17;
    p[10] = p[11] = 0;
    inet_pton(AF_INET, src, &p[12]);
    inet_pton(AF_INET, dst, &p[16]);
    const uint16_t c = ip_checksum(p.data(), 20);
    p[10] = static_cast<uint8_t>(c >> 8);
    p[11] = static_cast<uint8_t>(c);
    const uint16_t udp_len = static_cast<uint16_t>(8 + payload_size);
    p[20] = 0x30;
    p[21] = 0x39;
    p[22] = 0x30;
    p[23] = 0x3A;
    p[24] = static_cast<uint8_t>(udp_len >> 8);
    p[25] = static_cast<uint8_t>(udp_len);
    p[26] = p[27] = 0;  // no UDP checksum
    return p;
}

// A frame as the TUN device carries it: struct tun_pi (flags, ethertype) before the packet.
inline std::vector<uint8_t> tun_frame(const std::vector<uint8_t>& packet, uint16_t ethertype = 0x0800) {
    // The ethertype is in network byte order: 0x0800 becomes 8, 0. It is not derived from the
    // packet, so a test can make the two disagree.
    std::vector<uint8_t> f = {0, 0, static_cast<uint8_t>(ethertype >> 8), static_cast<uint8_t>(ethertype)};
    f.insert(f.end(), packet.begin(), packet.end());
    return f;
}

// Gives nothing when the engine returns no statistics. The parsed document holds its own copies,
// so the text can be freed before returning.
inline std::optional<nlohmann::json> stats_of(tulvo_handle h) {
    char* s = tulvo_stats_json(h);
    if (s == nullptr) return std::nullopt;
    auto j = nlohmann::json::parse(s);
    tulvo_string_free(s);
    return j;
}

using testsupport::eventually;

}  // namespace tulvo::engine::testing

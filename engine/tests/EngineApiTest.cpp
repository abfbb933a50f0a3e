// The C interface: texts and return codes of every entry point, and two engines carrying packets between
// socket-pair "TUN" devices over loopback UDP.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "engine_test_support.hpp"

namespace tulvo::engine::testing {
namespace {

using namespace std::chrono_literals;

// Copies the text out and hands the original back to tulvo_string_free, so a string the engine
// returned is released even when the check on its text then fails. A null pointer reads as
// "(null)", which keeps a missing message printable in a test failure.
std::string take(char* s) {
    std::string out = s ? s : "(null)";
    tulvo_string_free(s);
    return out;
}

class EngineApi : public ::testing::Test {
  protected:
    // A reference to the one shared capture, not a fresh object; SetUp installs it again before
    // each test.
    LogCapture& log = LogCapture::instance();
    void SetUp() override { log.install(4); }
};

TEST_F(EngineApi, StartFailures) {
    FakeTun tun;
    Keys keys;
    const std::string good = config_json(keys, 0, {});
    // A port another socket holds makes the first bind fail after its retries.
    const int holder = ::socket(AF_INET6, SOCK_DGRAM, 0);
    // Zero-filled, so the address is the wildcard and the port is 0: the kernel picks a free port,
    // and getsockname reads back which one it chose.
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    socklen_t len = sizeof any;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&any), &len);
    const int taken = ntohs(any.sin6_port);

    struct Case {
        const char* name;
        const char* config;
        int fd;
        std::string error;  // exact, or a prefix ending with '*'
    };
    const std::string bad_utf8 = "{\"private_key\":\"\xff\"}";
    // Named strings rather than temporaries, because each Case keeps only the c_str() pointer and
    // reads it later in the loop.
    const std::string taken_config = config_json(keys, taken, {});
    // The pairing of bad config and bad descriptor fixes the order of checks: "{}" with -1 must
    // complain about the key, so the config is read before the descriptor is looked at. The 987
    // case relies on no descriptor with that number being open.
    const Case cases[] = {
        {"null config", nullptr, tun.engine_end, "config_json is NULL"},
        {"not UTF-8", bad_utf8.c_str(), tun.engine_end, "config_json is not valid UTF-8"},
        {"reader text", "{\"private_key\":\"x\"}", tun.engine_end,
         "private_key: expected 44 base64 characters (a 32-byte key)"},
        {"reader before descriptor", "{}", -1, "private_key: missing"},
        {"negative descriptor", good.c_str(), -1, "tun_fd -1 is not a file descriptor"},
        {"closed descriptor", good.c_str(), 987,
         "tun_fd 987 cannot be used: Bad file descriptor (os error 9)"},
        {"port in use", taken_config.c_str(), tun.engine_end, "failed to start the WireGuard device: *"},
    };
    for (const Case& c : cases) {
        // A non-null junk value, so a failure path that forgot to fill the slot would not pass as
        // an empty result.
        char* error = reinterpret_cast<char*>(1);
        tulvo_handle h = tulvo_start(c.config, c.fd, &error);
        EXPECT_EQ(h, nullptr) << c.name;
        const std::string text = take(error);
        // For a prefix case the '*' is cut off both comparisons, and the cause is checked apart:
        // 98 is Linux's "address already in use".
        if (c.error.back() == '*') {
            EXPECT_EQ(text.substr(0, c.error.size() - 1), c.error.substr(0, c.error.size() - 1)) << c.name;
            EXPECT_NE(text.find("os error 98"), std::string::npos) << text;
        } else {
            EXPECT_EQ(text, c.error) << c.name;
        }
        EXPECT_GE(log.count("tulvo_engine::ffi: tulvo_start failed: " + text), 1u) << c.name;
    }
    EXPECT_EQ(tulvo_start(nullptr, 0, nullptr), nullptr);  // no error slot: still refused, still logged
    // The caller's descriptor stays open after a failed start.
    EXPECT_EQ(::fcntl(tun.engine_end, F_GETFD) >= 0, true);
    ::close(holder);
}

TEST_F(EngineApi, HandlesTextsAndCodes) {
    FakeTun tun;
    Keys keys;
    char* error = nullptr;
    tulvo_handle first = tulvo_start(config_json(keys, 0, {}).c_str(), tun.engine_end, &error);
    // The streamed part is evaluated only when the assertion fails, so take() runs, and frees the
    // text, on that path alone.
    ASSERT_NE(first, nullptr) << take(error);
    EXPECT_EQ(error, nullptr);
    // Handles are plain numbers, not addresses: 4096 here and 4096 + 16 = 4112 for the second
    // engine. The value 4100 used further down lies between them and so belongs to neither.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first), 4096u);
    EXPECT_GE(log.count("tulvo_engine::utun: tun_fd " + std::to_string(tun.engine_end) +
                        " is not a utun control socket"),
              1u);
    EXPECT_GE(log.count("tulvo_engine::engine: WireGuard device started peers=0 mtu=1420"), 1u);

    FakeTun tun2;
    tulvo_handle second = tulvo_start(config_json(Keys(), 0, {}).c_str(), tun2.engine_end, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(second), 4112u);

    // Reconfigure: lookup first, then the text, then the reader.
    struct Case {
        tulvo_handle handle;
        const char* config;
        int32_t rc;
        std::string text;
    };
    // 0xC3 opens a two-byte UTF-8 sequence, but '(' is not a continuation byte, so the text is
    // malformed.
    const std::string bad_utf8 = "{\xc3(}";
    // The key is a real one, so the reader gets past it and the refusal can only be about the mtu.
    const std::string mtu9000 = "{\"private_key\":\"" + keys.private_b64() + "\",\"mtu\":9000}";
    const Case cases[] = {
        {nullptr, nullptr, -1, "engine handle is NULL or has been stopped"},
        {reinterpret_cast<tulvo_handle>(uintptr_t{4100}), "{}", -1,
         "engine handle is NULL or has been stopped"},
        {first, nullptr, -1, "config_json is NULL"},
        {first, bad_utf8.c_str(), -1, "config_json is not valid UTF-8"},
        {first, mtu9000.c_str(), -1, "mtu: 9000 is outside the supported range 68..=4064"},
    };
    for (const Case& c : cases) {
        char* out = reinterpret_cast<char*>(1);
        EXPECT_EQ(tulvo_reconfigure(c.handle, c.config, &out), c.rc);
        const std::string text = take(out);
        EXPECT_EQ(text, c.text);
        EXPECT_GE(log.count("tulvo_engine::ffi: " + c.text), 1u);
        // The same call without an error slot must give the same code and must not write through
        // the null pointer.
        EXPECT_EQ(tulvo_reconfigure(c.handle, c.config, nullptr), c.rc);
    }
    // Starts as junk to prove that success also writes the slot: it has to come back as null.
    char* out = reinterpret_cast<char*>(1);
    EXPECT_EQ(tulvo_reconfigure(first, config_json(keys, 0, {}, 1280).c_str(), &out), 0);
    EXPECT_EQ(out, nullptr);

    // Suspending twice is allowed, and the second call reports success as well.
    EXPECT_EQ(tulvo_suspend(first), 0);
    EXPECT_EQ(tulvo_suspend(first), 0);
    EXPECT_EQ(stats_of(first)->at("transport_up"), false);
    EXPECT_EQ(tulvo_rebind(first), 0);  // suspended: nothing to do
    EXPECT_EQ(tulvo_resume(first), 0);
    EXPECT_EQ(stats_of(first)->at("transport_up"), true);
    EXPECT_EQ(tulvo_resume(first), 0);  // not suspended, transport up
    EXPECT_EQ(tulvo_rebind(first), 0);
    EXPECT_TRUE(log.wait_for("tulvo_engine::engine: UDP sockets rebound"));

    // Stopping a stopped or null handle must be harmless. The second engine is kept running until
    // the end, so the count of exactly one "device stopped" line below shows that the repeated
    // stop did nothing.
    tulvo_stop(first);
    tulvo_stop(first);
    tulvo_stop(nullptr);
    for (int32_t (*fn)(tulvo_handle) : {&tulvo_rebind, &tulvo_suspend, &tulvo_resume})
        EXPECT_EQ(fn(first), -1);
    EXPECT_EQ(tulvo_stats_json(first), nullptr);
    EXPECT_EQ(tulvo_stats_json(nullptr), nullptr);
    EXPECT_EQ(log.count("tulvo_engine::engine: WireGuard device stopped"), 1u);

    const char* v = tulvo_version();
    // Both calls return the same pointer, and it is never passed to tulvo_string_free.
    EXPECT_EQ(v, tulvo_version());
    EXPECT_EQ(std::string(v).rfind("tulvo-engine 0.1.0 (", 0), 0u) << v;
    EXPECT_EQ(std::string(v).back(), ')');
    tulvo_stop(second);
}

TEST_F(EngineApi, EntryPointOnAnEngineThreadIsRefused) {
    FakeTun tun;
    char* error = nullptr;
    tulvo_handle h = tulvo_start(config_json(Keys(), 0, {}).c_str(), tun.engine_end, &error);
    ASSERT_NE(h, nullptr) << take(error);
    // Starts at 7, a value the test does not expect from any call, so the final -1 proves that the
    // hook really ran.
    std::atomic<int> nested_rc{7};
    // Cleared by the first matching line, so the nested call is made once even if the line is
    // logged again.
    std::atomic<bool> armed{true};
    log.set_hook([&](int32_t, const std::string& line) {
        // "UDP sockets rebound" is logged on a runtime thread while tulvo_rebind waits.
        if (line.find("UDP sockets rebound") != std::string::npos && armed.exchange(false)) {
            nested_rc = tulvo_suspend(h);
        }
    });
    EXPECT_EQ(tulvo_rebind(h), 0);
    // The hook captures locals by reference, so it is removed before they go out of scope and
    // before the later calls log anything more.
    log.set_hook(nullptr);
    EXPECT_EQ(nested_rc.load(), -1);
    EXPECT_GE(log.count("tulvo_engine::ffi: internal error (panic) in the engine"), 1u);
    EXPECT_GE(log.count("tulvo_engine: panic: an entry point may not block on an engine runtime thread at "),
              1u);
    EXPECT_EQ(stats_of(h)->at("transport_up"), true);  // the engine stays usable
    tulvo_stop(h);
}

}  // namespace
}  // namespace tulvo::engine::testing

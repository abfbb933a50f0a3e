// The engine's operations and supervisor on virtual time: a device over a scripted UDP factory and a silent
// packet I/O, driven on the test's own io_context.
#include <gtest/gtest.h>
#include <pthread.h>

#include <asio/io_context.hpp>
#include <deque>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>

#include "engine/async_util.hpp"
#include "engine/engine.hpp"
#include "health/supervisor.hpp"
#include "logger/log.hpp"
#include "logger/panic.hpp"
#include "logger/wg_bridge.hpp"
#include "udp/udp_transport.hpp"

namespace tulvo::engine {
namespace {

using namespace std::chrono_literals;

// Binds through the real transport, or fails on demand as a refused bind would (a new generation, down).
class ScriptedUdp final : public wireguard::UdpTransportFactory {
  public:
    ScriptedUdp(std::shared_ptr<UdpTransport> real, std::shared_ptr<EngineStatus> status,
                std::shared_ptr<async::Clock> clock)
        : real_(std::move(real)), status_(std::move(status)), clock_(std::move(clock)) {}

    bool fail = false;
    // Holds the virtual time of each bind, failed ones included, because the time is noted before
    // the outcome is chosen.
    std::vector<async::Clock::time_point> attempts;

    asio::awaitable<wireguard::UdpBindResult> bind(uint16_t port) override {
        attempts.push_back(clock_->now());
        if (fail) {
            // The status is moved on before the error is returned, so whoever handles the failure
            // already sees the new generation.
            status_->advance_generation(2);
            wireguard::UdpBindResult r;
            r.error = std::make_error_code(std::errc::address_in_use);
            co_return r;
        }
        co_return co_await real_->bind(port);
    }

  private:
    std::shared_ptr<UdpTransport> real_;
    std::shared_ptr<EngineStatus> status_;
    std::shared_ptr<async::Clock> clock_;
};

class SilentPackets final : public wireguard::PacketIo {
  public:
    asio::awaitable<wireguard::PacketBuffer> readPacket(wireguard::BufferPool&) override {
        // Nothing notifies never_, so the reader stays suspended until its task is cancelled; the
        // loop also means no packet ever has to be returned.
        for (;;) co_await never_.wait();
    }
    asio::awaitable<void> writePacket(wireguard::PacketBuffer) override { co_return; }

  private:
    async::Notify never_;
};

// Outbound packets the test queues and inbound ones it reads back; the next read can be made to throw.
class QueuedPackets final : public wireguard::PacketIo {
  public:
    asio::awaitable<wireguard::PacketBuffer> readPacket(wireguard::BufferPool& pool) override {
        for (;;) {
            // The fault is checked ahead of the queue, so it is thrown even when packets are
            // waiting, and those stay queued. The exchange clears it, so it is thrown once and a
            // reader started afterwards works normally.
            if (fault_) std::rethrow_exception(std::exchange(fault_, nullptr));
            if (!outbound_.empty()) break;
            // A wake-up only means that something may have changed, so the loop checks the fault
            // and the queue again.
            co_await ready_.wait();
        }
        std::vector<uint8_t> bytes = std::move(outbound_.front());
        outbound_.pop_front();
        wireguard::PacketBuffer b = pool.take();
        std::copy(bytes.begin(), bytes.end(), b.data());
        b.resize(bytes.size());
        co_return b;
    }
    asio::awaitable<void> writePacket(wireguard::PacketBuffer packet) override {
        delivered.emplace_back(packet.data(), packet.data() + packet.size());
        co_return;
    }
    void send(std::vector<uint8_t> packet) {
        // Queued before the notify, so the woken reader finds the packet there.
        outbound_.push_back(std::move(packet));
        ready_.notify();
    }
    void fail_next_read(std::exception_ptr fault) {
        fault_ = std::move(fault);
        ready_.notify();
    }
    // Packets no reader has picked up yet; a value above zero after settling shows that the read
    // task is gone.
    size_t waiting() const { return outbound_.size(); }

    std::vector<std::vector<uint8_t>> delivered;

  private:
    std::deque<std::vector<uint8_t>> outbound_;
    async::Notify ready_;
    std::exception_ptr fault_;
};

// An IPv4 packet (protocol 253) of 20 + `payload` bytes.
std::vector<uint8_t> ipv4_packet(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst, size_t payload) {
    // Header and payload start as filler, and only the fields set below are given values. The
    // total length is big-endian: a payload of 100 gives 120 bytes, stored as 0x00 0x78. The first
    // byte, 0x45, means version 4 with a header of five 32-bit words, and the addresses go at
    // offsets 12 and 16.
    std::vector<uint8_t> p(20 + payload, 0xAB);
    p[0] = 0x45;
    p[1] = 0;
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[8] = 64;
    p[9] = 253;
    std::copy(src.begin(), src.end(), p.begin() + 12);
    std::copy(dst.begin(), dst.end(), p.begin() + 16);
    return p;
}

// Names the calling thread as an engine runtime thread for the scope (the test's io_context runs the device's
// tasks on it), then gives the old name back.
class AsEngineThread {
  public:
    AsEngineThread() {
        pthread_getname_np(pthread_self(), old_, sizeof old_);
        pthread_setname_np(pthread_self(), std::string(kEngineThreadName).c_str());
    }
    ~AsEngineThread() { pthread_setname_np(pthread_self(), old_); }
    AsEngineThread(const AsEngineThread&) = delete;
    AsEngineThread& operator=(const AsEngineThread&) = delete;

  private:
    // Linux limits a thread name to 16 bytes, the terminating zero included.
    char old_[16] = {};
};

// Collects log lines under a mutex, because the panic test logs from a second thread while the
// fixture's own thread reads.
struct Captured {
    std::mutex lock;
    std::vector<std::pair<int32_t, std::string>> lines;
    // Static, since the log sink takes a plain function pointer; the object arrives through the
    // context argument given to set_log_sink.
    static void callback(void* c, int32_t level, const char* line) {
        auto* self = static_cast<Captured*>(c);
        std::lock_guard guard(self->lock);
        self->lines.emplace_back(level, line);
    }
    size_t count(const std::string& text) {
        std::lock_guard guard(lock);
        size_t n = 0;
        // Counts lines that contain the text, not occurrences within a line.
        for (auto& l : lines) n += l.second.find(text) != std::string::npos;
        return n;
    }
    std::vector<std::string> matching(const std::string& text) {
        std::lock_guard guard(lock);
        std::vector<std::string> out;
        for (auto& l : lines) {
            if (l.second.find(text) != std::string::npos) out.push_back(l.second);
        }
        return out;
    }
};

Key32 key_of(uint8_t seed) {
    Key32 k;
    // Repeatable bytes that differ from seed to seed, wrapping at 256: seed 1 gives 31, 32, up to
    // 62, and seed 9 starts at 279 - 256 = 23.
    for (size_t i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(seed * 31 + i);
    return k;
}

PeerSettings peer(uint8_t seed, bool endpoint = true) {
    PeerSettings p;
    p.public_key = key_of(seed);
    if (endpoint) {
        p.endpoint = wireguard::SocketAddress::v4({127, 0, 0, 1}, static_cast<uint16_t>(40000 + seed));
    }
    p.allowed_ips = {wireguard::IpNetwork::v4({10, seed, 0, 0}, 16)};
    return p;
}

// Fields not set here keep their defaults, so two calls with the same arguments describe the same
// configuration.
EngineSettings settings(std::vector<PeerSettings> peers, uint8_t key_seed = 1) {
    EngineSettings s;
    s.private_key = SecretKey(key_of(key_seed));
    s.peers = std::move(peers);
    return s;
}

// Device, supervisor and operations run as coroutines on one io_context that the test thread polls
// by hand. Timers follow the manual clock, so a test decides when time passes and can expect exact
// retry times.
class EngineCore : public ::testing::Test {
  protected:
    asio::io_context io;
    std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
    Captured captured;
    std::shared_ptr<EngineShared> shared;
    std::shared_ptr<ScriptedUdp> udp;
    async::Task<void> supervisor;
    std::shared_ptr<wireguard::Device> peer_device;  // a second device, when a test needs a real peer

    void SetUp() override {
        clock->setSettle([this] {
            // An io_context that has run out of work is stopped, and later polls would return at
            // once without running anything; restart clears that state.
            io.restart();
            io.poll();
        });
        set_log_clock([this] { return clock->now().time_since_epoch(); });
        // The table that folds repeated lines outlives a single test, so without this a line
        // logged by an earlier test could be missing from the capture.
        reset_repeat_table_for_testing();
        set_log_sink(&Captured::callback, &captured, 4);
    }

    // The order matters. The supervisor and handshake tasks are cancelled and allowed to unwind
    // first, so none of them rebinds or sends while the device stops. The devices then stop while
    // the io_context can still run their coroutines. The log sink and clock come off last, because
    // they point into this fixture.
    void TearDown() override {
        if (supervisor.valid()) supervisor.abort();
        // Falls back to an empty list when a test never called start and shared is still null.
        for (auto& t : shared ? shared->state.handshake_tasks : std::vector<async::Task<void>>{}) t.abort();
        clock->settle();
        if (shared && shared->device) run(shared->device->stop());
        if (peer_device) run(peer_device->stop());
        peer_device.reset();
        shared.reset();
        clock->settle();
        set_log_sink(nullptr, nullptr, -1);
        set_log_clock(nullptr);
    }

    // Drives one operation to its end by settling, without advancing the clock. An operation that
    // waits for a timer would not finish and fails the check after 1000 rounds instead of hanging
    // the test.
    template <typename T>
    T run(asio::awaitable<T> op) {
        auto task = async::spawn(io.get_executor(), std::move(op));
        for (int i = 0; i < 1000 && !task.finished(); ++i) clock->settle();
        EXPECT_TRUE(task.finished());
        return task.result();
    }
    void run(asio::awaitable<void> op) {
        auto task = async::spawn(io.get_executor(), std::move(op));
        for (int i = 0; i < 1000 && !task.finished(); ++i) clock->settle();
        EXPECT_TRUE(task.finished());
        task.result();
    }

    // Builds the engine's shared state by hand around the scripted factory. The real transport and
    // the factory get the same status object, so successful and simulated failed binds show up in
    // one place. The supervisor is not started, which lets tests check an operation on its own.
    void start(EngineSettings config,
               std::shared_ptr<wireguard::PacketIo> packets = std::make_shared<SilentPackets>()) {
        shared = std::make_shared<EngineShared>();
        shared->executor = io.get_executor();
        shared->clock = clock;
        shared->status = std::make_shared<EngineStatus>(config.bind_interface_index);
        udp = std::make_shared<ScriptedUdp>(
            std::make_shared<UdpTransport>(io.get_executor(), shared->status, clock), shared->status, clock);
        shared->device = wireguard::Device::create(
            io.get_executor(), wireguard::SecretKey(std::span<const uint8_t, 32>(config.private_key.bytes())),
            config.listen_port, udp, std::move(packets), wireguard_log_sink(),
            make_device_options(clock, config.mtu));
        for (const PeerSettings& p : config.peers) shared->device->addPeer(make_device_peer(p));
        // A failed ASSERT leaves only this function; the calling test carries on.
        ASSERT_TRUE(run(shared->device->start()).ok());
        // Moved in last, because the lines above still read the key, port, mtu and peers from it.
        shared->state.config = std::move(config);
    }

    void start_supervisor() { supervisor = spawn_engine_task(io.get_executor(), run_supervisor(shared)); }

    // For what travels over real loopback sockets: runs the io_context until `done` holds (false after 20 s).
    bool settle_until(const std::function<bool()>& done) {
        // Measured on the real clock: loopback datagrams arrive in real time, while the virtual
        // clock stays where the test left it.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            clock->settle();
            if (done()) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    std::vector<long> attempt_offsets_ms(async::Clock::time_point from) {
        std::vector<long> out;
        for (auto t : udp->attempts) {
            const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - from).count();
            // Attempts in the same millisecond count as one, so several binds within one retry do
            // not matter: times 0, 0 and 250 give {0, 250}.
            if (out.empty() || out.back() != ms) out.push_back(ms);
        }
        return out;
    }
};

TEST_F(EngineCore, SupervisorRetriesWithBackoffAndLogsOncePerOutage) {
    start(settings({peer(2)}));
    start_supervisor();
    clock->settle();
    // Drops the bind made by start(), leaving only the retries to be measured.
    udp->attempts.clear();
    udp->fail = true;
    const auto t0 = clock->now();
    // The state is changed before the notify, so the supervisor finds the transport down when it
    // wakes and does not go back to sleep.
    shared->status->mark_transport_down();
    shared->status->transport_retry.notify();
    clock->settle();
    // The waits double from 250 ms: 250, 500, 1000, 2000 and 4000 add up to 7750. The next would
    // be 8000 but is held at 5000, which puts the seventh attempt at 7750 + 5000 = 12750.
    clock->advance(7750ms);  // 0, 250, 750, 1750, 3750, 7750
    EXPECT_EQ(attempt_offsets_ms(t0), (std::vector<long>{0, 250, 750, 1750, 3750, 7750}));
    // Six failed attempts produce a single report, and the restored line must not appear while the
    // outage lasts.
    EXPECT_EQ(captured.count("no UDP transport (listen port 0): "), 1u);
    EXPECT_EQ(captured.count("retrying until it works"), 1u);
    EXPECT_EQ(captured.count("UDP transport restored"), 0u);

    udp->fail = false;
    clock->advance(5000ms);  // the next retry comes 5 s later and works
    EXPECT_EQ(attempt_offsets_ms(t0).back(), 12750);
    EXPECT_EQ(captured.count("tulvo_engine::engine: UDP transport restored"), 1u);
    EXPECT_TRUE(shared->status->transport_up());
    const size_t attempts = udp->attempts.size();
    clock->advance(9900ms);
    EXPECT_EQ(udp->attempts.size(), attempts);  // healthy: passes every 10 s touch nothing
    clock->advance(200ms);
    EXPECT_EQ(udp->attempts.size(), attempts);
}

TEST_F(EngineCore, SupervisorLeavesASuspendedOrPeerlessEngineAlone) {
    start(settings({peer(2)}));
    start_supervisor();
    ASSERT_EQ(run(suspend_operation(shared)).kind, OperationOutcome::Kind::done);
    udp->attempts.clear();
    // Wakes the supervisor on purpose: even when asked to retry, it must not open sockets for a
    // suspended engine.
    shared->status->transport_retry.notify();
    clock->advance(30s);
    EXPECT_TRUE(udp->attempts.empty());
    // Resumed, with the transport then lost: restored at once when woken.
    ASSERT_EQ(run(resume_operation(shared)).kind, OperationOutcome::Kind::done);
    EXPECT_TRUE(shared->status->transport_up());
    shared->status->mark_transport_down();
    shared->status->transport_retry.notify();
    // Settles without advancing the clock, so the restore has to come from the wake-up itself and
    // not from a periodic pass.
    clock->settle();
    EXPECT_EQ(captured.count("UDP transport restored"), 1u);
}

TEST_F(EngineCore, PanicsRebuildAfterAGrowingBackoff) {
    start(settings({peer(2)}));
    start_supervisor();
    clock->settle();
    udp->attempts.clear();
    // Reports a panic from a separate thread carrying the engine's thread name. The join makes
    // sure the report is complete before the test settles the supervisor.
    const auto panic_on_engine_thread = [] {
        std::thread t([] {
            pthread_setname_np(pthread_self(), "tulvo-engine");
            engine_panic_hook(std::make_exception_ptr(std::runtime_error("boom")),
                              std::source_location::current());
        });
        t.join();
    };
    // Three panics five seconds apart raise the wait from 250 ms to 500 ms and then 1 s. The 5 s
    // advance is longer than any of these waits, so each rebuild is done before the next panic.
    for (int i = 0; i < 3; ++i) {
        panic_on_engine_thread();
        clock->settle();
        clock->advance(5s);
    }
    // With the 5 s from the last round, this makes 30 s since the third panic, and after that
    // quiet spell the wait is back at 250 ms.
    clock->advance(25s);
    panic_on_engine_thread();
    clock->settle();
    clock->advance(1s);
    EXPECT_EQ(captured.matching("a task panicked; rebuilding the connection in "),
              (std::vector<std::string>{
                  "tulvo_engine::engine: a task panicked; rebuilding the connection in 250ms",
                  "tulvo_engine::engine: a task panicked; rebuilding the connection in 500ms",
                  "tulvo_engine::engine: a task panicked; rebuilding the connection in 1s",
                  "tulvo_engine::engine: a task panicked; rebuilding the connection in 250ms"}));
    EXPECT_EQ(captured.count("tulvo_engine: panic: boom at "), 4u);
    // The offsets are negative here, as the reference time is the end of the test; only the number
    // of distinct times counts.
    EXPECT_EQ(attempt_offsets_ms(clock->now()).size(), 4u);  // a rebuild after each panic
}

// An exception that ends one of the WireGuard device's own tasks is an engine panic: the supervisor rebuilds
// the connection, and the rebuild brings the task back.
TEST_F(EngineCore, AFailedDeviceTaskIsAPanicAndTheRebuildBringsItBack) {
    // Declared ahead of both devices, so their tasks run under the engine thread name from the
    // start, and the old name returns when the test ends.
    AsEngineThread engine_thread;
    const std::array<uint8_t, 4> tun_a{10, 1, 0, 1}, tun_b{10, 2, 0, 1};
    const wireguard::SecretKey key_a(std::span<const uint8_t, 32>(key_of(1))),
        key_b(std::span<const uint8_t, 32>(key_of(7)));

    auto packets_b = std::make_shared<QueuedPackets>();
    auto status_b = std::make_shared<EngineStatus>(0);
    // The far side is a bare device with its own status and no supervisor, so every rebuild seen
    // below belongs to the engine under test.
    peer_device = wireguard::Device::create(
        io.get_executor(), key_b, 0, std::make_shared<UdpTransport>(io.get_executor(), status_b, clock),
        packets_b, nullptr, make_device_options(clock, 1420));
    // No endpoint is given: this side learns where to answer from the first handshake that reaches
    // it.
    wireguard::PeerConfig a_seen_from_b;
    a_seen_from_b.publicKey = key_a.publicKey();
    a_seen_from_b.allowedIps = {wireguard::IpNetwork::v4(tun_a, 32)};
    peer_device->addPeer(a_seen_from_b);
    // Started before the other side is configured, because it listens on port 0 and listenPort()
    // is read just below to fill in the endpoint.
    ASSERT_TRUE(run(peer_device->start()).ok());

    PeerSettings b;
    b.public_key = key_b.publicKey().bytes;
    b.endpoint = wireguard::SocketAddress::v4({127, 0, 0, 1}, peer_device->listenPort());
    b.allowed_ips = {wireguard::IpNetwork::v4({10, 2, 0, 0}, 16)};
    auto packets_a = std::make_shared<QueuedPackets>();
    // Key seed 1 matches key_a, whose public half the far side was given; with another seed it
    // would not recognise the handshake.
    start(settings({b}, 1), packets_a);
    start_supervisor();

    packets_a->send(ipv4_packet(tun_a, tun_b, 100));
    // Proves that the tunnel works before anything is broken, so a later failure cannot be blamed
    // on the setup.
    ASSERT_TRUE(settle_until([&] { return packets_b->delivered.size() == 1; }));

    // The panic count is not reset between tests, so the check compares against the value taken
    // here.
    const uint64_t panics = engine_panic_count();
    udp->attempts.clear();
    packets_a->fail_next_read(std::make_exception_ptr(std::runtime_error("utun read exploded")));
    clock->settle();
    EXPECT_EQ(engine_panic_count(), panics + 1);
    EXPECT_EQ(captured.count("tulvo_engine: panic: utun read exploded at "), 1u);
    EXPECT_EQ(captured.count("tulvo_engine::engine: a task panicked; rebuilding the connection in 250ms"),
              1u);
    // Sent during the backoff. It has to stay in the queue and be delivered after the rebuild,
    // which shows that the reading task came back and not just the sockets.
    packets_a->send(ipv4_packet(tun_a, tun_b, 200));
    clock->settle();
    EXPECT_EQ(packets_a->waiting(), 1u);  // nothing reads outbound packets until the rebuild
    EXPECT_TRUE(udp->attempts.empty());

    // The full backoff and no more: the attempts were still empty just before, and exactly one
    // bind follows.
    clock->advance(250ms);
    EXPECT_EQ(udp->attempts.size(), 1u);
    EXPECT_EQ(captured.count("tulvo_engine::engine: UDP transport restored"), 1u);
    ASSERT_TRUE(settle_until([&] { return packets_b->delivered.size() == 2; }));
    // The sizes differ, 120 bytes for the first packet and 220 for this one, so a repeat of the
    // first could not pass.
    EXPECT_EQ(packets_b->delivered[1], ipv4_packet(tun_a, tun_b, 200));
    EXPECT_EQ(packets_a->waiting(), 0u);
}

TEST_F(EngineCore, ApplyCountsChangesAndGreetsOnlyWhatChanged) {
    start(settings({peer(2), peer(3)}));
    struct Case {
        const char* name;
        // A function, because apply_config takes its settings by value and a const table entry
        // cannot be moved from.
        std::function<EngineSettings()> next;
        std::string applied;  // the INFO line's fields
        size_t greeted;       // kick tasks started
    };
    // Each case starts from the configuration the previous one applied, so their order is part of
    // the test. A changed peer is greeted only where there is reason to contact it: a changed
    // keepalive counts as a change but starts no task.
    const Case cases[] = {
        {"same configuration",
         [] {
             return settings({peer(2), peer(3)});
         },
         "peers=2 changed=0 key_changed=false", 0},
        {"one peer added",
         [] {
             return settings({peer(2), peer(3), peer(4)});
         },
         "peers=3 changed=1 key_changed=false", 1},
        {"keepalive only",
         [] {
             auto s = settings({peer(2), peer(3), peer(4)});
             s.peers[0].persistent_keepalive = 25;
             return s;
         },
         "peers=3 changed=1 key_changed=false", 0},
        {"endpoint removed",
         [] {
             // Losing its endpoint changes peer 4, but leaves no address to send a greeting to.
             auto s = settings({peer(2), peer(3), peer(4, false)});
             s.peers[0].persistent_keepalive = 25;
             return s;
         },
         "peers=3 changed=1 key_changed=false", 0},
        {"endpoint back, one removed",
         [] {
             // Two changes, peer 3 gone and peer 4 with an endpoint again, but only peer 4 is
             // there to be greeted.
             auto s = settings({peer(2), peer(4)});
             s.peers[0].persistent_keepalive = 25;
             return s;
         },
         "peers=2 changed=2 key_changed=false", 1},
        {"new private key",
         [] {
             // Only peer 2 differs, as its keepalive of 25 is gone, hence changed=1. The new
             // private key invalidates the sessions with both peers, so both are greeted.
             return settings({peer(2), peer(4)}, 9);
         },
         "peers=2 changed=1 key_changed=true", 2},
    };
    for (const Case& c : cases) {
        // Leftover tasks would be counted for the next case. They are cancelled and given a chance
        // to unwind before the list is cleared.
        for (auto& t : shared->state.handshake_tasks) t.abort();
        clock->settle();
        shared->state.handshake_tasks.clear();
        reset_repeat_table_for_testing();  // identical lines would be folded
        // Captured lines pile up over the loop, so the check looks for one more than before.
        const size_t before = captured.count("configuration applied " + c.applied);
        OperationOutcome out = run(apply_config(shared, c.next()));
        EXPECT_EQ(out.kind, OperationOutcome::Kind::done) << c.name << ": " << out.text;
        EXPECT_EQ(captured.count("tulvo_engine::engine: configuration applied " + c.applied), before + 1)
            << c.name;
        EXPECT_EQ(shared->state.handshake_tasks.size(), c.greeted) << c.name;
    }
}

TEST_F(EngineCore, ApplyWhileSuspendedTakesTheConfigurationOnly) {
    start(settings({peer(2)}));
    ASSERT_EQ(run(suspend_operation(shared)).kind, OperationOutcome::Kind::done);
    udp->attempts.clear();
    auto next = settings({peer(2), peer(3)});
    // A new interface and an added peer would both call for work on a running engine; while
    // suspended they may only be stored.
    next.bind_interface_index = 1;
    EXPECT_EQ(run(apply_config(shared, std::move(next))).kind, OperationOutcome::Kind::done);
    EXPECT_EQ(shared->state.config.peers.size(), 2u);
    EXPECT_TRUE(udp->attempts.empty());
    EXPECT_TRUE(shared->state.handshake_tasks.empty());
    EXPECT_FALSE(shared->status->transport_up());
}

TEST_F(EngineCore, ResumeOutcomes) {
    start(settings({peer(2)}));
    // Not suspended: fine while up; with the transport down and peers, a note-like failure.
    EXPECT_EQ(run(resume_operation(shared)).kind, OperationOutcome::Kind::done);
    // No supervisor runs in this test, so the transport stays down until resume looks at it.
    shared->status->mark_transport_down();
    OperationOutcome out = run(resume_operation(shared));
    EXPECT_EQ(out.kind, OperationOutcome::Kind::failed);
    EXPECT_EQ(out.text, "no UDP socket yet; retrying in the background");
    EXPECT_EQ(out.text.size(), 45u);
    // Suspended, and the sockets cannot be opened: failed, no longer suspended, supervisor woken.
    ASSERT_EQ(run(suspend_operation(shared)).kind, OperationOutcome::Kind::done);
    udp->fail = true;
    out = run(resume_operation(shared));
    EXPECT_EQ(out.kind, OperationOutcome::Kind::failed);
    EXPECT_EQ(out.text.rfind("failed to resume: ", 0), 0u) << out.text;
    EXPECT_NE(out.text.find("; retrying in the background"), std::string::npos);
    EXPECT_FALSE(shared->state.suspended);
    // The wake-up is kept until someone takes it, so it can be checked here without a supervisor;
    // tryWait also uses it up.
    EXPECT_TRUE(shared->status->transport_retry.tryWait());
    EXPECT_EQ(captured.count("previous UDP port is gone ("), 1u);
}

// Whole seconds are written as "s", while a value such as 250 ms stays in milliseconds. The log
// lines checked above contain these texts.
TEST(Backoff, Texts) {
    EXPECT_EQ(backoff_text(250ms), "250ms");
    EXPECT_EQ(backoff_text(1000ms), "1s");
    EXPECT_EQ(backoff_text(5000ms), "5s");
}

}  // namespace
}  // namespace tulvo::engine

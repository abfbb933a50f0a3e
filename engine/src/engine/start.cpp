// The start sequence: configuration, runtime, TUN descriptor, WireGuard device, supervisor, first handshakes.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "engine/async_util.hpp"
#include "engine/instance.hpp"
#include "health/supervisor.hpp"
#include "logger/log.hpp"
#include "logger/wg_bridge.hpp"
#include "udp/udp_transport.hpp"
#include "utun/utun_io.hpp"

namespace tulvo::engine {

using namespace std::chrono_literals;

namespace {

// Exactly one outcome is meant: a device on success, or a null device with the reason in error.
struct DeviceStart {
    std::shared_ptr<wireguard::Device> device;
    std::string error;
};

// The TUN device's interface name, or "" when the descriptor is not a TUN device.
std::string tun_interface_name(int fd) {
    ifreq ifr{};
    if (::ioctl(fd, TUNGETIFF, &ifr) != 0) return {};
    return std::string(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
}

// Takes config and options by reference, which works only because start_engine waits for this task
// to end before it moves or drops either.
asio::awaitable<DeviceStart> start_device(asio::any_io_executor executor, int tun_fd,
                                          const EngineSettings& config, std::shared_ptr<EngineStatus> status,
                                          std::shared_ptr<async::Clock> clock, const EngineOptions& options) {
    DeviceStart out;
    const auto unusable = [&](int err) {
        return format_text("tun_fd {} cannot be used: {}", tun_fd, os_error_text(err));
    };
    // The engine works on its own duplicate, so the host may close tun_fd without pulling the
    // descriptor from under it. Close-on-exec keeps the duplicate out of programs the process may
    // launch.
    const int dup = ::fcntl(tun_fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) {
        out.error = unusable(errno);
        co_return out;
    }
    const int flags = ::fcntl(dup, F_GETFL);
    // Status flags belong to the open file that both descriptors share, so the host's tun_fd
    // becomes non-blocking as well.
    if (flags < 0 || ::fcntl(dup, F_SETFL, flags | O_NONBLOCK) < 0) {
        // The text is built before close, which could overwrite errno.
        out.error = unusable(errno);
        ::close(dup);
        co_return out;
    }
    // The name serves only for the log: a descriptor that is not a TUN device gets a warning and
    // the start goes on.
    const std::string name = tun_interface_name(dup);
    if (!name.empty()) {
        TULVO_LOG(LogLevel::info, kTargetUtun, format_text("packet I/O on {}", name));
    } else {
        TULVO_LOG(LogLevel::warn, kTargetUtun, format_text("tun_fd {} is not a utun control socket", tun_fd));
    }
    std::shared_ptr<UtunIo> packets;
    try {
        // Once this succeeds the packet object is in charge of the duplicate, so only the handler
        // for a failed construction closes it here.
        packets = std::make_shared<UtunIo>(executor, dup, status, clock);
    } catch (const std::system_error& e) {
        ::close(dup);
        out.error = unusable(e.code().value());
        co_return out;
    }

    std::shared_ptr<wireguard::UdpTransportFactory> udp =
        std::make_shared<UdpTransport>(executor, status, clock);
    // The wrapper receives the real factory and its result takes that place, so it must return a
    // usable factory.
    if (options.wrap_udp) udp = options.wrap_udp(std::move(udp));

    auto device = wireguard::Device::create(
        executor, wireguard::SecretKey(std::span<const uint8_t, 32>(config.private_key.bytes())),
        config.listen_port, std::move(udp), std::move(packets), wireguard_log_sink(),
        make_device_options(clock, config.mtu));
    // Peers are added before the device starts, so it comes up with the full configuration.
    for (const PeerSettings& peer : config.peers) device->addPeer(make_device_peer(peer));
    auto started = co_await with_timeout(*clock, 15s, device->start());
    // An empty result means that 15 s passed, while a result that is not ok is the device's own
    // error. Both paths stop the device before returning, since its start may have got partway.
    if (!started) {
        co_await device->stop();
        out.error = "timed out starting the WireGuard device";
        co_return out;
    }
    if (!started->ok()) {
        co_await device->stop();
        out.error = format_text("failed to start the WireGuard device: {}", started->error().text());
        co_return out;
    }
    out.device = std::move(device);
    co_return out;
}

}  // namespace

// Blocks the calling thread for at most the timeout. The outcome is written only for a completed
// task; after a timeout the task goes on running, and the caller must keep it so that it can be
// aborted later.
WaitEnd wait_for_operation(const async::Task<OperationOutcome>& task, std::chrono::nanoseconds timeout,
                           OperationOutcome& outcome) {
    // A runtime thread waiting here might be the very one the task needs in order to finish.
    if (on_engine_thread()) engine_panic("cannot block on an engine runtime thread");
    if (!task.waitFor(timeout)) return WaitEnd::timedOut;
    if (task.end() != async::TaskEnd::completed) return WaitEnd::panicked;
    outcome = task.result();
    return WaitEnd::completed;
}

// Checks run from cheap to costly: configuration text, descriptor number, runtime, then device.
// Each failure returns an error without an instance, and whatever was already running is shut down
// first.
StartResult start_engine(std::string_view config_text, int tun_fd, const EngineOptions& options) {
    StartResult result;
    ConfigReadResult parsed = parse_config_json(config_text);
    if (!parsed.settings) {
        result.error = std::move(parsed.error);
        return result;
    }
    EngineSettings& config = *parsed.settings;
    if (tun_fd < 0) {
        result.error = format_text("tun_fd {} is not a file descriptor", tun_fd);
        return result;
    }
    if (on_engine_thread()) engine_panic("cannot start an engine on an engine runtime thread");

    std::unique_ptr<async::Runtime> runtime;
    try {
        runtime = std::make_unique<async::Runtime>(2, std::string(kEngineThreadName));
    } catch (const std::system_error& e) {
        result.error = format_text("failed to start the engine runtime: {}", os_error_text(e.code().value()));
        return result;
    }
    auto clock = options.clock ? options.clock : async::systemClock();
    auto status = std::make_shared<EngineStatus>(config.bind_interface_index);

    // The device is set up on the runtime's threads while this thread waits. A task that did not
    // complete is reported with the general panic text, since it has no result to read.
    auto device_task = spawn_engine_task(
        runtime->executor(), start_device(runtime->executor(), tun_fd, config, status, clock, options));
    device_task.wait();
    if (device_task.end() != async::TaskEnd::completed) {
        runtime->shutdown(3s);
        result.error = std::string(kPanicText);
        return result;
    }
    DeviceStart started = device_task.result();
    if (!started.device) {
        runtime->shutdown(3s);
        result.error = std::move(started.error);
        return result;
    }
    TULVO_LOG(LogLevel::info, kTargetEngine, "WireGuard device started",
              {log_field("peers", config.peers.size()), log_field("mtu", config.mtu)});

    // Filled only after the device is running, because config is moved into the shared state here
    // and the device task read it by reference.
    auto shared = std::make_shared<EngineShared>();
    shared->executor = runtime->executor();
    shared->clock = clock;
    shared->device = std::move(started.device);
    shared->status = status;
    shared->state.config = std::move(config);

    auto instance = std::make_shared<EngineInstance>();
    {
        EngineRunning running;
        // Needs the executor, so it must come before the runtime is moved into the record on the
        // next line.
        running.supervisor = spawn_engine_task(runtime->executor(), run_supervisor(shared));
        running.runtime = std::move(runtime);
        running.shared = shared;
        running.operation_timeout = options.operation_timeout;
        instance->running.emplace(std::move(running));
    }
    // shutdown_device waits until it holds the last reference. With this one still alive, the
    // stop_engine call below would poll for its full 5 s and then merely suspend the device.
    shared.reset();

    std::string failure;
    {
        // stop_engine takes the same lock, so this scope has to end before the failure branch
        // calls it.
        std::lock_guard lock(instance->state);
        EngineRunning& running = *instance->running;
        auto task = spawn_engine_task(running.runtime->executor(), kick_operation(running.shared));
        OperationOutcome outcome;
        const WaitEnd end = wait_for_operation(task, running.operation_timeout, outcome);
        std::erase_if(running.background_operations, [](const auto& t) { return t.finished(); });
        if (end == WaitEnd::timedOut) {
            // Kept so that shutdown_device can abort the unfinished first operation.
            running.background_operations.push_back(task);
            failure = std::string(kTimeoutText);
        } else if (end == WaitEnd::panicked) {
            failure = std::string(kPanicText);
        }
    }
    if (!failure.empty()) {
        stop_engine(*instance);
        result.error = std::move(failure);
        return result;
    }
    result.instance = std::move(instance);
    return result;
}

}  // namespace tulvo::engine

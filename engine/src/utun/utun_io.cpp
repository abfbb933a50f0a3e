/*
 * Moves IP packets between the TUN descriptor and packet buffers, putting a 4-byte header before
 * each packet written and checking the header of each frame read. Both read methods go through
 * read_frame() and both write methods through write_frame(); the try variants return at once,
 * while the coroutines wait for readiness and retry. The read side keeps state between calls: a
 * would-block met by tryReadPacket() makes the next readPacket() wait first, and the count of
 * reads runs on across calls. Once the device is found gone, closed_ stops further reads and
 * readPacket() stays suspended.
 */
#include "utun/utun_io.hpp"

#include <arpa/inet.h>
#include <sys/uio.h>

#include <unistd.h>

#include <asio/defer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <utility>

#include "engine/text.hpp"
#include "logger/log.hpp"

namespace tulvo::engine {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t kEthertypeIpv4 = 0x0800;
constexpr uint16_t kEthertypeIpv6 = 0x86DD;
// Reads in a row before the read side lets other tasks of its thread run.
constexpr unsigned kReadBudget = 64;

// Built from single bytes, so the host's byte order does not matter: 0x86 and 0xDD give 0x86DD.
// The two flag bytes are not looked at.
uint16_t ethertype(const uint8_t header[4]) {
    return static_cast<uint16_t>((header[2] << 8) | header[3]);
}

}  // namespace

// Times are milliseconds since start_, and a time before start_ counts as 0. A failure at 5000 is
// logged and moves the next slot to 35000; one at 34999 is only counted, and one at 35000 is
// logged with suppressed = 1.
bool FailureLogLimiter::admit(async::Clock::time_point now, uint64_t& suppressed) {
    const auto since = now - start_;
    const uint64_t elapsed =
        since.count() < 0
            ? 0
            : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
    uint64_t next = next_log_ms_.load();
    // The exchange lets one of several threads that arrive together claim the slot; the others
    // fall through and are counted as held back.
    if (elapsed >= next && next_log_ms_.compare_exchange_strong(next, elapsed + 30000)) {
        suppressed = suppressed_.exchange(0);
        return true;
    }
    suppressed_.fetch_add(1);
    return false;
}

bool tun_header_for(const uint8_t* packet, size_t size, uint8_t header[4]) {
    // Must come before packet[0] is read: an empty packet has no version nibble.
    if (size == 0) return false;
    uint16_t type;
    switch (packet[0] >> 4) {
        case 4:
            type = kEthertypeIpv4;
            break;
        case 6:
            type = kEthertypeIpv6;
            break;
        default:
            return false;
    }
    header[0] = 0;
    header[1] = 0;
    header[2] = static_cast<uint8_t>(type >> 8);
    header[3] = static_cast<uint8_t>(type & 0xFF);
    return true;
}

bool well_formed_frame(const uint8_t header[4], const uint8_t* payload, size_t size) {
    // Covers both versions and comes before payload[0] is read; 20 bytes is the smallest IPv4
    // header.
    if (size < 20) return false;
    const unsigned version = payload[0] >> 4;
    return (version == 4 && ethertype(header) == kEthertypeIpv4) ||
           (version == 6 && ethertype(header) == kEthertypeIpv6);
}

// The limiters take their start time from clock_, not from the parameter, which has been moved
// from by then. This relies on clock_ being declared before them in the class.
UtunIo::UtunIo(asio::any_io_executor executor, int fd, std::shared_ptr<EngineStatus> status,
               std::shared_ptr<async::Clock> clock)
    : executor_(executor),
      fd_(fd),
      status_(std::move(status)),
      clock_(std::move(clock)),
      read_limiter_(clock_->now()),
      write_limiter_(clock_->now()) {
    // If either registration throws, the destructor does not run, so fd is still open for the
    // caller to close.
    readable_ = std::make_unique<async::DescriptorReadiness>(executor_, fd,
                                                             async::DescriptorReadiness::Direction::read);
    writable_ = std::make_unique<async::DescriptorReadiness>(executor_, fd,
                                                             async::DescriptorReadiness::Direction::write);
}

UtunIo::~UtunIo() {
    // Both watchers go before the close, because the system may give the descriptor number to
    // another file as soon as it is free.
    readable_.reset();
    writable_.reset();
    ::close(fd_);
}

asio::awaitable<void> UtunIo::report_utun_closed(const std::string& reason) {
    closed_ = true;
    status_->tun_closed.store(true);
    TULVO_LOG(LogLevel::error, kTargetUtun,
              format_text("utun closed ({}); the tunnel interface is gone", reason));
    // A return from here would let readPacket() carry on with a buffer it has already released, so
    // a wait that completes is simply started again.
    for (;;) co_await never_.wait();
}

UtunIo::Read UtunIo::read_frame(wireguard::PacketBuffer& buffer) {
    uint8_t header[4];
    // The scatter read puts the 4 header bytes aside and the IP packet at the start of the buffer,
    // with no copy afterwards: a read of 64 bytes leaves a 60-byte packet.
    iovec parts[2] = {{header, sizeof header}, {buffer.data(), buffer.capacity()}};
    const ssize_t n = ::readv(fd_, parts, 2);
    if (n < 0) return Read::failed;
    if (n == 0) {
        errno = 0;
        return Read::failed;
    }
    // The plain load spares the usual path an atomic exchange per packet. After a recovery the
    // limiter starts afresh, so the next failure is logged at once.
    if (read_failing_.load(std::memory_order_relaxed) && read_failing_.exchange(false)) {
        read_limiter_.reset();
        TULVO_LOG(LogLevel::info, kTargetUtun, "utun is readable again");
    }
    // A frame shorter than its header counts as 0 bytes, since the unsigned subtraction would
    // wrap.
    const size_t payload = n < 4 ? 0 : static_cast<size_t>(n) - 4;
    buffer.resize(payload);
    if (n >= 4 && well_formed_frame(header, buffer.data(), payload)) return Read::packet;
    TULVO_LOG(LogLevel::trace, kTargetUtun,
              format_text("dropping malformed frame from utun ({} bytes)", payload));
    return Read::malformed;
}

// Skips malformed frames until it finds a packet or a read fails. Failures other than would-block
// leave no mark: readPacket() reads again and meets them itself.
wireguard::PacketBuffer UtunIo::tryReadPacket(wireguard::BufferPool& pool) {
    if (closed_) return {};
    for (;;) {
        wireguard::PacketBuffer buffer = pool.take();
        const Read r = read_frame(buffer);
        if (r == Read::packet) return buffer;
        if (r == Read::failed) {
            // The next readPacket() waits for readiness before it reads: the device was empty at this
            // attempt, and readiness since then completes that wait at once.
            if (errno == EAGAIN || errno == EWOULDBLOCK) read_would_block_ = true;
            return {};
        }
    }
}

// The outer loop takes a fresh buffer, the inner one retries with the same buffer after a wait, so
// a break means that the buffer is replaced.
asio::awaitable<wireguard::PacketBuffer> UtunIo::readPacket(wireguard::BufferPool& pool) {
    for (;;) {
        if (closed_) {
            for (;;) co_await never_.wait();
        }
        wireguard::PacketBuffer buffer = pool.take();
        for (;;) {
            // Every 64th pass yields before it reads, so a steady stream of packets cannot hold
            // the thread.
            if (++reads_since_yield_ >= kReadBudget) {
                // Behind the handlers that are ready on this thread; another worker is not woken for it.
                reads_since_yield_ = 0;
                co_await asio::defer(executor_, asio::use_awaitable);
            }
            int err = EAGAIN;
            // The flag is used up here: this pass skips the read and goes straight to the wait
            // with EAGAIN.
            if (!std::exchange(read_would_block_, false)) {
                const Read r = read_frame(buffer);
                if (r == Read::packet) co_return buffer;
                if (r == Read::malformed) break;  // a fresh buffer
                err = errno;
            }
            if (err == 0) {
                // Given up first, because the suspended coroutine would hold the buffer for as
                // long as it waits.
                buffer.release();
                co_await report_utun_closed("end of file");
            }
            if (err == EAGAIN || err == EWOULDBLOCK) {
                // The wait lets other tasks run, so the budget starts again.
                reads_since_yield_ = 0;
                const std::error_code ec = co_await readable_->wait();
                // Only cancellation ends the loop; after any other wait error the next read shows
                // what is wrong.
                if (ec == asio::error::operation_aborted) throw std::system_error(ec);
                continue;
            }
            if (err == EINTR) break;  // a fresh buffer, at once
            // A deleted TUN device reads as EBADFD; ENXIO is the same condition on other kernels'
            // devices.
            if (err == EBADFD || err == ENXIO) {
                buffer.release();
                co_await report_utun_closed("device not configured");
            }
            read_failing_.store(true);
            uint64_t suppressed = 0;
            if (read_limiter_.admit(clock_->now(), suppressed)) {
                TULVO_LOG(
                    LogLevel::error, kTargetUtun,
                    format_text("utun read failed: {}; no outbound traffic ({} earlier failures not logged)",
                                os_error_text(err), suppressed));
            }
            // Keeps a lasting error from spinning: about ten attempts a second, of which the
            // limiter logs one in 30 seconds.
            co_await clock_->sleepFor(100ms);
        }
    }
}

UtunIo::Write UtunIo::write_frame(const wireguard::PacketBuffer& packet) {
    uint8_t header[4];
    // A packet with no known version counts as done, so callers do not retry it.
    if (!tun_header_for(packet.data(), packet.size(), header)) return Write::done;
    for (;;) {
        // Header and packet go out in one call because the device takes each write as one whole
        // frame.
        iovec parts[2] = {{header, sizeof header}, {packet.data(), packet.size()}};
        const ssize_t n = ::writev(fd_, parts, 2);
        if (n >= 0) return Write::done;
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) return Write::would_block;
        // A full queue drops the packet without a log line and without waiting.
        if (err == ENOBUFS) return Write::done;
        uint64_t suppressed = 0;
        if (write_limiter_.admit(clock_->now(), suppressed)) {
            TULVO_LOG(LogLevel::error, kTargetUtun,
                      format_text(
                          "utun write failed: {}; dropping inbound packets ({} earlier failures not logged)",
                          os_error_text(err), suppressed));
        }
        return Write::done;
    }
}

// True also covers a dropped packet. On false the packet is untouched and can be handed to
// writePacket().
bool UtunIo::tryWritePacket(wireguard::PacketBuffer& packet) {
    return write_frame(packet) == Write::done;
}

// Holds the packet by value, so it outlives the waits. Readiness is only a hint, hence the new
// attempt after each wait.
asio::awaitable<void> UtunIo::writePacket(wireguard::PacketBuffer packet) {
    while (write_frame(packet) == Write::would_block) {
        const std::error_code ec = co_await writable_->wait();
        if (ec == asio::error::operation_aborted) throw std::system_error(ec);
    }
}

}  // namespace tulvo::engine

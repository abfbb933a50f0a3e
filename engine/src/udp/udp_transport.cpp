#include "udp/udp_transport.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <utility>

#include "engine/text.hpp"
#include "logger/log.hpp"
#include "platform/async/readiness.hpp"

namespace tulvo::engine {
namespace {

using namespace std::chrono_literals;

constexpr int kSocketBufferBytes = 4 << 20;

std::error_code last_error() {
    return std::error_code(errno, std::system_category());
}

// One bound socket, shared by its sender and receiver; closed when both are gone.
class UdpSocket {
  public:
    // Throws std::system_error when the socket cannot be registered for readiness.
    UdpSocket(const asio::any_io_executor& executor, int fd)
        : fd_(fd),
          readable_(executor, fd, async::DescriptorReadiness::Direction::read),
          writable_(executor, fd, async::DescriptorReadiness::Direction::write) {}
    ~UdpSocket() { ::close(fd_); }
    int fd() const { return fd_; }
    // Readiness waits. The sending tasks and the receiving task may wait from different threads at the same
    // time; the run time watches the socket only while one of them waits, so datagrams that arrive while the
    // receiver is busy wake no worker thread.
    async::DescriptorReadiness& readable() { return readable_; }
    async::DescriptorReadiness& writable() { return writable_; }

  private:
    int fd_;
    async::DescriptorReadiness readable_, writable_;
};

class Sender final : public wireguard::UdpSender {
  public:
    explicit Sender(std::shared_ptr<UdpSocket> socket) : socket_(std::move(socket)) {}

    asio::awaitable<std::error_code> send(std::span<const uint8_t> datagram,
                                          const wireguard::SocketAddress& destination) override {
        for (;;) {
            const std::error_code ec = trySend(datagram, destination);
            if (ec != std::errc::operation_would_block) co_return ec;
            const std::error_code waited = co_await socket_->writable().wait();
            if (waited) co_return waited;
        }
    }

    std::error_code trySend(std::span<const uint8_t> datagram,
                            const wireguard::SocketAddress& destination) override {
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(destination.port());
        const auto bytes = destination.addressBytes();
        if (destination.isV4()) {
            to.sin6_addr.s6_addr[10] = 0xFF;
            to.sin6_addr.s6_addr[11] = 0xFF;
            std::memcpy(&to.sin6_addr.s6_addr[12], bytes.data(), 4);
        } else if (destination.isV6()) {
            std::memcpy(to.sin6_addr.s6_addr, bytes.data(), 16);
            to.sin6_flowinfo = htonl(destination.flowInfo());
            to.sin6_scope_id = destination.scopeId();
        } else {
            return std::make_error_code(std::errc::address_family_not_supported);
        }
        for (;;) {
            const ssize_t n = ::sendto(socket_->fd(), datagram.data(), datagram.size(), MSG_NOSIGNAL,
                                       reinterpret_cast<const sockaddr*>(&to), sizeof to);
            if (n >= 0) return {};
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return std::make_error_code(std::errc::operation_would_block);
            return last_error();
        }
    }

  private:
    std::shared_ptr<UdpSocket> socket_;
};

class Receiver final : public wireguard::UdpReceiver {
  public:
    Receiver(std::shared_ptr<UdpSocket> socket, uint64_t generation, std::shared_ptr<EngineStatus> status)
        : socket_(std::move(socket)), generation_(generation), status_(std::move(status)) {}

    asio::awaitable<std::error_code> receive(wireguard::PacketBuffer& buffer,
                                             wireguard::SocketAddress& source) override {
        for (;;) {
            int err = EAGAIN;
            if (!std::exchange(would_block_, false)) {
                if (receive_one(buffer, source)) co_return std::error_code{};
                err = errno;
            }
            if (err == EINTR) continue;
            if (err == EAGAIN || err == EWOULDBLOCK) {
                const std::error_code ec = co_await socket_->readable().wait();
                if (ec == asio::error::operation_aborted) co_return ec;
                if (ec) co_return failed(ec);
                continue;
            }
            co_return failed(std::error_code(err, std::system_category()));
        }
    }

    std::error_code tryReceive(wireguard::PacketBuffer& buffer, wireguard::SocketAddress& source) override {
        for (;;) {
            if (receive_one(buffer, source)) return {};
            if (errno == EINTR) continue;
            // The next receive() waits for readiness before it tries: the socket was empty at this attempt,
            // and readiness since then completes that wait at once.
            if (errno == EAGAIN || errno == EWOULDBLOCK) would_block_ = true;
            return std::make_error_code(std::errc::operation_would_block);
        }
    }

  private:
    // One recvfrom into `buffer`; false with errno set when it failed.
    bool receive_one(wireguard::PacketBuffer& buffer, wireguard::SocketAddress& source) {
        sockaddr_in6 from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(socket_->fd(), buffer.data(), buffer.capacity(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) return false;
        buffer.resize(static_cast<size_t>(n));
        source = source_of(from);
        return true;
    }

    static wireguard::SocketAddress source_of(const sockaddr_in6& from) {
        const uint8_t* a = from.sin6_addr.s6_addr;
        static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        if (std::memcmp(a, kMapped, 12) == 0) {
            return wireguard::SocketAddress::v4({a[12], a[13], a[14], a[15]}, ntohs(from.sin6_port));
        }
        std::array<uint8_t, 16> bytes;
        std::memcpy(bytes.data(), a, 16);
        return wireguard::SocketAddress::v6(bytes, ntohs(from.sin6_port), ntohl(from.sin6_flowinfo),
                                            from.sin6_scope_id);
    }

    // A failed receive marks this receiver's generation down (a stale receiver changes nothing) and asks the
    // supervisor to reopen the socket.
    std::error_code failed(std::error_code ec) {
        TULVO_LOG(LogLevel::warn, kTargetUdp,
                  format_text("UDP receive failed: {}; reopening the socket", os_error_text(ec.value())));
        uint64_t expected = generation_ * 2 + 1;
        if (status_->transport_state.compare_exchange_strong(expected, generation_ * 2)) {
            status_->transport_retry.notify();
        }
        return ec;
    }

    std::shared_ptr<UdpSocket> socket_;
    uint64_t generation_;
    std::shared_ptr<EngineStatus> status_;
    bool would_block_ = false;  // a tryReceive() found nothing since the last receive()
};

// Bursts from a peer that sends in batches overflow the default receive buffer (about 200 KiB): every
// datagram dropped there is a lost tunnel packet that TCP inside the tunnel pays for with a retransmission
// and a smaller window. The buffers are raised beyond the system's limit when the process may (it runs as
// root in the provider), else as far as the limit allows.
void set_buffer_sizes(int fd) {
    const int size = kSocketBufferBytes;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
}

}  // namespace

BoundSocket open_dual_stack_socket(uint16_t port, uint32_t interface_index) {
    BoundSocket out;
    // Linux refuses a dual-stack bind on a port that an IPv4 socket holds, so the port is taken by the
    // dual-stack socket itself; with port 0 the system picks one that is free for both families.
    for (int attempt = 1;; ++attempt) {
        const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
        if (fd < 0) {
            out.error = last_error();
            return out;
        }
        const int off = 0;
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        any.sin6_port = htons(port);
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0 ||
            ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
            const int err = errno;
            ::close(fd);
            if (err == EADDRINUSE && port == 0 && attempt < 16) continue;
            out.error = std::error_code(err, std::system_category());
            return out;
        }
        set_buffer_sizes(fd);
        if (interface_index != 0) {
            // SO_BINDTOIFINDEX accepts an index that names no interface (and the socket then cannot send), so
            // the index is checked first, as a refusal of the pinning.
            char name[IF_NAMESIZE];
            if (::if_indextoname(interface_index, name) == nullptr ||
                ::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &interface_index, sizeof interface_index) !=
                    0) {
                out.error = last_error();
                ::close(fd);
                return out;
            }
        }
        sockaddr_in6 local{};
        socklen_t len = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
            out.error = last_error();
            ::close(fd);
            return out;
        }
        out.fd = fd;
        out.local_port = ntohs(local.sin6_port);
        return out;
    }
}

UdpTransport::UdpTransport(asio::any_io_executor executor, std::shared_ptr<EngineStatus> status,
                           std::shared_ptr<async::Clock> clock)
    : executor_(std::move(executor)), status_(std::move(status)), clock_(std::move(clock)) {}

asio::awaitable<BoundSocket> UdpTransport::bind_udp_socket(uint16_t port, uint32_t interface_index) {
    int retries = port != 0 ? 25 : 0;
    for (;;) {
        BoundSocket s = open_dual_stack_socket(port, interface_index);
        if (!s.error || s.error.value() != EADDRINUSE || retries == 0) co_return s;
        --retries;
        co_await clock_->sleepFor(10ms);
    }
}

asio::awaitable<wireguard::UdpBindResult> UdpTransport::bind(uint16_t port) {
    const uint32_t index = status_->bind_interface_index.load();
    BoundSocket s = co_await bind_udp_socket(port, index);
    wireguard::UdpBindResult result;
    if (s.error) {
        status_->advance_generation(2);
        result.error = s.error;
        co_return result;
    }
    std::shared_ptr<UdpSocket> socket;
    try {
        socket = std::make_shared<UdpSocket>(executor_, s.fd);
    } catch (const std::system_error& e) {  // the readiness registration failed
        ::close(s.fd);
        status_->advance_generation(2);
        result.error = e.code();
        co_return result;
    }
    const uint64_t generation = status_->advance_generation(3) >> 1;
    result.binding.sender = std::make_shared<Sender>(socket);
    result.binding.receiver = std::make_shared<Receiver>(socket, generation, status_);
    result.binding.localPort = s.local_port;
    co_return result;
}

}  // namespace tulvo::engine

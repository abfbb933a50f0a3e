/*
 * Gives the wireguard code real input and output for tests: datagrams over a dual-stack UDP socket
 * and packets over a TUN interface. Descriptors are opened inside the given namespace, or in the
 * current one when it is null, and stay tied to it afterwards, so later reads and writes need not
 * enter it. The coroutines try the system call first and wait on the Asio descriptor only when it
 * would block, which is why the descriptors are non-blocking. Shared ownership keeps a descriptor
 * open until its last user is gone.
 */
#include "tests/support/wireguard_io.hpp"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tulvo::testsupport {

using wireguard::PacketBuffer;
using wireguard::SocketAddress;

namespace {

// The Asio descriptor owns the file descriptor and closes it. The plain number is kept for direct
// system calls and must not be closed on its own.
struct Socket {
    explicit Socket(const asio::any_io_executor& ex, int socketFD) : descriptor(ex, socketFD), fd(socketFD) {}
    asio::posix::stream_descriptor descriptor;
    int fd;
};

class Sender final : public wireguard::UdpSender {
  public:
    explicit Sender(std::shared_ptr<Socket> s) : socket_(std::move(s)) {}
    asio::awaitable<std::error_code> send(std::span<const std::uint8_t> datagram,
                                          const SocketAddress& destination) override {
        sockaddr_in6 to{};
        if (destination.isV4()) {
            to.sin6_family = AF_INET6;
            to.sin6_port = htons(destination.port());
            to.sin6_addr.s6_addr[10] = 0xff;
            to.sin6_addr.s6_addr[11] = 0xff;
            std::memcpy(&to.sin6_addr.s6_addr[12], destination.addressBytes().data(), 4);
        } else {
            std::memcpy(&to, destination.sockaddrData(), sizeof to);
        }
        for (;;) {
            ssize_t n = ::sendto(socket_->fd, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
            if (n >= 0) co_return std::error_code{};
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // The same datagram is sent again after the wait, so the caller's bytes must stay
                // valid until the coroutine finishes. A cancelled wait throws instead of returning
                // an error code.
                co_await socket_->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                                        asio::use_awaitable);
                continue;
            }
            co_return std::error_code(errno, std::system_category());
        }
    }

  private:
    std::shared_ptr<Socket> socket_;
};

class Receiver final : public wireguard::UdpReceiver {
  public:
    explicit Receiver(std::shared_ptr<Socket> s) : socket_(std::move(s)) {}
    asio::awaitable<std::error_code> receive(PacketBuffer& buffer, SocketAddress& source) override {
        for (;;) {
            sockaddr_in6 from{};
            socklen_t len = sizeof from;
            // The buffer's capacity must fit the largest datagram expected, as recvfrom drops what
            // does not fit.
            ssize_t n = ::recvfrom(socket_->fd, buffer.data(), buffer.capacity(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &len);
            // Zero is a valid result: an empty datagram is handed on with its source.
            if (n >= 0) {
                buffer.resize(static_cast<std::size_t>(n));
                static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
                if (std::memcmp(from.sin6_addr.s6_addr, mapped, 12) == 0) {
                    std::array<std::uint8_t, 4> v4;
                    std::memcpy(v4.data(), &from.sin6_addr.s6_addr[12], 4);
                    source = SocketAddress::v4(v4, ntohs(from.sin6_port));
                } else {
                    source = *SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&from), len);
                }
                co_return std::error_code{};
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                co_await socket_->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                                        asio::use_awaitable);
                continue;
            }
            co_return std::error_code(errno, std::system_category());
        }
    }

  private:
    std::shared_ptr<Socket> socket_;
};

}  // namespace

PlainUdpTransport::PlainUdpTransport(asio::any_io_executor executor, const NetNamespace* ns)
    : executor_(std::move(executor)), ns_(ns) {}

asio::awaitable<wireguard::UdpBindResult> PlainUdpTransport::bind(std::uint16_t port) {
    // Counts attempts, so a bind that fails below is included.
    ++binds_;
    int fd = -1;
    std::error_code error;
    std::uint16_t localPort = 0;
    // Runs inside the namespace and reports through the captured variables: on failure fd is -1
    // and error is set.
    auto open = [&] {
        fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
        if (fd < 0) {
            error = std::error_code(errno, std::system_category());
            return;
        }
        int zero = 0;
        // Must come before bind. With the option off, this one socket also carries IPv4 traffic,
        // as mapped addresses.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(port);
        socklen_t len = sizeof addr;
        // For port 0 the kernel picks a free port. getsockname overwrites addr with the bound
        // address, so localPort is the real port in both cases.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            // Read before close, which may overwrite errno.
            error = std::error_code(errno, std::system_category());
            ::close(fd);
            fd = -1;
            return;
        }
        localPort = ntohs(addr.sin6_port);
    };
    if (ns_) {
        ns_->enter(open);
    } else {
        open();
    }
    wireguard::UdpBindResult result;
    if (fd < 0) {
        result.error = error;
        co_return result;
    }
    // Sender and receiver share this socket, so dropping one of them leaves the other working.
    auto socket = std::make_shared<Socket>(executor_, fd);
    result.binding.sender = std::make_shared<Sender>(socket);
    result.binding.receiver = std::make_shared<Receiver>(socket);
    result.binding.localPort = localPort;
    co_return result;
}

// Holds one descriptor twice, as Socket does: the Asio object closes it, the number serves read
// and write.
struct TunPacketIo::Fd {
    Fd(const asio::any_io_executor& ex, int descriptorFD) : descriptor(ex, descriptorFD), fd(descriptorFD) {}
    asio::posix::stream_descriptor descriptor;
    int fd;
};

TunPacketIo::TunPacketIo(asio::any_io_executor executor, const NetNamespace* ns) : name_(uniqueName("ttun")) {
    int fd = -1;
    std::string failure;
    auto open = [&] {
        fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            failure = std::string("open /dev/net/tun: ") + std::strerror(errno);
            return;
        }
        ifreq ifr{};
        // Without the packet information header, a read or write carries just the IP packet.
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strncpy(ifr.ifr_name, name_.c_str(), IFNAMSIZ - 1);
        if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
            failure = std::string("TUNSETIFF: ") + std::strerror(errno);
            ::close(fd);
            fd = -1;
        }
    };
    if (ns) {
        ns->enter(open);
    } else {
        open();
    }
    // The lambda only records what failed, and the throw happens here, after the namespace has
    // been left.
    if (fd < 0) throw std::runtime_error(failure);
    fd_ = std::make_shared<Fd>(executor, fd);
}

TunPacketIo::~TunPacketIo() = default;

asio::awaitable<PacketBuffer> TunPacketIo::readPacket(wireguard::BufferPool& pool) {
    // The local copy keeps the descriptor open while this coroutine is suspended, even if the
    // TunPacketIo is destroyed meanwhile.
    auto fd = fd_;
    for (;;) {
        // The buffer belongs to one round of the loop: it is held during the wait for data, then
        // let go, and the next round takes another.
        PacketBuffer buffer = pool.take();
        ssize_t n = ::read(fd->fd, buffer.data(), buffer.capacity());
        if (n > 0) {
            buffer.resize(static_cast<std::size_t>(n));
            co_return buffer;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            co_await fd->descriptor.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // Gone or failing: wait until cancelled rather than spin.
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(24 * 365));
            // Cancelling makes this wait throw, and that ends the coroutine.
            co_await t.async_wait(asio::use_awaitable);
        }
    }
}

// The packet is taken by value, so its bytes stay valid across the waits for a writable device.
asio::awaitable<void> TunPacketIo::writePacket(PacketBuffer packet) {
    auto fd = fd_;
    for (;;) {
        ssize_t n = ::write(fd->fd, packet.data(), packet.size());
        // A TUN write takes one whole packet, so there is no remainder to send.
        if (n >= 0) co_return;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            co_await fd->descriptor.async_wait(asio::posix::descriptor_base::wait_write, asio::use_awaitable);
            continue;
        }
        // Other errors, such as an interface that is not up, lose this packet without telling the
        // caller.
        co_return;  // dropped
    }
}

}  // namespace tulvo::testsupport

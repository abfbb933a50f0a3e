// tulvo-bench-forwarder: the plain forwarder that the engine benchmark measures as the limit of the
// per-packet design. It opens a TUN device as the engine's host does (IFF_TUN with the 4-byte packet
// information header) and one dual-stack UDP socket with the engine's buffer sizes, and runs two threads:
//   TUN -> UDP: one readv of the header and the packet, one sendto of the datagram;
//   UDP -> TUN: one recvfrom of a datagram, one writev of the header and the packet.
// Blocking calls, one packet per system call, no crypto and no queues. Each datagram carries the packet
// between 16 bytes in front and 16 bytes behind, so it is as long as a WireGuard transport message of the
// same packet (without the padding).
//
// Usage: tulvo-bench-forwarder --tun NAME --listen PORT --peer IPV4:PORT
// Prints "ready" once the device and the socket exist; runs until it is killed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr size_t kHead = 16;
constexpr size_t kTail = 16;
constexpr size_t kPacket = 4096;
constexpr int kSocketBufferBytes = 4 << 20;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "tulvo-bench-forwarder: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

int open_tun(const std::string& name) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) fail("open /dev/net/tun");
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN;
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) fail("TUNSETIFF");
    return fd;
}

int open_udp(uint16_t port) {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) fail("socket");
    const int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) fail("bind");
    const int size = kSocketBufferBytes;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    return fd;
}

sockaddr_in6 peer_address(const std::string& text) {
    const size_t colon = text.rfind(':');
    in_addr v4{};
    if (colon == std::string::npos || ::inet_pton(AF_INET, text.substr(0, colon).c_str(), &v4) != 1) {
        std::fprintf(stderr, "tulvo-bench-forwarder: --peer wants IPV4:PORT\n");
        std::exit(2);
    }
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(static_cast<uint16_t>(std::atoi(text.c_str() + colon + 1)));
    to.sin6_addr.s6_addr[10] = 0xFF;
    to.sin6_addr.s6_addr[11] = 0xFF;
    std::memcpy(&to.sin6_addr.s6_addr[12], &v4, 4);
    return to;
}

void tun_to_udp(int tun, int udp, sockaddr_in6 to) {
    static thread_local uint8_t datagram[kHead + kPacket + kTail] = {};
    for (;;) {
        uint8_t header[4];
        iovec parts[2] = {{header, sizeof header}, {datagram + kHead, kPacket}};
        const ssize_t n = ::readv(tun, parts, 2);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            fail("readv");
        }
        if (n <= 4) continue;
        const size_t length = kHead + static_cast<size_t>(n - 4) + kTail;
        // A datagram that cannot be sent is dropped, as the engine drops it.
        (void)::sendto(udp, datagram, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                       sizeof to);
    }
}

void udp_to_tun(int udp, int tun) {
    static thread_local uint8_t datagram[kHead + kPacket + kTail];
    for (;;) {
        sockaddr_in6 from{};
        socklen_t from_len = sizeof from;
        const ssize_t n =
            ::recvfrom(udp, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ECONNREFUSED) continue;
            fail("recvfrom");
        }
        if (static_cast<size_t>(n) <= kHead + kTail) continue;
        const uint8_t* packet = datagram + kHead;
        const size_t length = static_cast<size_t>(n) - kHead - kTail;
        const unsigned version = packet[0] >> 4;
        if (version != 4 && version != 6) continue;
        uint8_t header[4] = {0, 0, version == 4 ? uint8_t{0x08} : uint8_t{0x86},
                             version == 4 ? uint8_t{0x00} : uint8_t{0xDD}};
        iovec parts[2] = {{header, sizeof header}, {const_cast<uint8_t*>(packet), length}};
        // A packet that cannot be written (the device is not up yet, its queue is full) is dropped.
        (void)::writev(tun, parts, 2);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string tun_name, peer;
    uint16_t port = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--tun") tun_name = argv[i + 1];
        if (option == "--listen") port = static_cast<uint16_t>(std::atoi(argv[i + 1]));
        if (option == "--peer") peer = argv[i + 1];
    }
    if (tun_name.empty() || port == 0 || peer.empty()) {
        std::fprintf(stderr, "usage: %s --tun NAME --listen PORT --peer IPV4:PORT\n", argv[0]);
        return 2;
    }
    const int tun = open_tun(tun_name);
    const int udp = open_udp(port);
    const sockaddr_in6 to = peer_address(peer);
    std::printf("ready\n");
    std::fflush(stdout);
    std::thread outbound(tun_to_udp, tun, udp, to);
    udp_to_tun(udp, tun);
    outbound.join();
    return 0;
}

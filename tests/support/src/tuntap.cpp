/*
 * Creates a persistent TUN or TAP interface in a network namespace and can relay frames between
 * two of them on a thread. Persistence keeps the interface while its descriptor is closed, so
 * attach after detach finds the same one by name. A relay takes both descriptors when it is built,
 * so the devices must stay attached until it is gone.
 */
#include "tests/support/tuntap.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace tulvo::testsupport {

TunTapDevice::TunTapDevice(const NetNamespace& ns, std::string name, Kind kind)
    : ns_(ns), name_(std::move(name)), kind_(kind) {
    fd_ = open();
    if (::ioctl(fd_, TUNSETPERSIST, 1) < 0)
        throw std::system_error(errno, std::generic_category(), "TUNSETPERSIST");
}

TunTapDevice::~TunTapDevice() {
    // Persistence is cleared through an attached descriptor, so a detached device is opened again
    // first. A failure ends quietly, as a destructor must not throw.
    if (fd_ < 0) {
        try {
            fd_ = open();
        } catch (...) {
            return;
        }
    }
    ::ioctl(fd_, TUNSETPERSIST, 0);
    ::close(fd_);
}

int TunTapDevice::open() const {
    return ns_.call([this] {
        int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "/dev/net/tun");
        ifreq ifr{};
        ifr.ifr_flags = static_cast<short>((kind_ == Kind::tap ? IFF_TAP : IFF_TUN) | IFF_NO_PI);
        // At most 15 bytes are copied into the zeroed 16-byte field, so the name stays terminated.
        std::strncpy(ifr.ifr_name, name_.c_str(), IFNAMSIZ - 1);
        if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
            // Saved first, since close may overwrite errno.
            int e = errno;
            ::close(fd);
            throw std::system_error(e, std::generic_category(), "TUNSETIFF " + name_);
        }
        return fd;
    });
}

void TunTapDevice::attach() {
    if (fd_ < 0) fd_ = open();
}

void TunTapDevice::detach() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

FrameRelay::FrameRelay(const TunTapDevice& a, const TunTapDevice& b) : a_(a.fd()), b_(b.fd()) {
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] {
        char frame[65536];
        while (true) {
            pollfd fds[3] = {{a_, POLLIN, 0}, {b_, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Checked before the devices, so frames still waiting at the stop are not relayed.
            if (fds[2].revents) return;
            for (int i = 0; i < 2; ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                ssize_t n = ::read(fds[i].fd, frame, sizeof frame);
                // A frame from a (i == 0) goes to b and the reverse. A failed write loses that
                // frame and the relay goes on.
                if (n > 0) (void)!::write(i == 0 ? b_ : a_, frame, static_cast<std::size_t>(n));
            }
        }
    });
}

FrameRelay::~FrameRelay() {
    std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    // The thread still polls stop_ until it ends, so the join comes before the close.
    thread_.join();
    ::close(stop_);
}

}  // namespace tulvo::testsupport

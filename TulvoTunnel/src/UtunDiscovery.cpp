/*
 * Finds the tunnel interface among the descriptors this process already has open. A scan asks each
 * open TUN descriptor for its interface name and keeps those that start with utun. Selection then
 * picks the one the system named or, without a name, the only one there is, and hands out a
 * duplicate descriptor. Every failure to settle on one interface ends in the same utunNotFound
 * error.
 */
#include "TulvoTunnel/UtunDiscovery.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "TulvoTunnel/EventLog.hpp"
#include "TulvoTunnel/TunnelError.hpp"

namespace tulvo {

namespace {

// /dev/net/tun is the character device 10:200. Only descriptors of that device are asked
// for their interface, so no other device sees the tunnel ioctl.
bool isTunDevice(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    return major(st.st_rdev) == 10 && minor(st.st_rdev) == 200;
}

}  // namespace

std::optional<std::string> UtunDiscovery::interfaceName(std::int32_t fd) {
    if (!isTunDevice(fd)) return std::nullopt;
    ifreq ifr{};
    if (ioctl(fd, TUNGETIFF, &ifr) != 0) return std::nullopt;
    // A TAP device or another kind of tunnel is not ours.
    if ((ifr.ifr_flags & IFF_TUN) == 0) return std::nullopt;
    const char* begin = ifr.ifr_name;
    // A name may fill all IFNAMSIZ bytes without a terminator, so the search is bounded and falls
    // back to the full length.
    const char* end = static_cast<const char*>(std::memchr(begin, '\0', IFNAMSIZ));
    std::string name(begin, end ? end : begin + IFNAMSIZ);
    // Matches at position 0 only: utun4 passes, tun0 does not.
    if (name.rfind("utun", 0) != 0) return std::nullopt;
    return name;
}

UtunDiscovery UtunDiscovery::scan() {
    UtunDiscovery result;
    const int limit = std::min(getdtablesize(), descriptorLimit);
    for (int fd = 0; fd < limit; ++fd) {
        // F_GETFD fails for a number that is not open, so gaps in the table are skipped and not
        // counted.
        if (fcntl(fd, F_GETFD) == -1) continue;
        ++result.openDescriptors;
        if (auto name = interfaceName(fd)) result.interfaces.push_back({fd, std::move(*name)});
    }
    return result;
}

// Does not guess between several interfaces: without a reported name, more than one is recorded as
// an error and refused.
UtunDiscovery::Interface UtunDiscovery::select(const std::optional<std::string>& reportedName,
                                               EventLog& events) const {
    const Interface* chosen = nullptr;
    if (reportedName) {
        auto it = std::find_if(interfaces.begin(), interfaces.end(),
                               [&](const Interface& i) { return i.name == *reportedName; });
        if (it == interfaces.end()) throw TunnelError::utunNotFound();
        chosen = &*it;
    } else {
        if (interfaces.empty()) throw TunnelError::utunNotFound();
        if (interfaces.size() > 1) {
            std::string names;
            for (const auto& i : interfaces) {
                if (!names.empty()) names += ", ";
                names += i.name;
            }
            events.record(TunnelEvent::Kind::error, "Several tunnel interfaces are open (" + names +
                                                        ") and the system did not say which is ours");
            throw TunnelError::utunNotFound();
        }
        chosen = &interfaces.front();
    }
    const int dup = fcntl(chosen->fileDescriptor, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) throw TunnelError::utunNotFound();
    // The descriptor number may have been closed and reused since the scan. Asking the duplicate
    // for its name confirms that it still belongs to the chosen interface.
    if (interfaceName(dup) != chosen->name) {
        close(dup);
        throw TunnelError::utunNotFound();
    }
    // The caller owns the duplicate and must close it; the scanned descriptor stays open.
    return {dup, chosen->name};
}

}  // namespace tulvo

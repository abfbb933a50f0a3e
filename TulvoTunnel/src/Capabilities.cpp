#include "TulvoTunnel/Capabilities.hpp"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tulvo {

namespace {

std::string failed(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

std::optional<std::string> keepOnlyCapabilities(const std::vector<int>& keep) {
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return failed("no_new_privs");
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) return failed("ambient capabilities");
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct held[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, held) != 0) return failed("capget");

    // The bounding set first, while CAP_SETPCAP (needed to drop from it) may still be held; a
    // process without it (a service whose manager bounded it already) keeps its bounding set.
    int bounded;
    for (int cap = 0; (bounded = prctl(PR_CAPBSET_READ, cap, 0, 0, 0)) >= 0; ++cap) {
        if (bounded == 0 || std::find(keep.begin(), keep.end(), cap) != keep.end()) continue;
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EPERM) return failed("bounding set");
    }

    __user_cap_data_struct wanted[_LINUX_CAPABILITY_U32S_3] = {};
    for (int cap : keep) {
        const auto word = static_cast<std::size_t>(cap / 32);
        const auto bit = 1u << (cap % 32);
        if (word >= _LINUX_CAPABILITY_U32S_3 || (held[word].permitted & bit) == 0) continue;
        wanted[word].permitted |= bit;
        wanted[word].effective |= bit;
    }
    if (syscall(SYS_capset, &header, wanted) != 0) return failed("capset");
    return std::nullopt;
}

}  // namespace tulvo

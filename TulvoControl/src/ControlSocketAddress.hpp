// The Unix socket address shared by bind and connect.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <string>

#include "TulvoControl/ControlTransport.hpp"

namespace tulvo::detail {

// Fills addr for path. Throws pathTooLong for a path of socketPathCapacity bytes or more.
// Returns EINVAL (and leaves addr unusable) for an empty path or one holding a zero byte:
// the kernel would read either as a name in the abstract namespace, which no file
// permission protects, or as a shorter path than the one that was checked.
inline int makeControlSocketAddress(const std::string& path, sockaddr_un& addr) {
    if (path.size() >= ControlLimits::socketPathCapacity) throw ControlTransportError::pathTooLong(path);
    if (path.empty() || path.find('\0') != std::string::npos) return EINVAL;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return 0;
}

}  // namespace tulvo::detail

#include "TulvoControl/ControlPeer.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "TulvoControl/ControlTransport.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace tulvo::ControlPeer {

namespace {

class Descriptor {
  public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

bool peerCredentials(int fd, ucred& cred) {
    socklen_t length = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && length == sizeof cred;
}

std::optional<std::string> readLink(int dirfd, const char* name) {
    char buffer[PATH_MAX + 1];
    const ssize_t n = ::readlinkat(dirfd, name, buffer, PATH_MAX);
    if (n <= 0 || n >= PATH_MAX) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
}

// Owned by root, a regular file, writable by neither group nor others.
bool isTrustedExecutable(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A descriptor that follows the peer process itself rather than its pid number.
int peerProcessDescriptor(int fd, pid_t pid) {
    int pidfd = -1;
    socklen_t length = sizeof pidfd;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 && length == sizeof pidfd &&
        pidfd >= 0)
        return pidfd;
#ifdef SYS_pidfd_open
    // Older kernels: open it by number; the liveness test below still catches a peer
    // that exited while its executable was being read.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

bool processAlive(int pidfd) {
#ifdef SYS_pidfd_send_signal
    return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
#else
    (void)pidfd;
    return false;
#endif
}

bool normalisedAbsolute(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    if (path == "/") return true;
    if (path.back() == '/') return false;
    std::size_t start = 1;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

void requireSameUser(int fd) {
    ucred cred{};
    if (!peerCredentials(fd, cred) || cred.uid != geteuid()) throw ControlTransportError::untrustedPeer();
}

std::optional<std::string> installPrefixOf(const std::string& executablePath) {
    const auto slash = executablePath.rfind('/');
    if (slash == std::string::npos || slash == 0) return std::nullopt;
    const std::string directory = executablePath.substr(0, slash);
    auto stripSuffix = [&](std::string_view suffix) -> std::optional<std::string> {
        if (directory.size() < suffix.size() ||
            directory.compare(directory.size() - suffix.size(), suffix.size(), suffix) != 0)
            return std::nullopt;
        std::string prefix = directory.substr(0, directory.size() - suffix.size());
        return prefix.empty() ? std::string("/") : prefix;
    };
    if (auto prefix = stripSuffix("/bin")) return prefix;
    if (auto prefix = stripSuffix("/libexec/tulvo")) return prefix;
    return std::nullopt;
}

const std::optional<std::string>& ownTeamIdentifier() {
    static const std::optional<std::string> identifier = []() -> std::optional<std::string> {
        Descriptor self(::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (self.get() < 0) return std::nullopt;
        const auto path = readLink(self.get(), "exe");
        struct stat running {
        }, named{};
        if (!path || ::fstatat(self.get(), "exe", &running, 0) != 0 || ::stat(path->c_str(), &named) != 0)
            return std::nullopt;
        if (running.st_dev != named.st_dev || running.st_ino != named.st_ino || !isTrustedExecutable(running))
            return std::nullopt;
        return installPrefixOf(*path);
    }();
    return identifier;
}

std::optional<AppRequirement> appRequirement(const std::string& teamIdentifier) {
    for (const char c : teamIdentifier) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                             c == '/' || c == '.' || c == '_' || c == '-' || c == '+';
        if (!allowed) return std::nullopt;
    }
    if (!normalisedAbsolute(teamIdentifier)) return std::nullopt;
    const std::string base = teamIdentifier == "/" ? std::string() : teamIdentifier;
    return AppRequirement{teamIdentifier, base + "/bin/" + TulvoProduct::name};
}

void requireSignedApp(int fd) {
    requireSameUser(fd);
    const auto& team = ownTeamIdentifier();
    if (!team) throw ControlTransportError::untrustedPeer();
    const auto requirement = appRequirement(*team);
    if (!requirement) throw ControlTransportError::untrustedPeer();

    ucred cred{};
    if (!peerCredentials(fd, cred) || cred.pid <= 0) throw ControlTransportError::untrustedPeer();
    const Descriptor process(peerProcessDescriptor(fd, cred.pid));
    if (process.get() < 0) throw ControlTransportError::untrustedPeer();

    const std::string procPath = "/proc/" + std::to_string(cred.pid);
    const Descriptor proc(::open(procPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (proc.get() < 0) throw ControlTransportError::untrustedPeer();
    const auto path = readLink(proc.get(), "exe");
    struct stat running {
    }, named{};
    if (!path || *path != requirement->executablePath || ::fstatat(proc.get(), "exe", &running, 0) != 0 ||
        ::stat(path->c_str(), &named) != 0)
        throw ControlTransportError::untrustedPeer();
    if (running.st_dev != named.st_dev || running.st_ino != named.st_ino || !isTrustedExecutable(running))
        throw ControlTransportError::untrustedPeer();

    // Checked again after the read: the process behind the pid must still be the peer.
    ucred again{};
    if (!processAlive(process.get()) || !peerCredentials(fd, again) || again.pid != cred.pid ||
        again.uid != cred.uid)
        throw ControlTransportError::untrustedPeer();
}

}  // namespace tulvo::ControlPeer

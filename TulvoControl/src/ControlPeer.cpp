#include "TulvoControl/ControlPeer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <thread>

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

// The inode of the socket at the other end of the connection whose own socket is `own`, as the
// kernel's socket diagnostics report it. It reads 0 while the server has not accepted the connection yet (its
// end has no file then); none when the diagnostics cannot be asked.
std::optional<std::uint32_t> peerSocketInode(const struct stat& own) {
    const Descriptor diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (diag.get() < 0) return std::nullopt;
    const timeval patience{1, 0};
    (void)::setsockopt(diag.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);

    struct {
        nlmsghdr header;
        unix_diag_req request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.header.nlmsg_seq = 1;
    query.request.sdiag_family = AF_UNIX;
    query.request.udiag_states = ~0u;
    query.request.udiag_ino = static_cast<std::uint32_t>(own.st_ino);
    query.request.udiag_show = UDIAG_SHOW_PEER;
    query.request.udiag_cookie[0] = ~0u;  // no cookie: look the socket up by its inode alone
    query.request.udiag_cookie[1] = ~0u;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag.get(), &query, sizeof query, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof query))
        return std::nullopt;

    alignas(nlmsghdr) char buffer[8192];
    const ssize_t received = ::recv(diag.get(), buffer, sizeof buffer, 0);
    if (received <= 0) return std::nullopt;
    auto length = static_cast<unsigned int>(received);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            header->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg)))
            return std::nullopt;  // an error, or not the answer asked for
        const auto* found = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
        if (found->udiag_ino != query.request.udiag_ino) return std::nullopt;
        auto attributes = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(unix_diag_msg)));
        for (auto* attribute = reinterpret_cast<rtattr*>(const_cast<unix_diag_msg*>(found) + 1);
             RTA_OK(attribute, attributes); attribute = RTA_NEXT(attribute, attributes)) {
            if (attribute->rta_type != UNIX_DIAG_PEER || RTA_PAYLOAD(attribute) < sizeof(std::uint32_t))
                continue;
            std::uint32_t inode = 0;
            std::memcpy(&inode, RTA_DATA(attribute), sizeof inode);
            return inode;
        }
        return std::nullopt;  // a socket without a peer is no connection
    }
    return std::nullopt;
}

// Whether the process whose /proc folder is `proc` holds a descriptor of the socket with this
// inode (on the sockets' own file system, `device`).
bool holdsSocket(int proc, std::uint32_t inode, dev_t device) {
    const int fdFolder = ::openat(proc, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdFolder < 0) return false;
    DIR* listing = ::fdopendir(fdFolder);
    if (listing == nullptr) {
        ::close(fdFolder);
        return false;
    }
    bool held = false;
    while (const dirent* entry = ::readdir(listing)) {
        if (entry->d_name[0] == '.') continue;
        struct stat st {};
        if (::fstatat(fdFolder, entry->d_name, &st, 0) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == device &&
            st.st_ino == inode) {
            held = true;
            break;
        }
    }
    ::closedir(listing);
    return held;
}

// How long the server has to accept the connection, and then how long its descriptor may take
// to appear in its table (the kernel gives the socket its inode just before that).
constexpr std::chrono::seconds acceptWait{5};
constexpr std::chrono::seconds installWait{1};

// Whether the process behind `proc` holds the server end of the connection `fd`, waiting for the
// server to accept it.
bool holdsServerEnd(int fd, int proc) {
    struct stat own {};
    if (::fstat(fd, &own) != 0 || !S_ISSOCK(own.st_mode)) return false;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + acceptWait;
    std::optional<Clock::time_point> acceptedAt;
    std::chrono::milliseconds pause{1};
    for (;;) {
        const auto peer = peerSocketInode(own);
        if (!peer) return false;
        const Clock::time_point now = Clock::now();
        if (*peer != 0) {
            if (holdsSocket(proc, *peer, own.st_dev)) return true;
            if (!acceptedAt) acceptedAt = now;
            if (now - *acceptedAt >= installWait) return false;
        }
        if (now >= deadline) return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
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
    // The executable it runs, by path and by the file itself.
    auto runsTheApp = [&](struct stat& running) {
        const auto path = readLink(proc.get(), "exe");
        struct stat named {};
        return path && *path == requirement->executablePath &&
               ::fstatat(proc.get(), "exe", &running, 0) == 0 && ::stat(path->c_str(), &named) == 0 &&
               running.st_dev == named.st_dev && running.st_ino == named.st_ino &&
               isTrustedExecutable(running);
    };
    struct stat before {
    }, after{};
    if (!runsTheApp(before)) throw ControlTransportError::untrustedPeer();
    // The credentials name whoever called listen(), which need not be the process serving this
    // connection: the app must itself hold the server end of it.
    if (!holdsServerEnd(fd, proc.get())) throw ControlTransportError::untrustedPeer();
    if (!runsTheApp(after) || after.st_dev != before.st_dev || after.st_ino != before.st_ino)
        throw ControlTransportError::untrustedPeer();

    // Checked again after the reads: the process behind the pid must still be the peer.
    ucred again{};
    if (!processAlive(process.get()) || !peerCredentials(fd, again) || again.pid != cred.pid ||
        again.uid != cred.uid)
        throw ControlTransportError::untrustedPeer();
}

}  // namespace tulvo::ControlPeer

/*
 * Probes a Unix stream socket and exchanges one line of text with its server. Both functions open
 * a connection of their own and close it before they return, and both report failure by value:
 * false, or an empty string when no reply came.
 */
#include "tests/support/unix_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

namespace tulvo::testsupport {

namespace {

// A connected stream socket, or -1. Non-blocking, a full backlog fails instead of waiting.
int connectTo(const std::string& path, bool nonBlocking) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

bool unixSocketAnswers(const std::string& path) {
    // The kernel completes the connection from the listen backlog, so this succeeds before the
    // server has called accept.
    const int fd = connectTo(path, true);
    if (fd < 0) return false;
    close(fd);
    return true;
}

std::string exchangeLine(const std::string& path, const std::string& line,
                         std::chrono::milliseconds timeout) {
    const int fd = connectTo(path, false);
    if (fd < 0) return {};
    std::string reply;
    // A short write counts as a failure and leaves the reply empty.
    if (write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        char buffer[65536];
        while (reply.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            // Waking after 100 ms lets the loop look at the deadline again: with a 250 ms timeout,
            // a silent server is given up after about 300 ms.
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            reply.append(buffer, static_cast<std::size_t>(n));
        }
    }
    close(fd);
    // "ok\nmore" gives "ok". Without a line end find gives npos, and what arrived so far is
    // returned whole.
    return reply.substr(0, reply.find('\n'));
}

}  // namespace tulvo::testsupport

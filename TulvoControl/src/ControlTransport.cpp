/*
 * Moves newline-terminated messages over non-blocking descriptors and connects to Unix stream
 * sockets, bounding waits by an absolute monotonic deadline. A deadline computed once by
 * controlDeadline can be handed to readControlLine or writeAll, whose partial transfers then draw
 * on one time budget instead of restarting it. Both loops wait in waitForControlDescriptor before
 * touching the descriptor and go round again if it was not ready after all. Failures leave as
 * ControlTransportError, which renders its case, text and errno value into a message when it is
 * built.
 */
#include "TulvoControl/ControlTransport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "ControlSocketAddress.hpp"

namespace tulvo {

namespace {

// The role of text depends on the case: a path, a detail, or an operation that must read well
// after "while", so timedOut("connecting") becomes "timed out while connecting". Only
// socketUnavailable and io use code.
std::string describe(ControlTransportError::Case c, const std::string& text, int code) {
    using C = ControlTransportError::Case;
    switch (c) {
        case C::socketUnavailable:
            return "nothing is listening on " + text + " (" + systemErrorText(code) + ")";
        case C::pathTooLong:
            return "socket path is longer than the 103 bytes a Unix socket allows: " + text;
        case C::insecureDirectory:
            return text + " is not a private directory (mode 0700) owned by the current user";
        case C::alreadyRunning:
            return "another process is already serving " + text;
        case C::timedOut:
            return "timed out while " + text;
        case C::io:
            return text + " failed: " + systemErrorText(code);
        case C::malformedResponse:
            return "malformed response: " + text;
        case C::connectionClosed:
            return "the connection was closed before a complete message arrived";
        case C::messageTooLarge:
            return "message exceeds 1048576 bytes";
        case C::untrustedPeer:
            return "the process on the other end of the socket could not be verified";
    }
    // With no default label above, a compiler can warn about a new case that lacks a text. Only a
    // value outside the listed cases gets here.
    return {};
}

constexpr std::size_t readBufferBytes = 65536;

}  // namespace

// Members are initialised in the order the class declares them, not the order written here. text_
// must be declared before description_, because describe reads text_ after the parameter text has
// been moved from.
ControlTransportError::ControlTransportError(Case c, std::string text, int code)
    : case_(c), text_(std::move(text)), code_(code), description_(describe(c, text_, code)) {}

ControlTransportError ControlTransportError::socketUnavailable(std::string path, int code) {
    return {Case::socketUnavailable, std::move(path), code};
}
ControlTransportError ControlTransportError::pathTooLong(std::string path) {
    return {Case::pathTooLong, std::move(path), 0};
}
ControlTransportError ControlTransportError::insecureDirectory(std::string directory) {
    return {Case::insecureDirectory, std::move(directory), 0};
}
ControlTransportError ControlTransportError::alreadyRunning(std::string socketPath) {
    return {Case::alreadyRunning, std::move(socketPath), 0};
}
ControlTransportError ControlTransportError::timedOut(std::string operation) {
    return {Case::timedOut, std::move(operation), 0};
}
ControlTransportError ControlTransportError::io(std::string operation, int code) {
    return {Case::io, std::move(operation), code};
}
ControlTransportError ControlTransportError::malformedResponse(std::string description) {
    return {Case::malformedResponse, std::move(description), 0};
}
ControlTransportError ControlTransportError::connectionClosed() {
    return {Case::connectionClosed, {}, 0};
}
ControlTransportError ControlTransportError::messageTooLarge() {
    return {Case::messageTooLarge, {}, 0};
}
ControlTransportError ControlTransportError::untrustedPeer() {
    return {Case::untrustedPeer, {}, 0};
}

std::string systemErrorText(int code) {
    char buffer[256];
    // GNU strerror_r: returns the text, which may or may not live in buffer.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return text ? std::string(text) : std::string("Unknown error ") + std::to_string(code);
}

// Nanoseconds on the monotonic clock, so setting the wall clock does not shift a running deadline.
// For example, 2 s and 5 ns give 2000000005.
std::uint64_t controlClockNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

// Saturates instead of failing: NaN, zero and negative spans give the current time, which the
// waits treat as already expired, while infinity and huge spans give the largest value. A span of
// 0.2 adds 200000000 to the clock.
std::uint64_t controlDeadline(double seconds) {
    constexpr std::uint64_t maxValue = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t now = controlClockNow();
    if (std::isnan(seconds) || seconds <= 0) return now;
    const double nanoseconds = seconds * 1e9;
    // 2^64 is exactly representable; anything at or above it cannot be converted.
    if (!(nanoseconds < 18446744073709551616.0)) return maxValue;
    const auto span = static_cast<std::uint64_t>(nanoseconds);
    // Comparing with the room left above now avoids a sum that would wrap round to a deadline in
    // the past.
    return span > maxValue - now ? maxValue : now + span;
}

void prepareControlDescriptor(int fd) {
    // Linux has no per-socket SIGPIPE switch: every write of this subsystem passes
    // MSG_NOSIGNAL instead.
    const int flags = fcntl(fd, F_GETFL);
    // The existing status flags are read first and kept. Non-blocking mode matters because a
    // descriptor reported ready by poll can still block, which would defeat the deadline.
    if (flags >= 0) (void)fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Returns on any event poll reports, including an error or hang-up, and leaves it to the caller's
// next system call to find out which. An expired deadline throws even if the descriptor is ready.
void waitForControlDescriptor(int fd, short events, std::uint64_t deadline, const std::string& operation) {
    for (;;) {
        const std::uint64_t now = controlClockNow();
        if (now >= deadline) throw ControlTransportError::timedOut(operation);
        const std::uint64_t remaining = (deadline - now) / 1000000;
        // The division rounds down, so one millisecond is added to keep poll from ending before
        // the deadline: 2.5 ms left waits 3 ms, and 0.4 ms waits 1 ms rather than 0. The cap keeps
        // the sum within int.
        const int timeoutMs = static_cast<int>(std::min<std::uint64_t>(remaining, 2147483646)) + 1;
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, timeoutMs);
        if (r > 0) return;
        if (r == 0) throw ControlTransportError::timedOut(operation);
        // After a signal the loop recomputes the remaining time, so interruptions do not extend
        // the deadline.
        if (errno != EINTR) throw ControlTransportError::io("poll", errno);
    }
}

// Returns one line without its newline. Input that ends without a newline still counts as a line
// if any bytes arrived. Bytes that follow the newline in the same read are dropped, so a second
// call cannot recover them.
std::string readControlLine(int fd, std::size_t limit, std::uint64_t deadline, const std::string& operation) {
    std::vector<char> buffer(readBufferBytes);
    std::string line;
    for (;;) {
        waitForControlDescriptor(fd, POLLIN, deadline, operation);
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            // Linux resets rather than ends a stream whose peer closed with input left
            // unread (after the bytes it did send): for the reader that is the end.
            if (errno != ECONNRESET) throw ControlTransportError::io("read", errno);
        }
        // A negative count reaching this point is a connection reset, handled like end of input.
        if (n <= 0) {
            if (line.empty()) throw ControlTransportError::connectionClosed();
            return line;
        }
        const char* begin = buffer.data();
        const char* end = begin + n;
        const char* newline = std::find(begin, end, '\n');
        line.append(begin, newline);
        // The limit excludes the newline and is checked before a finished line is returned: with
        // 1024, a line of 1024 bytes passes and one of 1025 throws. Checking after each read also
        // bounds how far the string can grow.
        if (line.size() > limit) throw ControlTransportError::messageTooLarge();
        if (newline != end) return line;
    }
}

void writeAll(const std::string& bytes, int fd, std::uint64_t deadline, const std::string& operation) {
    std::size_t offset = 0;
    // send comes first because only it accepts MSG_NOSIGNAL, which turns a vanished peer into an
    // error instead of a SIGPIPE. A descriptor that is no socket, such as a pipe, switches to
    // write for the rest of the call.
    bool socket = true;
    while (offset < bytes.size()) {
        waitForControlDescriptor(fd, POLLOUT, deadline, operation);
        const char* from = bytes.data() + offset;
        const std::size_t count = bytes.size() - offset;
        ssize_t n = socket ? ::send(fd, from, count, MSG_NOSIGNAL) : ::write(fd, from, count);
        if (n < 0 && socket && errno == ENOTSOCK) {
            socket = false;
            n = ::write(fd, from, count);
        }
        if (n >= 0) {
            // A short write is normal here: if 60 of 100 bytes are taken, the next round waits
            // again and offers the other 40.
            offset += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        throw ControlTransportError::io("write", errno);
    }
}

// The caller owns the returned descriptor and must close it. The timeout starts counting only when
// connect first reports that it has to wait.
int connectControlSocket(const std::string& path, double timeout) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw ControlTransportError::io("socket", errno);
    // From here on, any exception passes through the handler below, which closes the descriptor
    // before rethrowing.
    try {
        prepareControlDescriptor(fd);
        sockaddr_un addr{};
        const int invalid = detail::makeControlSocketAddress(path, addr);
        if (invalid != 0) throw ControlTransportError::io("connect", invalid);

        int result = 0;
        std::uint64_t deadline = 0;
        bool haveDeadline = false;
        for (;;) {
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
                result = 0;
                break;
            }
            const int err = errno;
            if (err == EINTR) continue;
            if (err == EAGAIN) {
                // Linux answers a full listen backlog with EAGAIN rather than letting the
                // connect complete later: try again until the time-out runs out.
                if (!haveDeadline) deadline = controlDeadline(timeout), haveDeadline = true;
                const std::uint64_t now = controlClockNow();
                if (now >= deadline) throw ControlTransportError::timedOut("connecting");
                // poll without descriptors serves as a sleep of at most 10 ms, shorter near the
                // deadline: 4.2 ms left sleeps 5 ms.
                const std::uint64_t remainingMs = (deadline - now) / 1000000;
                (void)::poll(nullptr, 0, static_cast<int>(std::min<std::uint64_t>(remainingMs, 9)) + 1);
                continue;
            }
            if (err == EINPROGRESS) {
                if (!haveDeadline) deadline = controlDeadline(timeout), haveDeadline = true;
                waitForControlDescriptor(fd, POLLOUT, deadline, "connecting");
                // Becoming writable only shows that the attempt has finished. SO_ERROR tells
                // whether it succeeded, with 0 for a connection.
                int pending = 0;
                socklen_t length = sizeof pending;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) pending = 0;
                result = pending;
                break;
            }
            result = err;
            break;
        }
        if (result == 0) return fd;
        // No such file, a path component that is not a directory, and a socket file without a
        // listener all mean that no server is there, which callers can tell apart from other
        // failures.
        if (result == ENOENT || result == ENOTDIR || result == ECONNREFUSED)
            throw ControlTransportError::socketUnavailable(path, result);
        throw ControlTransportError::io("connect", result);
    } catch (...) {
        ::close(fd);
        throw;
    }
}

}  // namespace tulvo

// Feeds arbitrary bytes to the server's request path: the line framing over a real socket,
// then the request decoding. Checks that framing only ever ends in a line or in one of its
// two refusals, that the line is what the peer sent up to its first newline, and that a
// decoded request survives being written as a line and read back.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ControlCodec.hpp"
#include "TulvoControl/ControlLine.hpp"
#include "TulvoControl/ControlTransport.hpp"

namespace {

constexpr std::size_t lineLimit = 1024;
// Stays well inside the socket buffer, so one thread can write it all before reading.
constexpr std::size_t maxInput = 64 * 1024;

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using tulvo::ControlTransportError;
    const std::string input(reinterpret_cast<const char*>(data), std::min(size, maxInput));
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    tulvo::writeAll(input, fds[1], tulvo::controlDeadline(5), "sending");
    ::shutdown(fds[1], SHUT_WR);

    const std::string expected = input.substr(0, input.find('\n'));
    std::string line;
    try {
        line = tulvo::readControlLine(fds[0], lineLimit, tulvo::controlDeadline(5), "reading the request");
    } catch (const ControlTransportError& e) {
        ::close(fds[0]);
        ::close(fds[1]);
        if (e.errorCase() == ControlTransportError::Case::connectionClosed)
            check(input.empty());
        else
            check(e.errorCase() == ControlTransportError::Case::messageTooLarge &&
                  expected.size() > lineLimit);
        return 0;
    }
    ::close(fds[0]);
    ::close(fds[1]);
    check(line == expected && line.size() <= lineLimit);

    const auto request = tulvo::detail::decodeRequestLine(line);
    if (!request) return 0;
    const std::string again = tulvo::encodeControlLine(*request);
    check(!again.empty() && again.back() == '\n');
    check(std::count(again.begin(), again.end(), '\n') == 1 && again.find('\r') == std::string::npos);
    const auto reread = tulvo::detail::decodeRequestLine(again.substr(0, again.size() - 1));
    check(reread && *reread == *request);
    return 0;
}

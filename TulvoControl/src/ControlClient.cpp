#include "TulvoControl/ControlClient.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "ControlCodec.hpp"
#include "TulvoControl/ControlLine.hpp"
#include "TulvoControl/ControlTransport.hpp"

namespace tulvo {

namespace {

constexpr double extraWriteSeconds = 10;

struct ClosingDescriptor {
    int fd;
    ~ClosingDescriptor() { ::close(fd); }
};

// The server may answer and close without reading a whole request (it does so for a
// request that is too large, or a peer of another user); its answer is still waiting to be
// read. Linux reports that closed end as EPIPE, or as ECONNRESET when the server left
// unread bytes behind.
bool serverClosedEarly(const ControlTransportError& error) {
    return error.errorCase() == ControlTransportError::Case::io && error.text() == "write" &&
           (error.code() == EPIPE || error.code() == ECONNRESET);
}

}  // namespace

ControlResponse ControlClient::send(const ControlRequest& request) const {
    const std::string line = encodeControlLine(request);
    if (line.size() > ControlLimits::maxRequestBytes + 1) throw ControlTransportError::messageTooLarge();
    const std::string answer = exchange(line);
    return detail::decodeResponseLine(answer);
}

std::string ControlClient::exchange(const std::string& line) const {
    const ClosingDescriptor connection{connectControlSocket(socketPath, connectTimeout)};
    const int fd = connection.fd;
    if (!peerCheck) throw ControlTransportError::untrustedPeer();
    peerCheck(fd);
    try {
        writeAll(line, fd, controlDeadline(connectTimeout + extraWriteSeconds), "sending the request");
    } catch (const ControlTransportError& error) {
        if (!serverClosedEarly(error)) throw;
    }
    (void)::shutdown(fd, SHUT_WR);
    return readControlLine(fd, ControlLimits::maxResponseBytes, controlDeadline(responseTimeout),
                           "waiting for a response");
}

}  // namespace tulvo

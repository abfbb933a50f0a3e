// The client end of the control socket: one request, one response, one connection each.
#pragma once

#include <functional>
#include <string>

#include "TulvoKit/ControlMessages.hpp"

namespace tulvo {

struct ControlClient {
    // Runs on the connected descriptor before anything is sent; throws to refuse the
    // server (ControlPeer's checks fit). An empty check refuses every server.
    using PeerCheck = std::function<void(int fd)>;

    std::string socketPath;
    double connectTimeout;   // seconds for connecting; writing the request gets 10 s more
    double responseTimeout;  // seconds for the answer once the request is written
    PeerCheck peerCheck;

    // Blocks the calling thread for the whole exchange. A failure response of the server
    // is a normal result. Throws ControlTransportError, the JSON encoder's error, or what
    // the peer check throws.
    ControlResponse send(const ControlRequest& request) const;

    // Sends one encoded request line and returns the answer line (without its newline).
    std::string exchange(const std::string& line) const;
};

}  // namespace tulvo

// Short names for the messages the control socket tests send.
#pragma once

#include <string>

#include "TulvoControl/ControlLine.hpp"
#include "TulvoKit/ControlMessages.hpp"

namespace tulvo::testing {

inline ControlRequest listRequest() {
    return ControlRequest::list();
}
inline ControlRequest statusRequest(std::string tunnel) {
    return ControlRequest::status(std::move(tunnel));
}
inline ControlRequest upRequest(std::string tunnel) {
    return ControlRequest::up(std::move(tunnel));
}
inline ControlResponse okResponse(std::string message) {
    return ControlResponse::ok(std::move(message));
}
inline ControlResponse failureResponse(std::string message) {
    return ControlResponse::failure(std::move(message));
}

// The tunnel a status or up request names ("" for others).
inline std::string tunnelOf(const ControlRequest& request) {
    // as gives null for a different kind of request, so the checks can run in turn. A status
    // request without a tunnel yields the same empty text as a request of another kind.
    if (const auto* status = request.as<ControlRequest::Status>()) return status->tunnel.value_or("");
    if (const auto* up = request.as<ControlRequest::Up>()) return up->tunnel;
    return {};
}

// An empty name drops the separating space too, so a list request gives just its case name, while
// upRequest("home") gives the case name followed by " home".
inline std::string describe(const ControlRequest& request) {
    const std::string tunnel = tunnelOf(request);
    return std::string(request.caseName()) + (tunnel.empty() ? "" : " " + tunnel);
}

}  // namespace tulvo::testing

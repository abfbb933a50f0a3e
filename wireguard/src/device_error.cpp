/*
 * Builds a DeviceError's message once, in the constructor, from the code, the system error and the
 * port; the last two appear only in the texts that need them.
 */
#include "wireguard/device.hpp"

#include <cstring>

namespace tulvo::wireguard {

namespace {

std::string systemText(std::error_code ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
        char buf[256];
        // The GNU strerror_r returns the address of the text, which need not be buf, so the result
        // is read through desc and not from buf.
        const char* desc = strerror_r(ec.value(), buf, sizeof buf);
        return std::string(desc) + " (os error " + std::to_string(ec.value()) + ")";
    }
    return ec.message();
}

std::string describe(DeviceErrorCode code, std::error_code ec, std::uint16_t port) {
    switch (code) {
        case DeviceErrorCode::noSuchPeer:
            return "no such peer";
        case DeviceErrorCode::noActiveConnection:
            return "no active connection";
        case DeviceErrorCode::bind:
            return "failed to bind the UDP socket on port " + std::to_string(port) + ": " + systemText(ec);
        case DeviceErrorCode::io:
            // initiate() and startHandshake() report a missing endpoint with this error, so it
            // gets its own words instead of the system's text.
            if (ec == std::errc::destination_address_required) return "the peer has no endpoint";
            return "input/output error: " + systemText(ec);
        case DeviceErrorCode::stopped:
            return "the device has stopped";
        case DeviceErrorCode::notStarted:
            return "the device has not been started";
    }
    return "unknown device error";
}

}  // namespace

DeviceError::DeviceError(DeviceErrorCode code, std::error_code systemError, std::uint16_t port)
    : code_(code), systemError_(systemError), text_(describe(code, systemError, port)) {}

const char* implementationVersion() {
    return "tulvo-wireguard 1.0";
}

}  // namespace tulvo::wireguard

// Structured log events of the device, delivered through a sink the host implements.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

namespace tulvo::wireguard {

enum class LogLevel : std::uint8_t { trace, debug, info, warn, error };

// A field value: text (written as it is) or a number or boolean.
using LogValue = std::variant<std::string_view, std::int64_t, std::uint64_t, bool>;

struct LogField {
    std::string_view name;
    LogValue value;
};

// Valid only during LogSink::log().
struct LogEvent {
    LogLevel level;
    std::string_view target;
    std::string_view message;
    std::span<const LogField> fields;
};

// Targets of the device's events.
inline constexpr std::string_view kDeviceLogTarget = "tulvo_wireguard::device";
inline constexpr std::string_view kHandshakeLogTarget = "tulvo_wireguard::handshake";
inline constexpr std::string_view kTimersLogTarget = "tulvo_wireguard::timers";
// Error event (target kDeviceLogTarget) for an outbound packet routed to a peer that has no
// endpoint yet; the packet is dropped. Field: "peer" (the public key in base64).
inline constexpr std::string_view kNoEndpointMessage = "No endpoint";

// Called from any of the device's threads, possibly at the same time.
class LogSink {
  public:
    virtual ~LogSink() = default;
    // Asked before an event is built; false skips it at the cost of this call.
    virtual bool enabled(LogLevel level, std::string_view target) const = 0;
    virtual void log(const LogEvent& event) = 0;
};

}  // namespace tulvo::wireguard

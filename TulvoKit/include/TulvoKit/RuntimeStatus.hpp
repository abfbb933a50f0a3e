#pragma once
// What the provider reports about a running tunnel: its health, its runtime status and its events.

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>

#include "TulvoKit/Date.hpp"
#include "TulvoKit/EngineStats.hpp"
#include "TulvoKit/JsonFwd.hpp"
#include "TulvoKit/RawEnum.hpp"

namespace tulvo {

class TunnelHealth {
  public:
    enum Case : std::uint8_t { handshaking, healthy, stale, waitingForNetwork };
    static constexpr std::array<std::string_view, 4> rawValues{"handshaking", "healthy", "stale",
                                                               "waitingForNetwork"};
    TULVO_RAW_ENUM_MEMBERS(TunnelHealth, 4)

    // The age up to which a handshake counts as fresh.
    static constexpr std::uint64_t handshakeFreshnessSeconds = 180;
};

// Brace initialisation takes the fields in order.
struct TunnelRuntimeStatus {
    TunnelHealth health;
    std::optional<std::string> interfaceName = std::nullopt;  // the tunnel device, such as utun4
    EngineStats stats;                                        // of the latest successful read
    // Endpoint description (as configured) to the endpoint text given to the engine.
    std::map<std::string, std::string> resolvedEndpoints;
    Date startedAt;
    std::string engineVersion;  // "unknown" when the engine gives none

    friend bool operator==(const TunnelRuntimeStatus&, const TunnelRuntimeStatus&) = default;
};

std::ostream& operator<<(std::ostream& out, const TunnelRuntimeStatus& value);

// One recorded happening of a tunnel.
struct TunnelEvent {
    class Kind {
      public:
        enum Case : std::uint8_t {
            started,
            stopped,
            handshake,
            endpointChanged,
            networkChanged,
            sleep,
            wake,
            reconnect,
            warning,
            error
        };
        static constexpr std::array<std::string_view, 10> rawValues{
            "started", "stopped", "handshake", "endpointChanged", "networkChanged",
            "sleep",   "wake",    "reconnect", "warning",         "error"};
        TULVO_RAW_ENUM_MEMBERS(Kind, 10)
    };

    std::uint64_t id = 0;  // increasing, given by the provider's event log
    Date date;
    Kind kind;
    std::string message;  // redacted English text of at most 300 characters

    friend bool operator==(const TunnelEvent&, const TunnelEvent&) = default;
};

std::ostream& operator<<(std::ostream& out, const TunnelEvent& value);

namespace json {
// Raw values as JSON strings; any other string fails with a data-corrupted error.
template <>
struct Coding<TunnelHealth> {
    static Value encode(TunnelHealth value);
    static TunnelHealth decode(const Decoder& d);
};
template <>
struct Coding<TunnelEvent::Kind> {
    static Value encode(TunnelEvent::Kind value);
    static TunnelEvent::Kind decode(const Decoder& d);
};
// Keys named as the fields ("interfaceName" left out when absent); "stats" in the engine's snake_case form.
template <>
struct Coding<TunnelRuntimeStatus> {
    static Value encode(const TunnelRuntimeStatus& value);
    static TunnelRuntimeStatus decode(const Decoder& d);
};
// {"id", "date", "kind", "message"}, all required.
template <>
struct Coding<TunnelEvent> {
    static Value encode(const TunnelEvent& value);
    static TunnelEvent decode(const Decoder& d);
};
}  // namespace json

}  // namespace tulvo

TULVO_RAW_ENUM_HASH(tulvo::TunnelHealth)
TULVO_RAW_ENUM_HASH(tulvo::TunnelEvent::Kind)

#pragma once
// The messages of the app's control socket, the per-tunnel summary its answers carry, and the handler
// interface that serves requests.
//
// Tagged unions: `value` holds one case. In JSON a message is an object with exactly one key, the case
// name, over an object of the case's fields ("_0" for an unnamed field).

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "TulvoKit/IPCIDR.hpp"
#include "TulvoKit/JsonFwd.hpp"
#include "TulvoKit/MessageUnion.hpp"
#include "TulvoKit/RawEnum.hpp"
#include "TulvoKit/RuntimeStatus.hpp"
#include "TulvoKit/UUID.hpp"

namespace tulvo {

struct ControlRequest : MessageUnion<ControlRequest> {
    struct List {
        friend bool operator==(const List&, const List&) = default;
    };
    // One tunnel by name, or all when absent.
    struct Status {
        std::optional<std::string> tunnel = std::nullopt;
        friend bool operator==(const Status&, const Status&) = default;
    };
    struct Up {
        std::string tunnel;
        friend bool operator==(const Up&, const Up&) = default;
    };
    struct Down {
        std::string tunnel;
        friend bool operator==(const Down&, const Down&) = default;
    };
    struct Reconnect {
        std::string tunnel;
        friend bool operator==(const Reconnect&, const Reconnect&) = default;
    };
    struct ImportConfig {
        std::string name;
        std::string wgQuick;
        bool replace = false;  // replace a tunnel of that name
        friend bool operator==(const ImportConfig&, const ImportConfig&) = default;
    };
    struct Remove {
        std::string tunnel;
        friend bool operator==(const Remove&, const Remove&) = default;
    };
    struct Diagnostics {
        std::string tunnel;
        friend bool operator==(const Diagnostics&, const Diagnostics&) = default;
    };
    using Variant = std::variant<List, Status, Up, Down, Reconnect, ImportConfig, Remove, Diagnostics>;

    Variant value;

    static ControlRequest list() { return of(List{}); }
    static ControlRequest status(std::optional<std::string> tunnel = std::nullopt) {
        return of(Status{std::move(tunnel)});
    }
    static ControlRequest up(std::string tunnel) { return of(Up{std::move(tunnel)}); }
    static ControlRequest down(std::string tunnel) { return of(Down{std::move(tunnel)}); }
    static ControlRequest reconnect(std::string tunnel) { return of(Reconnect{std::move(tunnel)}); }
    static ControlRequest importConfig(std::string name, std::string wgQuick, bool replace) {
        return of(ImportConfig{std::move(name), std::move(wgQuick), replace});
    }
    static ControlRequest remove(std::string tunnel) { return of(Remove{std::move(tunnel)}); }
    static ControlRequest diagnostics(std::string tunnel) { return of(Diagnostics{std::move(tunnel)}); }

    // The case name as in JSON: "list", "status", "up", "down", "reconnect", "importConfig", "remove",
    // "diagnostics".
    std::string_view caseName() const noexcept;

    friend bool operator==(const ControlRequest&, const ControlRequest&) = default;
};

// One tunnel as the app sees it. Brace initialisation takes the fields in order; with designated
// initialisers `runtime` and `lastError` may be left out (absent).
struct TunnelSummary {
    class State {
      public:
        enum Case : std::uint8_t { disconnected, connecting, connected, reasserting, disconnecting, invalid };
        static constexpr std::array<std::string_view, 6> rawValues{
            "disconnected", "connecting", "connected", "reasserting", "disconnecting", "invalid"};
        TULVO_RAW_ENUM_MEMBERS(State, 6)
    };

    UUID id;
    std::string name;
    State state;
    std::vector<IPCIDR> addresses;  // of the configuration's interface
    std::vector<IPCIDR> routes;     // the configuration's routes
    bool onDemand = false;
    std::optional<TunnelRuntimeStatus> runtime = std::nullopt;  // while the tunnel runs
    std::optional<std::string> lastError = std::nullopt;
    bool hasCompletedHandshake = false;

    friend bool operator==(const TunnelSummary&, const TunnelSummary&) = default;
};

std::ostream& operator<<(std::ostream& out, const TunnelSummary& value);

struct ControlResponse : MessageUnion<ControlResponse> {
    struct Tunnels {
        std::vector<TunnelSummary> tunnels;
        friend bool operator==(const Tunnels&, const Tunnels&) = default;
    };
    struct Ok {
        std::string message;  // what happened
        friend bool operator==(const Ok&, const Ok&) = default;
    };
    struct Diagnostics {
        std::string report;
        friend bool operator==(const Diagnostics&, const Diagnostics&) = default;
    };
    struct Failure {
        std::string message;  // why
        friend bool operator==(const Failure&, const Failure&) = default;
    };
    using Variant = std::variant<Tunnels, Ok, Diagnostics, Failure>;

    Variant value;

    static ControlResponse tunnels(std::vector<TunnelSummary> tunnels) {
        return of(Tunnels{std::move(tunnels)});
    }
    static ControlResponse ok(std::string message) { return of(Ok{std::move(message)}); }
    static ControlResponse diagnostics(std::string report) { return of(Diagnostics{std::move(report)}); }
    static ControlResponse failure(std::string message) { return of(Failure{std::move(message)}); }

    // "tunnels", "ok", "diagnostics" or "failure".
    std::string_view caseName() const noexcept;

    friend bool operator==(const ControlResponse&, const ControlResponse&) = default;
};

// Stream output names the case (and the texts of ok and failure), never configuration text.
std::ostream& operator<<(std::ostream& out, const ControlRequest& value);
std::ostream& operator<<(std::ostream& out, const ControlResponse& value);

// What the control socket's request handler adopts.
class ControlHandling {
  public:
    virtual ~ControlHandling() = default;

    // Serves one request. The handler answers by calling `reply` exactly once, on any thread, possibly
    // after returning; it never fails: every failure is a `failure` response. It must not throw.
    virtual void handle(ControlRequest request, std::function<void(ControlResponse)> reply) = 0;
};

namespace json {
// The raw value as a JSON string; any other string fails with a data-corrupted error.
template <>
struct Coding<TunnelSummary::State> {
    static Value encode(TunnelSummary::State value);
    static TunnelSummary::State decode(const Decoder& d);
};
// Keys named as the fields; "id" as the upper-case UUID text; "runtime" and "lastError" left out when
// absent and read as absent when missing or null.
template <>
struct Coding<TunnelSummary> {
    static Value encode(const TunnelSummary& value);
    static TunnelSummary decode(const Decoder& d);
};
template <>
struct Coding<ControlRequest> {
    static Value encode(const ControlRequest& value);
    static ControlRequest decode(const Decoder& d);
};
template <>
struct Coding<ControlResponse> {
    static Value encode(const ControlResponse& value);
    static ControlResponse decode(const Decoder& d);
};
}  // namespace json

}  // namespace tulvo

TULVO_RAW_ENUM_HASH(tulvo::TunnelSummary::State)

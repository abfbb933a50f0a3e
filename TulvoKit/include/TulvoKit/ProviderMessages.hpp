#pragma once
// The message pair between the app and the packet-tunnel provider of a running tunnel.
//
// Tagged unions: `value` holds one case. In JSON a message is an object with exactly one key, the case
// name, over an object of the case's fields ("_0" for an unnamed field, {} for a case without fields).

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "TulvoKit/JsonFwd.hpp"
#include "TulvoKit/MessageUnion.hpp"
#include "TulvoKit/RuntimeStatus.hpp"

namespace tulvo {

struct ProviderRequest : MessageUnion<ProviderRequest> {
    struct Status {
        friend bool operator==(const Status&, const Status&) = default;
    };
    struct Events {
        friend bool operator==(const Events&, const Events&) = default;
    };
    struct Reconnect {
        friend bool operator==(const Reconnect&, const Reconnect&) = default;
    };
    // The wg-quick text of the tunnel with this UUID, for later on-demand starts; without text, the
    // provider deletes its stored copy.
    struct Store {
        std::string tunnelID;
        std::optional<std::string> wgQuick = std::nullopt;
        friend bool operator==(const Store&, const Store&) = default;
    };
    using Variant = std::variant<Status, Events, Reconnect, Store>;

    Variant value;

    static ProviderRequest status() { return of(Status{}); }
    static ProviderRequest events() { return of(Events{}); }
    static ProviderRequest reconnect() { return of(Reconnect{}); }
    static ProviderRequest store(std::string tunnelID, std::optional<std::string> wgQuick) {
        return of(Store{std::move(tunnelID), std::move(wgQuick)});
    }

    // "status", "events", "reconnect" or "store".
    std::string_view caseName() const noexcept;

    friend bool operator==(const ProviderRequest&, const ProviderRequest&) = default;
};

struct ProviderResponse : MessageUnion<ProviderResponse> {
    struct Status {
        TunnelRuntimeStatus status;
        friend bool operator==(const Status&, const Status&) = default;
    };
    struct Events {
        std::vector<TunnelEvent> events;  // oldest first
        friend bool operator==(const Events&, const Events&) = default;
    };
    struct Ok {
        friend bool operator==(const Ok&, const Ok&) = default;
    };
    struct Failure {
        std::string message;  // English, meant to be shown
        friend bool operator==(const Failure&, const Failure&) = default;
    };
    using Variant = std::variant<Status, Events, Ok, Failure>;

    Variant value;

    static ProviderResponse status(TunnelRuntimeStatus status) { return of(Status{std::move(status)}); }
    static ProviderResponse events(std::vector<TunnelEvent> events) { return of(Events{std::move(events)}); }
    static ProviderResponse ok() { return of(Ok{}); }
    static ProviderResponse failure(std::string message) { return of(Failure{std::move(message)}); }

    // "status", "events", "ok" or "failure".
    std::string_view caseName() const noexcept;

    friend bool operator==(const ProviderResponse&, const ProviderResponse&) = default;
};

// Stream output names the case only (a store request carries configuration text).
std::ostream& operator<<(std::ostream& out, const ProviderRequest& value);
std::ostream& operator<<(std::ostream& out, const ProviderResponse& value);

namespace json {
template <>
struct Coding<ProviderRequest> {
    static Value encode(const ProviderRequest& value);
    static ProviderRequest decode(const Decoder& d);
};
template <>
struct Coding<ProviderResponse> {
    static Value encode(const ProviderResponse& value);
    static ProviderResponse decode(const Decoder& d);
};
}  // namespace json

}  // namespace tulvo

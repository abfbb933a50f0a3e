/*
 * Converts control requests, responses and tunnel summaries to JSON values and back, and prints
 * short forms of them to streams. A request or response is a variant whose index picks a case name
 * from one of two tables; encoding wraps that name and the case's fields with unionValue. Decoding
 * gives the same table to unionCase and switches on the index it returns. The variant
 * alternatives, the tables and the switch labels must therefore stay in one shared order.
 */
#include "TulvoKit/ControlMessages.hpp"

#include "TulvoKit/Json.hpp"

namespace tulvo {

namespace {
// A name's position is both the variant index and the switch label in decode: "up" sits at 2, and
// case 2 builds an up request. Inserting a name in the middle shifts the later ones, so the
// variant and the switch have to move with it.
constexpr std::array<std::string_view, 8> requestCases = {
    "list", "status", "up", "down", "reconnect", "importConfig", "remove", "diagnostics"};
// "failure" at position 3 has no label of its own in decode; the default branch handles it.
constexpr std::array<std::string_view, 4> responseCases = {"tunnels", "ok", "diagnostics", "failure"};
}  // namespace

std::string_view ControlRequest::caseName() const noexcept {
    return requestCases[value.index()];
}
std::string_view ControlResponse::caseName() const noexcept {
    return responseCases[value.index()];
}

// Leaves the fields out, so the wgQuick text of an import does not end up in the stream.
std::ostream& operator<<(std::ostream& out, const ControlRequest& value) {
    return out << "ControlRequest." << value.caseName();
}

// Ok and Failure add their message, while Tunnels adds just its count, as in
// "ControlResponse.tunnels(3)". A Diagnostics response prints its bare case name, which keeps the
// report out of the stream.
std::ostream& operator<<(std::ostream& out, const ControlResponse& value) {
    out << "ControlResponse." << value.caseName();
    if (const auto* ok = value.as<ControlResponse::Ok>()) out << "(" << ok->message << ")";
    if (const auto* failure = value.as<ControlResponse::Failure>()) out << "(" << failure->message << ")";
    if (const auto* tunnels = value.as<ControlResponse::Tunnels>())
        out << "(" << tunnels->tunnels.size() << ")";
    return out;
}

std::ostream& operator<<(std::ostream& out, const TunnelSummary& value) {
    return out << "TunnelSummary(" << value.id << ", " << value.name << ", " << value.state << ")";
}

namespace json {

Value Coding<TunnelSummary::State>::encode(TunnelSummary::State value) {
    return encodeRawValue(value);
}

TunnelSummary::State Coding<TunnelSummary::State>::decode(const Decoder& d) {
    return decodeRawValue<TunnelSummary::State>(d, "State");
}

Value Coding<TunnelSummary>::encode(const TunnelSummary& value) {
    Value object = Value::object();
    object["id"] = encodeValue(value.id);
    object["name"] = value.name;
    object["state"] = encodeValue(value.state);
    object["addresses"] = encodeValue(value.addresses);
    object["routes"] = encodeValue(value.routes);
    object["onDemand"] = value.onDemand;
    encodeIfPresent(object, "runtime", value.runtime);
    encodeIfPresent(object, "lastError", value.lastError);
    object["hasCompletedHandshake"] = value.hasCompletedHandshake;
    return object;
}

// The braces are filled by position. addresses and routes share one type, as do the two booleans,
// so swapping either pair would still compile and silently exchange the data.
TunnelSummary Coding<TunnelSummary>::decode(const Decoder& d) {
    const auto object = d.object();
    const auto id = object.decode<UUID>("id");
    auto name = object.decode<std::string>("name");
    const auto state = object.decode<TunnelSummary::State>("state");
    auto addresses = object.decode<std::vector<IPCIDR>>("addresses");
    auto routes = object.decode<std::vector<IPCIDR>>("routes");
    const auto onDemand = object.decode<bool>("onDemand");
    auto runtime = object.decodeIfPresent<TunnelRuntimeStatus>("runtime");
    auto lastError = object.decodeIfPresent<std::string>("lastError");
    const auto hasCompletedHandshake = object.decode<bool>("hasCompletedHandshake");
    return TunnelSummary{id,
                         std::move(name),
                         state,
                         std::move(addresses),
                         std::move(routes),
                         onDemand,
                         std::move(runtime),
                         std::move(lastError),
                         hasCompletedHandshake};
}

Value Coding<ControlRequest>::encode(const ControlRequest& value) {
    Value fields = Value::object();
    // The branches are chosen at compile time for each alternative. List matches none of them and
    // keeps an empty fields object.
    std::visit(
        [&](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            // The tunnel of a status request is optional, so it needs its own branch ahead of the
            // general one; decode mirrors this with decodeIfPresent.
            if constexpr (std::is_same_v<C, ControlRequest::Status>) {
                encodeIfPresent(fields, "tunnel", c.tunnel);
            } else if constexpr (std::is_same_v<C, ControlRequest::ImportConfig>) {
                fields["name"] = c.name;
                fields["wgQuick"] = c.wgQuick;
                fields["replace"] = c.replace;
            } else if constexpr (!std::is_same_v<C, ControlRequest::List>) {
                // Up, down, reconnect, remove and diagnostics share this line. A new alternative
                // without a tunnel member fails to compile here until it gets its own branch.
                fields["tunnel"] = c.tunnel;
            }
        },
        value.value);
    return unionValue(value.caseName(), std::move(fields));
}

ControlRequest Coding<ControlRequest>::decode(const Decoder& d) {
    const auto [index, fields] = unionCase(d, requestCases);
    // A structured binding cannot be captured by name in C++17, hence the init-capture. The field
    // is read when the lambda is called, so list, which carries no tunnel, does not ask for one.
    const auto tunnel = [&fields = fields] { return fields.decode<std::string>("tunnel"); };
    switch (index) {
        case 0:
            return ControlRequest::list();
        case 1:
            return ControlRequest::status(fields.decodeIfPresent<std::string>("tunnel"));
        case 2:
            return ControlRequest::up(tunnel());
        case 3:
            return ControlRequest::down(tunnel());
        case 4:
            return ControlRequest::reconnect(tunnel());
        case 5: {
            // Separate statements fix the reading order. As call arguments the three reads could
            // run in any order, and with several bad fields the one reported first could vary.
            auto name = fields.decode<std::string>("name");
            auto wgQuick = fields.decode<std::string>("wgQuick");
            const auto replace = fields.decode<bool>("replace");
            return ControlRequest::importConfig(std::move(name), std::move(wgQuick), replace);
        }
        case 6:
            return ControlRequest::remove(tunnel());
        // Index 7, diagnostics, lands here. A ninth name in the table would too, until it is given
        // its own case.
        default:
            return ControlRequest::diagnostics(tunnel());
    }
}

Value Coding<ControlResponse>::encode(const ControlResponse& value) {
    Value fields = Value::object();
    std::visit(
        [&](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            // Tunnels and Diagnostics store their single value under "_0", Ok and Failure under
            // "message". The decoder below has to use the same key for the same case.
            if constexpr (std::is_same_v<C, ControlResponse::Tunnels>) {
                fields["_0"] = encodeValue(c.tunnels);
            } else if constexpr (std::is_same_v<C, ControlResponse::Diagnostics>) {
                fields["_0"] = c.report;
            } else {
                fields["message"] = c.message;
            }
        },
        value.value);
    return unionValue(value.caseName(), std::move(fields));
}

ControlResponse Coding<ControlResponse>::decode(const Decoder& d) {
    const auto [index, fields] = unionCase(d, responseCases);
    switch (index) {
        case 0:
            return ControlResponse::tunnels(fields.decode<std::vector<TunnelSummary>>("_0"));
        case 1:
            return ControlResponse::ok(fields.decode<std::string>("message"));
        case 2:
            return ControlResponse::diagnostics(fields.decode<std::string>("_0"));
        default:
            return ControlResponse::failure(fields.decode<std::string>("message"));
    }
}

}  // namespace json
}  // namespace tulvo

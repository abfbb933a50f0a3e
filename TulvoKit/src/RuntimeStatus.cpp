/*
 * Turns a tunnel's runtime status and its events into readable text, and into JSON and back. Each
 * Coding specialization pairs an encode with a decode over the same key names, so a key has to
 * change in both at once. The two enums go through the raw value helpers, while the structs are
 * built up key by key as objects.
 */
#include "TulvoKit/RuntimeStatus.hpp"

#include "TulvoKit/Json.hpp"

namespace tulvo {

// Resolved endpoints and the engine version are left out of the text, and the interface name shows
// up only when it is set.
std::ostream& operator<<(std::ostream& out, const TunnelRuntimeStatus& value) {
    out << "TunnelRuntimeStatus(" << value.health;
    if (value.interfaceName) out << ", " << *value.interfaceName;
    return out << ", started " << iso8601String(value.startedAt) << ", " << value.stats << ")";
}

std::ostream& operator<<(std::ostream& out, const TunnelEvent& value) {
    return out << "TunnelEvent(" << value.id << ", " << iso8601String(value.date) << ", " << value.kind
               << ", " << value.message << ")";
}

namespace json {

Value Coding<TunnelHealth>::encode(TunnelHealth value) {
    return encodeRawValue(value);
}
TunnelHealth Coding<TunnelHealth>::decode(const Decoder& d) {
    return decodeRawValue<TunnelHealth>(d, "TunnelHealth");
}

Value Coding<TunnelEvent::Kind>::encode(TunnelEvent::Kind value) {
    return encodeRawValue(value);
}
TunnelEvent::Kind Coding<TunnelEvent::Kind>::decode(const Decoder& d) {
    return decodeRawValue<TunnelEvent::Kind>(d, "Kind");
}

Value Coding<TunnelRuntimeStatus>::encode(const TunnelRuntimeStatus& value) {
    Value object = Value::object();
    object["health"] = encodeValue(value.health);
    // This is the one optional key: decode reads it with decodeIfPresent, while the other keys are
    // read with plain decode.
    encodeIfPresent(object, "interfaceName", value.interfaceName);
    object["stats"] = encodeValue(value.stats);
    object["resolvedEndpoints"] = encodeValue(value.resolvedEndpoints);
    object["startedAt"] = encodeValue(value.startedAt);
    object["engineVersion"] = value.engineVersion;
    return object;
}

TunnelRuntimeStatus Coding<TunnelRuntimeStatus>::decode(const Decoder& d) {
    const auto object = d.object();
    const auto health = object.decode<TunnelHealth>("health");
    auto interfaceName = object.decodeIfPresent<std::string>("interfaceName");
    auto stats = object.decode<EngineStats>("stats");
    auto resolved = object.decode<std::map<std::string, std::string>>("resolvedEndpoints");
    const auto startedAt = object.decode<Date>("startedAt");
    auto engineVersion = object.decode<std::string>("engineVersion");
    // Values are passed by position, so a field added to TunnelRuntimeStatus must also find its
    // matching place here.
    return TunnelRuntimeStatus{health,    std::move(interfaceName), std::move(stats), std::move(resolved),
                               startedAt, std::move(engineVersion)};
}

Value Coding<TunnelEvent>::encode(const TunnelEvent& value) {
    Value object = Value::object();
    object["id"] = value.id;
    object["date"] = encodeValue(value.date);
    object["kind"] = encodeValue(value.kind);
    object["message"] = value.message;
    return object;
}

TunnelEvent Coding<TunnelEvent>::decode(const Decoder& d) {
    const auto object = d.object();
    const auto id = object.decode<std::uint64_t>("id");
    const auto date = object.decode<Date>("date");
    const auto kind = object.decode<TunnelEvent::Kind>("kind");
    auto message = object.decode<std::string>("message");
    return TunnelEvent{id, date, kind, std::move(message)};
}

}  // namespace json
}  // namespace tulvo

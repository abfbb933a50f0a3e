/*
 * Names, prints and encodes the requests and responses exchanged with the provider. Each message
 * is a variant and becomes a JSON object with one key, the case name, whose value holds the
 * fields. The variant's index picks the name when writing, and the name's position in the list
 * picks the case when reading.
 */
#include "TulvoKit/ProviderMessages.hpp"

#include "TulvoKit/Json.hpp"

namespace tulvo {

namespace {
// Both lists are indexed by the variant's index, so their order must match its alternatives. The
// decoders repeat the names and need the same order.
constexpr std::string_view requestCases[] = {"status", "events", "reconnect", "store"};
constexpr std::string_view responseCases[] = {"status", "events", "ok", "failure"};
}  // namespace

std::string_view ProviderRequest::caseName() const noexcept {
    return requestCases[value.index()];
}
std::string_view ProviderResponse::caseName() const noexcept {
    return responseCases[value.index()];
}

// Prints the case name only, which keeps a stored wgQuick text out of the stream.
std::ostream& operator<<(std::ostream& out, const ProviderRequest& value) {
    return out << "ProviderRequest." << value.caseName();
}

std::ostream& operator<<(std::ostream& out, const ProviderResponse& value) {
    out << "ProviderResponse." << value.caseName();
    if (const auto* failure = value.as<ProviderResponse::Failure>()) out << "(" << failure->message << ")";
    return out;
}

namespace json {

Value Coding<ProviderRequest>::encode(const ProviderRequest& value) {
    Value fields = Value::object();
    // Only a store request has fields; the others get an empty object, as in {"status":{}}.
    if (const auto* store = value.as<ProviderRequest::Store>()) {
        fields["tunnelID"] = store->tunnelID;
        encodeIfPresent(fields, "wgQuick", store->wgQuick);
    }
    return unionValue(value.caseName(), std::move(fields));
}

ProviderRequest Coding<ProviderRequest>::decode(const Decoder& d) {
    // The index is a position in this list, so reordering the names means renumbering the cases
    // below.
    const auto [index, fields] = unionCase(d, {"status", "events", "reconnect", "store"});
    switch (index) {
        case 0:
            return ProviderRequest::status();
        case 1:
            return ProviderRequest::events();
        case 2:
            return ProviderRequest::reconnect();
        // unionCase returns 0 to 3 here, so this branch is the store case.
        default:
            return ProviderRequest::store(fields.decode<std::string>("tunnelID"),
                                          fields.decodeIfPresent<std::string>("wgQuick"));
    }
}

Value Coding<ProviderResponse>::encode(const ProviderResponse& value) {
    // A case's single value goes under "_0". An ok response matches no branch and keeps an empty
    // object.
    Value fields = Value::object();
    std::visit(
        [&](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, ProviderResponse::Status>) {
                fields["_0"] = encodeValue(c.status);
            } else if constexpr (std::is_same_v<C, ProviderResponse::Events>) {
                fields["_0"] = encodeValue(c.events);
            } else if constexpr (std::is_same_v<C, ProviderResponse::Failure>) {
                fields["_0"] = c.message;
            }
        },
        value.value);
    return unionValue(value.caseName(), std::move(fields));
}

ProviderResponse Coding<ProviderResponse>::decode(const Decoder& d) {
    const auto [index, fields] = unionCase(d, {"status", "events", "ok", "failure"});
    switch (index) {
        case 0:
            return ProviderResponse::status(fields.decode<TunnelRuntimeStatus>("_0"));
        case 1:
            return ProviderResponse::events(fields.decode<std::vector<TunnelEvent>>("_0"));
        case 2:
            return ProviderResponse::ok();
        // Index 3, the failure case, is all that remains.
        default:
            return ProviderResponse::failure(fields.decode<std::string>("_0"));
    }
}

}  // namespace json
}  // namespace tulvo

/*
 * Gathers the shared kit's types for the provider and wraps its two codecs in free functions.
 * Engine documents go through the plain JSON coder, with the configuration going out and the
 * statistics coming back, while the app's messages go through WireCodec in both directions, so the
 * two pairs are not interchangeable. A message is decoded first, then sorted by requestKind, and
 * only a store request is unpacked further. The helpers keep no state.
 */
#pragma once
// The parts of TulvoKit the provider uses, with a few small helpers around them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TulvoKit/ConfigIssue.hpp"
#include "TulvoKit/Date.hpp"
#include "TulvoKit/Endpoint.hpp"
#include "TulvoKit/EngineConfig.hpp"
#include "TulvoKit/EngineStats.hpp"
#include "TulvoKit/IPCIDR.hpp"
#include "TulvoKit/ImportCheck.hpp"
#include "TulvoKit/Json.hpp"
#include "TulvoKit/NetworkPlan.hpp"
#include "TulvoKit/ProviderMessages.hpp"
#include "TulvoKit/Redactor.hpp"
#include "TulvoKit/RuntimeStatus.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"
#include "TulvoKit/TunnelConfig.hpp"
#include "TulvoKit/UUID.hpp"
#include "TulvoKit/WGKey.hpp"
#include "TulvoKit/WireCodec.hpp"

namespace tulvo {

// Wall-clock time, which can jump when the system time is set; the session measures spans with
// Instant instead.
inline Date currentDate() {
    return std::chrono::system_clock::now();
}

// Returns a view, so the text behind value.rawValue() must outlive this call.
template <typename E>
std::string_view rawValue(E value) {
    return value.rawValue();
}

// A key as a map key: its raw bytes.
inline std::string keyBytes(const WGKey& key) {
    return std::string(key.rawValue().begin(), key.rawValue().end());
}

// Statistics before the first read: no listen port, transport up, device open, no peers.
inline EngineStats emptyEngineStats() {
    EngineStats stats;
    stats.transportUp = true;
    stats.tunClosed = false;
    return stats;
}

// The engine's statistics document, read with the plain JSON decoder.
inline EngineStats decodeEngineStats(std::string_view text) {
    return json::decode<EngineStats>(text);
}

inline std::string encodeEngineConfig(const EngineConfig& config) {
    return json::encode(config);
}

// A missing bindInterfaceIndex is passed on as missing, not turned into index 0.
inline EngineConfig makeEngineConfig(const TunnelConfig& tunnel,
                                     const std::map<std::string, std::string>& resolved, std::uint16_t mtu,
                                     std::optional<std::uint32_t> bindInterfaceIndex) {
    return EngineConfig(tunnel, resolved, mtu, bindInterfaceIndex);
}

// The app's messages.
enum class RequestKind { status, events, reconnect, store };

inline ProviderRequest decodeProviderRequest(const std::vector<std::uint8_t>& bytes) {
    // The view borrows the vector's bytes with an explicit length, so no terminating zero is
    // needed.
    return WireCodec::decode<ProviderRequest>(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Store is the fallthrough: a further request type without its own test here would be reported as
// store.
inline RequestKind requestKind(const ProviderRequest& request) {
    if (request.is<ProviderRequest::Status>()) return RequestKind::status;
    if (request.is<ProviderRequest::Events>()) return RequestKind::events;
    if (request.is<ProviderRequest::Reconnect>()) return RequestKind::reconnect;
    return RequestKind::store;
}

using StoreRequest = ProviderRequest::Store;
// Call only after requestKind has returned store, as the result of the cast is dereferenced
// unchecked.
inline StoreRequest storeRequest(const ProviderRequest& request) {
    return *request.as<ProviderRequest::Store>();
}

inline std::vector<std::uint8_t> encodeProviderResponse(const ProviderResponse& response) {
    const std::string text = WireCodec::encode(response);
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace tulvo

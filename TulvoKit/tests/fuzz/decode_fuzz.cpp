// Feeds arbitrary bytes to every decoder of a boundary message or document and to the text parsers of
// the model. Nothing may crash or throw anything but DecodingError, and whatever reads must read back
// equal after writing it out again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "TulvoKit/ControlMessages.hpp"
#include "TulvoKit/Date.hpp"
#include "TulvoKit/Endpoint.hpp"
#include "TulvoKit/EngineConfig.hpp"
#include "TulvoKit/EngineStats.hpp"
#include "TulvoKit/IPCIDR.hpp"
#include "TulvoKit/ManagedPolicy.hpp"
#include "TulvoKit/ProviderMessages.hpp"
#include "TulvoKit/RuntimeStatus.hpp"
#include "TulvoKit/TunnelConfig.hpp"
#include "TulvoKit/TunnelPreferences.hpp"
#include "TulvoKit/UUID.hpp"
#include "TulvoKit/WireCodec.hpp"
#include "TulvoKit/encoding/Base64.hpp"

using namespace tulvo;

namespace {

// Aborts by itself instead of using assert, which NDEBUG would turn off; the fuzzer records the
// abort as a crash.
void check(bool condition) {
    if (!condition) std::abort();
}

// Input that does not decode is a normal outcome and ends the check. Otherwise the values are
// compared, not the texts, because the input need not be spelled the way the encoder writes it.
template <class T>
void roundTrip(std::string_view text) {
    const auto result = WireCodec::tryDecode<T>(text);
    if (!result) return;
    const auto again = WireCodec::tryDecode<T>(WireCodec::encode(result.value()));
    check(again.ok() && again.value() == result.value());
}

// Each comparison is between optionals, so formatted text that no longer parses fails just like
// one that parses to something else.
void textParsers(std::string_view text) {
    if (const auto key = WGKey::fromBase64(text)) check(WGKey::fromBase64(key->base64()) == key);
    if (const auto bytes = base64Decode(text)) check(base64Decode(base64Encode(*bytes)) == bytes);
    if (const auto prefix = IPCIDR::parse(text)) {
        check(IPCIDR::parse(prefix->description()) == prefix);
        check(prefix->contains(prefix->networkAddress()) && prefix->networkAddress().contains(*prefix));
    }
    if (const auto endpoint = Endpoint::parse(text)) {
        check(Endpoint::parse(endpoint->description()) == endpoint);
        (void)endpoint->isIPLiteral();
        (void)endpoint->hostWithoutZone();
    }
    // The written form must keep all the precision the parser accepts, or the second date would
    // differ.
    if (const auto date = parseISO8601(text)) check(parseISO8601(iso8601String(*date)) == date);
    if (const auto id = UUID::fromUUIDString(text)) check(UUID::fromUUIDString(id->uuidString()) == id);
    (void)isValidHostName(text);
    (void)isIPv6Literal(text);
    (void)parseDecimalInt(text);
}

}  // namespace

// Every input goes to all decoders in turn, so one corpus serves them all. An exception that
// escapes from here ends the process and counts as a finding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    roundTrip<ProviderRequest>(text);
    roundTrip<ProviderResponse>(text);
    roundTrip<ControlRequest>(text);
    roundTrip<ControlResponse>(text);
    roundTrip<TunnelSummary>(text);
    roundTrip<TunnelRuntimeStatus>(text);
    roundTrip<TunnelEvent>(text);
    roundTrip<EngineConfig>(text);
    roundTrip<EngineStats>(text);
    roundTrip<TunnelConfig>(text);
    roundTrip<TunnelPreferences>(text);
    roundTrip<ManagedPolicy>(text);
    textParsers(text);
    return 0;
}

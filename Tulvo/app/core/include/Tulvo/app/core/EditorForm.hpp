#pragma once
// The decisions of the editor's form sections: the private and public key row, the peer sections'
// titles and routing choice, which tokens are valid and what separates them, the group field and
// the on-demand rows. The form's widgets draw these and write the user's input to the model.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Tulvo/app/core/EditorModel.hpp"
#include "TulvoKit/TunnelPreferences.hpp"

namespace tulvo::app::core {

// MARK: - Interface section

// The public key row: the public key derived from the private key, or the prompt to enter a valid
// private key. The copy button exists only for a valid key.
struct PublicKeyReadout {
    bool valid = false;
    std::string text;  // the 44-character public key, or "Enter a valid private key"
    friend bool operator==(const PublicKeyReadout&, const PublicKeyReadout&) = default;
};
// The private key is valid when, with spaces and tabs trimmed at both ends, it is standard base64
// of exactly 32 bytes.
PublicKeyReadout publicKeyReadout(std::string_view privateKey);

// The show/hide button of the private key: its label (what accessibility reads) and its symbol.
std::string privateKeyToggleLabel(bool shown);
std::string_view privateKeyToggleSymbol(bool shown);

// A new random private key as base64, for "Generate New Key Pair".
std::string generatedPrivateKey();

// An address or allowed-IPs token is valid when it reads as an address range; the prefix length
// may be left out.
bool isAddressToken(std::string_view token);

// MARK: - Peer sections

// "Peer" when the tunnel has exactly one peer, else "Peer n".
std::string peerTitle(std::size_t peerCount, std::int64_t number);
// "Remove Peer n", also for a single peer.
std::string removePeerLabel(std::int64_t number);

// The "Routing" choice: false is "Listed subnets only", true "All traffic", in menu order.
inline constexpr bool routingChoices[] = {false, true};
std::string routingTitle(bool allTraffic);

// MARK: - Name, group and on demand

// The group field shows the group, or empty text for none; empty text stores none and any other
// text is stored as typed.
std::string groupText(const std::optional<std::string>& group);
std::optional<std::string> groupFromText(std::string text);

// The Wi-Fi networks are separated by line breaks only: commas, spaces and tabs belong to a name.
bool isNetworkNameSeparator(char32_t character);

// "Also on Ethernet" and the Wi-Fi networks are shown only while on demand is on; turning it off
// keeps their values.
bool showsOnDemandDetails(const TunnelPreferences& preferences);

}  // namespace tulvo::app::core

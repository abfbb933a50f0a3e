#include "Tulvo/app/core/EditorForm.hpp"

#include "Tulvo/backend/Utf8.hpp"
#include "TulvoKit/IPCIDR.hpp"
#include "TulvoKit/WGKey.hpp"

namespace tulvo::app::core {

PublicKeyReadout publicKeyReadout(std::string_view privateKey) {
    const auto key = WGKey::fromBase64(trimBlanks(privateKey));
    if (!key) {
        //: Shown in place of the public key while the private key field holds no valid key
        return {false, backend::utf8(QCoreApplication::translate("Tulvo", "Enter a valid private key"))};
    }
    return {true, key->publicKey().base64()};
}

std::string privateKeyToggleLabel(bool shown) {
    if (shown) return backend::utf8(QCoreApplication::translate("Tulvo", "Hide Private Key"));
    return backend::utf8(QCoreApplication::translate("Tulvo", "Show Private Key"));
}

std::string_view privateKeyToggleSymbol(bool shown) {
    return shown ? "eye.slash" : "eye";
}

std::string generatedPrivateKey() {
    return WGKey::generatePrivate().base64();
}

bool isAddressToken(std::string_view token) {
    return IPCIDR::parse(token).has_value();
}

std::string peerTitle(std::size_t peerCount, std::int64_t number) {
    //: Title of the only peer's section
    if (peerCount == 1) return backend::utf8(QCoreApplication::translate("Tulvo", "Peer"));
    //: Title of a peer's section; %1 is the peer's number, counting from 1
    return backend::utf8(QCoreApplication::translate("Tulvo", "Peer %1").arg(number));
}

std::string removePeerLabel(std::int64_t number) {
    //: Accessibility label of a peer's remove button; %1 is the peer's number
    return backend::utf8(QCoreApplication::translate("Tulvo", "Remove Peer %1").arg(number));
}

std::string routingTitle(bool allTraffic) {
    //: Routing choice of a peer: only the listed address ranges go through the tunnel
    if (!allTraffic) return backend::utf8(QCoreApplication::translate("Tulvo", "Listed subnets only"));
    //: Routing choice of a peer: every address goes through the tunnel
    return backend::utf8(QCoreApplication::translate("Tulvo", "All traffic"));
}

std::string groupText(const std::optional<std::string>& group) {
    return group.value_or(std::string());
}

std::optional<std::string> groupFromText(std::string text) {
    if (text.empty()) return std::nullopt;
    return text;
}

bool isNetworkNameSeparator(char32_t c) {
    return (c >= U'\n' && c <= U'\r') || c == U'\u0085' || c == U'\u2028' || c == U'\u2029';
}

bool showsOnDemandDetails(const TunnelPreferences& preferences) {
    return preferences.onDemand;
}

}  // namespace tulvo::app::core

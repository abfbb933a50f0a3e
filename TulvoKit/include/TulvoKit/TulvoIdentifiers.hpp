#pragma once
// The names, keys and codes on which the app and the provider must agree.

namespace tulvo {

namespace TulvoProduct {
// The product name in every user-facing text that names the product.
inline constexpr char name[] = "Tulvo";
// File name of the command-line client of the control socket.
inline constexpr char commandName[] = "tulvo";
}  // namespace TulvoProduct

namespace TulvoIdentifiers {
// The app's identifier: logging subsystem, managed-preferences domain, control socket folder and queues.
inline constexpr char appBundleID[] = "org.tulvo.Tulvo";
// The packet-tunnel provider: provider identifier of every saved configuration, system-extension requests,
// the error domain of provider failures and the name of the provider's store folder.
inline constexpr char extensionBundleID[] = "org.tulvo.Tulvo.tunnel";
// Provider-configuration key whose value is the tunnel's UUID as text.
inline constexpr char providerConfigTunnelIDKey[] = "TunnelID";
// Start-option key of the tunnel's wg-quick text (and of a profile-installed tunnel's text).
inline constexpr char wgQuickConfigKey[] = "WgQuickConfig";
// Start option (Boolean): store the supplied configuration for on-demand starts instead of connecting.
inline constexpr char startOptionStoreOnlyKey[] = "StoreOnly";
// Codes, in the provider's error domain, that end a store-only start that stored, or failed to store.
inline constexpr int storeOnlyCompletedErrorCode = 10;
inline constexpr int storeOnlyFailedErrorCode = 11;
// Service of the keychain items holding each tunnel's wg-quick text (the account is the tunnel's UUID).
inline constexpr char keychainService[] = "org.tulvo.Tulvo.tunnels";
// File name of the app's control socket, in the "control" folder of the app's data folder.
inline constexpr char controlSocketName[] = "control.sock";
}  // namespace TulvoIdentifiers

}  // namespace tulvo

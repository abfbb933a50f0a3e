// A wireguard-go peer in a network namespace, configured with `wg`.
#pragma once

#include "tests/support/netns.hpp"
#include "tests/support/process.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tulvo::testsupport {

struct WgPeerDump {
    std::string publicKey;
    std::string presharedKey;  // "(none)" when unset
    std::string endpoint;      // "(none)" when unknown
    std::string allowedIps;
    std::int64_t latestHandshake = 0;  // unix seconds, 0 = never
    std::uint64_t rxBytes = 0, txBytes = 0;
    std::string persistentKeepalive;  // "off" or seconds
};

class WireguardGoPeer {
  public:
    // Starts wireguard-go in the foreground on a new interface with a unique name (their UAPI
    // sockets share one folder across namespaces), waits until `wg` can reach it, sets the
    // private key and listen port, adds `address` (with prefix) and brings the interface up.
    WireguardGoPeer(const NetNamespace& ns, const std::string& privateKeyBase64, std::uint16_t listenPort,
                    const std::string& address);
    WireguardGoPeer(const WireguardGoPeer&) = delete;
    WireguardGoPeer& operator=(const WireguardGoPeer&) = delete;
    ~WireguardGoPeer();

    const std::string& interfaceName() const { return ifname_; }
    // The wireguard-go process (it runs in the foreground, so this is the process itself).
    pid_t pid() const { return process_.pid(); }
    // `wg set IF peer KEY ...` with the given extra arguments (e.g. {"allowed-ips", "10.0.0.1/32",
    // "endpoint", "10.77.0.1:51820", "persistent-keepalive", "25"}).
    void setPeer(const std::string& publicKeyBase64, const std::vector<std::string>& arguments);
    void removePeer(const std::string& publicKeyBase64);
    // Any `wg` subcommand on this interface: wg(ARGS) runs `wg ARGS` inside the namespace.
    CommandResult wg(const std::vector<std::string>& arguments) const;
    std::vector<WgPeerDump> dump() const;
    std::optional<WgPeerDump> peer(const std::string& publicKeyBase64) const;
    // Stops the process (the interface and its configuration go away), then starts it again with
    // the same key, port and address but no peers.
    void restart();
    std::string log() const { return process_.output(); }

  private:
    void launch();

    const NetNamespace& ns_;
    std::string ifname_, privateKey_, address_;
    std::uint16_t port_;
    std::string keyFile_;
    ChildProcess process_;
};

// A fresh private key from `wg genkey` and its public key from `wg pubkey`.
struct WgKeyPair {
    std::string privateKey, publicKey;
};
WgKeyPair wgGenerateKeyPair();

}  // namespace tulvo::testsupport

/*
 * Runs wireguard-go as a child process in a network namespace and configures it with the wg and ip
 * tools. The constructor and restart share launch, which waits for the interface before it sets
 * the key, port and address and brings the link up. The key file is written once and reused by
 * later launches, but peers are not remembered, so they must be set again after a restart.
 */
#include "tests/support/wireguard_go.hpp"

#include "tests/support/poll.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tulvo::testsupport {

WireguardGoPeer::WireguardGoPeer(const NetNamespace& ns, const std::string& privateKeyBase64,
                                 std::uint16_t listenPort, const std::string& address)
    : ns_(ns),
      ifname_(uniqueName("twg")),
      privateKey_(privateKeyBase64),
      address_(address),
      port_(listenPort) {
    launch();
}

WireguardGoPeer::~WireguardGoPeer() {
    process_.stop();
    if (!keyFile_.empty()) unlink(keyFile_.c_str());
}

void WireguardGoPeer::launch() {
    auto argv = ns_.execPrefix();
    // With -f wireguard-go stays in the foreground, so process_ is the peer itself and stopping it
    // takes the interface down.
    argv.insert(argv.end(), {"wireguard-go", "-f", ifname_});
    process_ = ChildProcess(argv, {"WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1", "LOG_LEVEL=verbose"});
    // The wg and ip commands below need the interface, and wg can show it only once the new
    // process serves it.
    if (!pollUntil(std::chrono::seconds(15), [&] { return wg({"show", ifname_}).ok(); })) {
        throw std::runtime_error("wireguard-go did not come up on " + ifname_ + ":\n" + process_.output());
    }
    // wg takes a private key from a file, not as an argument. The path stays set, so a restart
    // skips this block.
    if (keyFile_.empty()) {
        char path[] = "/tmp/tulvo-wgkey-XXXXXX";
        int fd = mkstemp(path);
        if (fd < 0) throw std::runtime_error("mkstemp failed");
        fchmod(fd, 0600);
        close(fd);
        keyFile_ = path;
        std::ofstream(keyFile_) << privateKey_ << "\n";
    }
    ns_.runChecked({"wg", "set", ifname_, "private-key", keyFile_, "listen-port", std::to_string(port_)});
    std::vector<std::string> addr{"ip", "addr", "add", address_, "dev", ifname_};
    // An address with a colon is IPv6. Without nodad it would stay tentative during duplicate
    // address detection and could not be used at once.
    if (address_.find(':') != std::string::npos) addr.push_back("nodad");
    ns_.runChecked(addr);
    ns_.runChecked({"ip", "link", "set", ifname_, "up"});
}

void WireguardGoPeer::restart() {
    process_.stop();
    // The new process takes the same interface name, so the old interface must be gone first. A
    // wait that times out is not an error here: launch then reports what fails.
    pollUntil(std::chrono::seconds(5), [&] { return !ns_.run({"ip", "link", "show", ifname_}).ok(); });
    launch();
}

CommandResult WireguardGoPeer::wg(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv{"wg"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return ns_.run(argv);
}

void WireguardGoPeer::setPeer(const std::string& publicKeyBase64, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"wg", "set", ifname_, "peer", publicKeyBase64};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ns_.runChecked(argv);
}

void WireguardGoPeer::removePeer(const std::string& publicKeyBase64) {
    ns_.runChecked({"wg", "set", ifname_, "peer", publicKeyBase64, "remove"});
}

std::vector<WgPeerDump> WireguardGoPeer::dump() const {
    auto r = wg({"show", ifname_, "dump"});
    if (!r.ok()) throw std::runtime_error("wg show dump failed: " + r.output);
    std::vector<WgPeerDump> peers;
    std::stringstream lines(r.output);
    std::string line;
    bool first = true;
    while (std::getline(lines, line)) {
        if (first) {
            first = false;  // the interface line
            continue;
        }
        std::vector<std::string> f;
        std::stringstream fields(line);
        std::string x;
        while (std::getline(fields, x, '\t')) f.push_back(x);
        // A peer's line has eight tab-separated fields, and a shorter line is passed over. The
        // number conversions below throw if a field does not start with a number.
        if (f.size() < 8) continue;
        WgPeerDump p;
        p.publicKey = f[0];
        p.presharedKey = f[1];
        p.endpoint = f[2];
        p.allowedIps = f[3];
        p.latestHandshake = std::stoll(f[4]);
        p.rxBytes = std::stoull(f[5]);
        p.txBytes = std::stoull(f[6]);
        p.persistentKeepalive = f[7];
        peers.push_back(p);
    }
    return peers;
}

std::optional<WgPeerDump> WireguardGoPeer::peer(const std::string& publicKeyBase64) const {
    for (auto& p : dump()) {
        if (p.publicKey == publicKeyBase64) return p;
    }
    return std::nullopt;
}

WgKeyPair wgGenerateKeyPair() {
    WgKeyPair k;
    k.privateKey = runChecked({"wg", "genkey"});
    // peer() compares keys exactly and dump's fields have no line end, so the one wg prints is cut
    // off.
    while (!k.privateKey.empty() && (k.privateKey.back() == '\n' || k.privateKey.back() == '\r'))
        k.privateKey.pop_back();
    // The private key arrives as the shell's $0, so it needs no quoting inside the script.
    k.publicKey = runChecked({"sh", "-c", "printf '%s\\n' \"$0\" | wg pubkey", k.privateKey});
    while (!k.publicKey.empty() && (k.publicKey.back() == '\n' || k.publicKey.back() == '\r'))
        k.publicKey.pop_back();
    return k;
}

}  // namespace tulvo::testsupport

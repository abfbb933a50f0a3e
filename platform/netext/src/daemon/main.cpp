// tulvo-netd: the network-extension service. `tulvo-netd [options]` serves; `tulvo-netd approve`
// records an administrator's approval of the tunnel provider.
#include "Daemon.hpp"
#include "Log.hpp"

#include <sodium.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>

namespace {

using tulvo::netd::Dns;
using tulvo::netd::Options;

const char* usage =
    "usage: tulvo-netd [options]\n"
    "       tulvo-netd approve [--socket PATH]\n"
    "\n"
    "  --socket PATH          Unix socket for clients (default /run/tulvo/netd.sock)\n"
    "  --state-dir DIR        configurations and approval (default /var/lib/tulvo-netd)\n"
    "  --profiles-dir DIR     profile-installed tunnels (default /etc/org.tulvo.Tulvo/profiles)\n"
    "  --provider PATH        the provider executable, owned by root\n"
    "  --group NAME           group that may use the socket (default netdev)\n"
    "  --extension-id ID      bundle identifier of the provider extension\n"
    "  --require-approval     the provider runs only after `tulvo-netd approve`\n"
    "  --dns MODE             auto, resolved, resolvconf or off (default auto)\n"
    "  --resolvconf PATH      the resolvconf program to use\n"
    "  --no-sleep-monitor     do not follow logind's sleep and wake\n"
    "  --no-network-monitor   do not follow network changes\n"
    "  --max-storage-per-user BYTES  what one user's configurations may take in all\n"
    "                         (default 4194304)\n"
    "  --request-timeout MS, --message-timeout MS, --stop-timeout MS, --sleep-timeout MS,\n"
    "  --network-debounce MS  time limits (defaults 10000, 30000, 20000, 10000, 1000)\n";

// stoll stops at the first character it cannot use, so comparing `used` with the length refuses
// trailing text: "10s" gives 2 against 3 and throws. The value must lie between 1 and 3600000,
// which is one hour; zero is refused. Text with no digits or too many makes stoll itself throw,
// and the handler in main treats both cases alike.
std::chrono::milliseconds parseMilliseconds(const std::string& text) {
    std::size_t used = 0;
    long long v = std::stoll(text, &used);
    if (used != text.size() || v < 1 || v > 3'600'000) throw std::invalid_argument("time");
    return std::chrono::milliseconds(v);
}

// Follows the same strict rule, up to 1 << 40 bytes (1 TiB). The range is checked while the value
// is still signed; cast first, a negative number would become a huge size.
std::size_t parseBytes(const std::string& text) {
    std::size_t used = 0;
    long long v = std::stoll(text, &used);
    if (used != text.size() || v < 1 || v > (1LL << 40)) throw std::invalid_argument("bytes");
    return static_cast<std::size_t>(v);
}

// Sends one JSON line to the serving process over its Unix socket and blocks until one line comes
// back. The return value becomes the exit status: 0 only if the answer has a "result".
int approve(const std::string& socketPath) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The structure starts zeroed and the last byte of sun_path is never written, so the path
    // stays null-terminated.
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::fprintf(stderr, "tulvo-netd: cannot reach %s: %s\n", socketPath.c_str(), std::strerror(errno));
        return 1;
    }
    std::string request = "{\"id\":1,\"op\":\"approve\"}\n";
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return 1;
    // A stream socket may deliver the answer in pieces, so they are collected until a newline is
    // seen or read returns 0 or an error.
    std::string reply;
    char buf[4096];
    ssize_t n;
    while (reply.find('\n') == std::string::npos && (n = read(fd, buf, sizeof buf)) > 0) reply.append(buf, n);
    close(fd);
    try {
        // If the peer closed without a newline, find returns npos and substr takes all that was
        // received. Text that does not parse ends in the handler below.
        auto doc = tulvo::netext::wire::parseObject(reply.substr(0, reply.find('\n')));
        if (doc.contains("result")) {
            std::puts("The tunnel provider is approved.");
            return 0;
        }
        tulvo::netext::wire::Reader r(doc, "");
        std::fprintf(stderr, "tulvo-netd: %s\n",
                     tulvo::netext::wire::errorFrom(r.object("error")).localizedDescription.c_str());
    } catch (const std::exception&) {
        std::fprintf(stderr, "tulvo-netd: no readable answer\n");
    }
    return 1;
}

}  // namespace

// Reads the whole command line first, then either acts as the approve client or becomes the
// service. Exit status 2 means a bad command line, 1 a failure to start or to approve, 0 a normal
// end.
int main(int argc, char** argv) {
    // libsodium returns 1 if it was already initialised, so only a negative result is a failure.
    if (sodium_init() < 0) return 1;
    Options options;
    // These build-time values are set before parsing, so that --provider can still replace the
    // path; no option changes the two versions.
    options.providerPath = TULVO_NETD_DEFAULT_PROVIDER;
    options.providerShortVersion = TULVO_NETD_VERSION;
    options.providerVersion = TULVO_NETD_BUILD;
    bool approveCommand = false;
    try {
        for (int i = 1; i < argc; ++i) {
            std::string arg = argv[i];
            // Moves `i` on to the value, so the loop does not take it for an option of its own.
            // With "--socket" as the last argument, i + 1 equals argc and the call throws.
            auto value = [&]() -> std::string {
                if (i + 1 >= argc) throw std::invalid_argument(arg);
                return argv[++i];
            };
            // The word counts only in first place: "approve --socket X" works, while "--socket X
            // approve" ends in the last branch as an unknown argument.
            if (arg == "approve" && i == 1) {
                approveCommand = true;
            } else if (arg == "--socket") {
                options.socketPath = value();
            } else if (arg == "--state-dir") {
                options.stateDirectory = value();
            } else if (arg == "--profiles-dir") {
                options.profilesDirectory = value();
            } else if (arg == "--provider") {
                options.providerPath = value();
            } else if (arg == "--group") {
                options.group = value();
            } else if (arg == "--extension-id") {
                options.extensionID = value();
            } else if (arg == "--require-approval") {
                options.requireApproval = true;
            } else if (arg == "--dns") {
                std::string mode = value();
                if (mode == "auto") {
                    options.dnsMode = Dns::Mode::automatic;
                } else if (mode == "resolved") {
                    options.dnsMode = Dns::Mode::resolved;
                } else if (mode == "resolvconf") {
                    options.dnsMode = Dns::Mode::resolvconf;
                } else if (mode == "off") {
                    options.dnsMode = Dns::Mode::off;
                } else {
                    throw std::invalid_argument(arg);
                }
            } else if (arg == "--resolvconf") {
                options.resolvconfPath = value();
            } else if (arg == "--no-sleep-monitor") {
                options.watchSleep = false;
            } else if (arg == "--no-network-monitor") {
                options.watchNetwork = false;
            } else if (arg == "--max-storage-per-user") {
                options.maxStoragePerUser = parseBytes(value());
            } else if (arg == "--request-timeout") {
                options.requestTimeout = parseMilliseconds(value());
            } else if (arg == "--message-timeout") {
                options.messageTimeout = parseMilliseconds(value());
            } else if (arg == "--stop-timeout") {
                options.stopTimeout = parseMilliseconds(value());
            } else if (arg == "--sleep-timeout") {
                options.sleepTimeout = parseMilliseconds(value());
            } else if (arg == "--network-debounce") {
                options.networkDebounce = parseMilliseconds(value());
            } else if (arg == "--help" || arg == "-h") {
                // Returns at once, so arguments after --help are not looked at and root is not
                // needed.
                std::fputs(usage, stdout);
                return 0;
            } else {
                throw std::invalid_argument(arg);
            }
        }
    } catch (const std::exception&) {
        // Unknown options, missing values and numbers out of range all arrive here as exceptions,
        // before a socket is opened.
        std::fputs(usage, stderr);
        return 2;
    }
    // Comes before the root check, so the client command does not demand root here. Of the parsed
    // options it uses only the socket path.
    if (approveCommand) return approve(options.socketPath);
    if (geteuid() != 0) {
        std::fputs("tulvo-netd: must run as root\n", stderr);
        return 1;
    }
    // With the signal ignored, a write to a peer that has gone fails with EPIPE instead of ending
    // the service.
    std::signal(SIGPIPE, SIG_IGN);
    // The argument 1 tells asio that a single thread runs this context, as main does below.
    asio::io_context io(1);
    // Signals are caught from here on: one that arrives while start-up is still under way (the
    // socket already answers) waits for the handler instead of ending the process.
    asio::signal_set signals(io, SIGTERM, SIGINT);
    tulvo::netd::Daemon daemon(io, options);
    try {
        daemon.start();
    } catch (const std::exception& e) {
        tulvo::netd::log::error("daemon", std::string("cannot start: ") + e.what());
        return 1;
    }
    // Waits for one signal only. Since the set stays registered, a second SIGTERM during the
    // shutdown does not kill the process. The context is stopped from the shutdown's callback, so
    // handlers keep running until the daemon has finished.
    signals.async_wait([&](const asio::error_code& ec, int) {
        if (ec) return;
        tulvo::netd::log::info("daemon", "stopping");
        daemon.shutdown([&] { io.stop(); });
    });
    io.run();
    return 0;
}

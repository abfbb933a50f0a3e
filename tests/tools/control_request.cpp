// control_request [--socket PATH] [--signed | --any-server] [--timeout SECONDS] REQUEST [ARGUMENTS]
//
// Sends one request to the app's control socket and prints the response as its JSON line.
//   list | status [TUNNEL] | up TUNNEL | down TUNNEL | reconnect TUNNEL | remove TUNNEL
//   | diagnostics TUNNEL | import NAME [--replace]   (the configuration text on standard input)
// The configuration text travels only on standard input, never in the arguments, which every
// user of the machine can read.
//
// The server is accepted when it runs as this user; with --signed only when it is the installed
// app of this program's own install prefix (as a command-line client installed beside it checks);
// with --any-server always (to see what a server answers another user).
// Exit status: 0 for an answer that is not a failure, 1 for a failure answer, 2 when no answer
// came (the reason on standard error), 64 for a wrong command line.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "TulvoControl/ControlClient.hpp"
#include "TulvoControl/ControlLine.hpp"
#include "TulvoControl/ControlPeer.hpp"
#include "TulvoControl/ControlSocketLocation.hpp"
#include "TulvoControl/ControlTransport.hpp"

namespace {

using tulvo::ControlRequest;

int usage() {
    std::fputs(
        "usage: control_request [--socket PATH] [--signed | --any-server] [--timeout SECONDS] REQUEST "
        "[ARGUMENTS]\n"
        "  list | status [TUNNEL] | up TUNNEL | down TUNNEL | reconnect TUNNEL | remove TUNNEL\n"
        "  | diagnostics TUNNEL | import NAME [--replace]  (the configuration on standard input)\n",
        stderr);
    return 64;
}

std::optional<ControlRequest> requestFrom(const std::vector<std::string>& words) {
    if (words.empty()) return std::nullopt;
    const std::string& verb = words[0];
    const std::size_t count = words.size();
    if (verb == "list" && count == 1) return ControlRequest::list();
    if (verb == "status" && count <= 2)
        return ControlRequest::status(count == 2 ? std::optional<std::string>(words[1]) : std::nullopt);
    if (count != 2 && verb != "import") return std::nullopt;
    if (verb == "up") return ControlRequest::up(words[1]);
    if (verb == "down") return ControlRequest::down(words[1]);
    if (verb == "reconnect") return ControlRequest::reconnect(words[1]);
    if (verb == "remove") return ControlRequest::remove(words[1]);
    if (verb == "diagnostics") return ControlRequest::diagnostics(words[1]);
    if (verb == "import" && (count == 2 || (count == 3 && words[2] == "--replace"))) {
        std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        return ControlRequest::importConfig(words[1], std::move(text), count == 3);
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    tulvo::ControlClient client;
    client.socketPath = tulvo::ControlSocketLocation::defaultSocketPath();
    client.connectTimeout = 5;
    client.responseTimeout = 30;
    client.peerCheck = tulvo::ControlPeer::requireSameUser;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (words.empty() && arg == "--socket" && i + 1 < argc) {
            client.socketPath = argv[++i];
        } else if (words.empty() && arg == "--signed") {
            client.peerCheck = tulvo::ControlPeer::requireSignedApp;
        } else if (words.empty() && arg == "--any-server") {
            client.peerCheck = [](int) {};
        } else if (words.empty() && arg == "--timeout" && i + 1 < argc) {
            try {
                client.responseTimeout = std::stod(argv[++i]);
            } catch (const std::exception&) {
                return usage();
            }
        } else {
            words.push_back(arg);
        }
    }
    const auto request = requestFrom(words);
    if (!request) return usage();
    try {
        const tulvo::ControlResponse response = client.send(*request);
        std::string line = tulvo::encodeControlLine(response);
        std::fwrite(line.data(), 1, line.size(), stdout);
        return response.is<tulvo::ControlResponse::Failure>() ? 1 : 0;
    } catch (const tulvo::ControlTransportError& error) {
        std::fprintf(stderr, "control_request: %s\n", error.errorDescription().c_str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "control_request: %s\n", error.what());
    }
    return 2;
}

// One call of the app-side client, for tests that run it as another user:
//   netext_test_client SOCKET OP [IDENTIFIER] [TEXT]
// ("save" takes a tunnel ID in place of the identifier, and TEXT as the configuration's own
// text; "saveOnDemand" saves one that connects on demand on any network; "retunnel" saves the
// configuration again with the tunnel ID TEXT; "send" sends TEXT as a provider message;
// "startWithText" starts with TEXT as the configuration text of the start options.)
// Prints {"ok": true, ...} or {"error": {...}} on one line; "loadAll" and "load" print the
// configurations as they came, "lastError" the error.
//   netext_test_client SOCKET hold COUNT
// opens COUNT connections one after another, each saying hello and reading its answer, prints
// {"held": accepted, "refused": refused} and keeps the accepted ones open until it is ended.
#include "TulvoKit/TulvoIdentifiers.hpp"
#include "platform/netext/Client.hpp"

#include "../src/common/Wire.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <iostream>
#include <string>
#include <vector>

using namespace tulvo::netext;
using wire::Json;

namespace {

// COUNT raw connections: each says hello and reads one line, a refusal ("id": null) or the answer.
// A refused connection may also be closed before it is read (one that ends without a line).
int hold(const std::string& path, int count) {
    std::vector<int> held;
    int refused = 0;
    for (int i = 0; i < count; ++i) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        const std::string hello = "{\"id\":1,\"op\":\"hello\"}\n";
        std::string line;
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size())) {
            char c;
            while (read(fd, &c, 1) == 1 && c != '\n') line += c;
        }
        const Json answer = Json::parse(line, nullptr, false);
        if (answer.is_object() && answer.contains("result")) {
            held.push_back(fd);
        } else {
            ++refused;
            close(fd);
        }
    }
    std::cout << Json{{"held", held.size()}, {"refused", refused}}.dump() << std::endl;
    for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    if (std::string(argv[2]) == "hold" && argc > 3) return hold(argv[1], std::stoi(argv[3]));
    ClientOptions options;
    options.socketPath = argv[1];
    std::string op = argv[2];
    std::string id = argc > 3 ? argv[3] : "";
    Client client(nullptr, options);
    std::promise<Json> answer;
    auto plain = [&](std::optional<Error> e) {
        answer.set_value(e ? Json{{"error", wire::toJson(*e)}} : Json{{"ok", true}});
    };
    if (op == "loadAll") {
        client.loadAllConfigurations([&](Result<std::vector<Configuration>> r) {
            if (!r.ok()) return answer.set_value({{"error", wire::toJson(r.error())}});
            Json ids = Json::array();
            Json configurations = Json::array();
            for (const auto& c : r.value()) {
                ids.push_back(c.identifier);
                configurations.push_back(wire::toJson(c));
            }
            answer.set_value({{"ok", true}, {"identifiers", ids}, {"configurations", configurations}});
        });
    } else if (op == "load") {
        client.loadConfiguration(id, [&](Result<Configuration> r) {
            answer.set_value(r.ok() ? Json{{"ok", true}, {"configuration", wire::toJson(r.value())}}
                                    : Json{{"error", wire::toJson(r.error())}});
        });
    } else if (op == "save" || op == "saveOnDemand") {
        Configuration c;
        c.localizedDescription = "theirs";
        c.isEnabled = true;
        if (op == "saveOnDemand") {
            c.isOnDemandEnabled = true;
            c.onDemandRules =
                std::vector<OnDemandRule>{{OnDemandRuleAction::connect, InterfaceTypeMatch::any, {}}};
        }
        Dictionary providerConfiguration;
        if (!id.empty()) providerConfiguration[tulvo::TulvoIdentifiers::providerConfigTunnelIDKey] = id;
        if (argc > 4) providerConfiguration[tulvo::TulvoIdentifiers::wgQuickConfigKey] = std::string(argv[4]);
        c.protocolConfiguration = TunnelProviderProtocol{tulvo::TulvoIdentifiers::extensionBundleID,
                                                         "WireGuard", providerConfiguration};
        client.saveConfiguration(c, [&](Result<Configuration> r) {
            answer.set_value(r.ok() ? Json{{"ok", true}, {"identifier", r.value().identifier}}
                                    : Json{{"error", wire::toJson(r.error())}});
        });
    } else if (op == "retunnel") {
        client.loadConfiguration(
            id, [&, tunnelID = std::string(argc > 4 ? argv[4] : "")](Result<Configuration> loaded) {
                if (!loaded.ok()) return answer.set_value({{"error", wire::toJson(loaded.error())}});
                Configuration c = loaded.value();
                c.protocolConfiguration
                    ->providerConfiguration[tulvo::TulvoIdentifiers::providerConfigTunnelIDKey] = tunnelID;
                client.saveConfiguration(c, [&](Result<Configuration> r) {
                    answer.set_value(r.ok() ? Json{{"ok", true}} : Json{{"error", wire::toJson(r.error())}});
                });
            });
    } else if (op == "start") {
        client.startTunnel(id, std::nullopt, plain);
    } else if (op == "startWithOptions") {
        client.startTunnel(id, Dictionary{{"StoreOnly", true}, {"WgQuickConfig", std::string("[Interface]")}},
                           plain);
    } else if (op == "startWithText") {
        client.startTunnel(
            id, Dictionary{{tulvo::TulvoIdentifiers::wgQuickConfigKey, std::string(argc > 4 ? argv[4] : "")}},
            plain);
    } else if (op == "stop") {
        client.stopTunnel(id, plain);
    } else if (op == "remove") {
        client.removeConfiguration(id, plain);
    } else if (op == "message") {
        std::string text = R"({"cmd":"info"})";
        client.sendProviderMessage(id, Bytes(text.begin(), text.end()), [&](Result<std::optional<Bytes>> r) {
            answer.set_value(r.ok() ? Json{{"ok", true}} : Json{{"error", wire::toJson(r.error())}});
        });
    } else if (op == "send") {
        std::string text = argc > 4 ? argv[4] : "";
        client.sendProviderMessage(id, Bytes(text.begin(), text.end()), [&](Result<std::optional<Bytes>> r) {
            if (!r.ok()) return answer.set_value({{"error", wire::toJson(r.error())}});
            const auto& data = r.value();
            answer.set_value(
                {{"ok", true}, {"data", data ? Json(std::string(data->begin(), data->end())) : Json()}});
        });
    } else if (op == "lastError") {
        client.fetchLastDisconnectError(id, [&](Result<std::optional<Error>> r) {
            if (!r.ok()) return answer.set_value({{"error", wire::toJson(r.error())}});
            answer.set_value(
                {{"ok", true}, {"lastError", r.value() ? wire::toJson(*r.value()) : Json(nullptr)}});
        });
    } else if (op == "simulateSleep") {
        client.simulateSleep([&](Result<bool> r) {
            answer.set_value(r.ok() ? Json{{"ok", true}} : Json{{"error", wire::toJson(r.error())}});
        });
    } else {
        return 2;
    }
    std::cout << answer.get_future().get().dump() << std::endl;
    return 0;
}

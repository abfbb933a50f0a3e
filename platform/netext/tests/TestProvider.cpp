// A packet-tunnel provider for tests: it records every call in the file named by its provider
// configuration's "TestLog", behaves as "TestStart" says at start, and obeys JSON commands sent
// as app messages.
#include "TulvoKit/TulvoIdentifiers.hpp"
#include "platform/netext/PacketTunnelProvider.hpp"

#include "../src/common/Wire.hpp"

#include <linux/if_tun.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>

using namespace tulvo::netext;
using wire::Json;

namespace {

constexpr const char* domain = tulvo::TulvoIdentifiers::extensionBundleID;

// An absent key and a value that isn't a string both read as "". Settings tested with empty() are
// therefore on for any non-empty text, so "TestStopHang" set to "false" still hangs the stop.
std::string textOf(const Dictionary& d, const char* key) {
    auto it = d.find(key);
    if (it == d.end()) return {};
    if (auto s = std::get_if<std::string>(&it->second)) return *s;
    return {};
}

// The name of a TUN device whose descriptor this process holds, if any.
std::string tunInTable() {
    // TUNGETIFF fails on a closed descriptor and on one that is not a TUN device, so the first
    // success is the lowest-numbered TUN descriptor. Descriptors from 1024 up are not probed.
    for (int fd = 0; fd < 1024; ++fd) {
        ifreq req{};
        if (ioctl(fd, TUNGETIFF, &req) == 0) return req.ifr_name;
    }
    return {};
}

// The configuration and options kept by startTunnel steer the later calls. Until it has run,
// config_ is empty, so record() writes nothing and the stop does not hang.
class TestProvider : public PacketTunnelProvider {
  public:
    explicit TestProvider(asio::io_context& io) : io_(io) {}

    void startTunnel(std::optional<Dictionary> options, StartCompletion done) override {
        auto protocol = protocolConfiguration();
        // This must come before the first record(), which takes the log's path from config_.
        config_ = protocol ? protocol->providerConfiguration : Dictionary{};
        options_ = options;
        record({{"call", "start"},
                {"options", options ? wire::toJson(*options) : Json(nullptr)},
                {"protocol", protocol ? wire::toJson(*protocol) : Json(nullptr)},
                {"interfaceName", virtualInterfaceName().value_or("")},
                {"tunBeforeSettings", tunInTable()}});
        // A store-only start needs the option to be present, a bool and true. It completes with an
        // error either way, code 10 for stored and 11 for a failed store, and "TestStart" is not
        // looked at.
        if (options) {
            auto it = options->find(tulvo::TulvoIdentifiers::startOptionStoreOnlyKey);
            if (it != options->end() && std::holds_alternative<bool>(it->second) &&
                std::get<bool>(it->second)) {
                bool fails = !textOf(config_, "TestStoreFails").empty();
                done(Error{domain, fails ? 11 : 10, fails ? "store failed" : "stored"});
                return;
            }
        }
        std::string how = textOf(config_, "TestStart");
        if (how == "fail") return done(Error{domain, 5, "The WireGuard engine failed to start: test"});
        // The completion is dropped uncalled, which leaves the start pending.
        if (how == "hang") return;
        // SIGKILL can't be caught, so no completion or destructor runs. The "start" entry is
        // already in the log, because record() closes its stream before it returns.
        if (how == "crash") kill(getpid(), SIGKILL);
        // The settings are JSON text held inside one string value. Without them the start succeeds
        // and no network settings are applied.
        std::string settingsText = textOf(config_, "TestSettings");
        if (settingsText.empty()) return done(std::nullopt);
        auto settings = wire::settingsFrom(wire::Reader(wire::parseObject(settingsText), "settings"));
        // The lambda holds a bare this, so the provider has to outlive the callback. The entry is
        // logged before done, so a client told of the start can already find it.
        setTunnelNetworkSettings(settings, [this, done](std::optional<Error> error) {
            record({{"call", "settingsApplied"},
                    {"error", error ? wire::toJson(*error) : Json(nullptr)},
                    {"tun", tunInTable()}});
            done(error);
        });
    }

    void stopTunnel(StopReason reason, std::function<void()> done) override {
        record({{"call", "stop"}, {"reason", static_cast<int>(reason)}});
        // The stop is logged first, so a hanging stop still leaves its trace.
        if (!textOf(config_, "TestStopHang").empty()) return;
        done();
    }

    void sleep(std::function<void()> done) override {
        record({{"call", "sleep"}});
        // Destroying a timer cancels its wait. The handler owns a share of the timer, which keeps
        // it alive after this method returns until the 200 ms are over.
        auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(200));
        timer->async_wait([this, timer, done](const asio::error_code&) {
            record({{"call", "sleepCompleted"}});
            done();
        });
    }

    void wake() override { record({{"call", "wake"}}); }

    void handleAppMessage(Bytes data, MessageCompletion done) override {
        Json command;
        try {
            // Text that is not a JSON object takes the echo path: the bytes "ping" come back as
            // "ping", with no log entry.
            command = wire::parseObject(std::string(data.begin(), data.end()));
        } catch (const wire::ProtocolError&) {
            return done(data);  // anything else is echoed
        }
        std::string cmd = command.value("cmd", "");
        record({{"call", "message"}, {"cmd", cmd}});
        // It captures its own copy of done, so the delayed and settings replies can use it after
        // this method has returned.
        auto reply = [done](const Json& j) {
            std::string s = j.dump();
            done(Bytes(s.begin(), s.end()));
        };
        if (cmd == "none") return done(std::nullopt);
        if (cmd == "delay") {
            // {"cmd":"delay","ms":500} is answered after 500 ms, and without "ms" after 100. The
            // handler holds the timer for the same reason as in sleep().
            auto timer = std::make_shared<asio::steady_timer>(
                io_, std::chrono::milliseconds(command.value("ms", 100)));
            timer->async_wait([timer, reply](const asio::error_code&) { reply({{"delayed", true}}); });
            return;
        }
        if (cmd == "settings") {
            // Absent or null "settings" pass nullopt on, which is distinct from an object with few
            // fields.
            std::optional<TunnelNetworkSettings> settings;
            if (command.contains("settings") && !command["settings"].is_null())
                settings = wire::settingsFrom(wire::Reader(command["settings"], "settings"));
            // The answer waits for the completion, so "tun" tells what the process holds at that
            // point and not at the time of the request.
            setTunnelNetworkSettings(settings, [reply](std::optional<Error> error) {
                reply({{"error", error ? wire::toJson(*error) : Json(nullptr)}, {"tun", tunInTable()}});
            });
            return;
        }
        if (cmd == "reasserting") {
            setReasserting(command.value("value", false));
            return reply(Json::object());
        }
        if (cmd == "cancel") {
            // With "code" 7 the tunnel is cancelled with error 7 in this domain; without a code it
            // is cancelled with no error.
            std::optional<Error> error;
            if (command.contains("code"))
                error = Error{domain, command["code"].get<std::int64_t>(), "cancelled by test"};
            cancelTunnelWithError(error);
            return reply(Json::object());
        }
        if (cmd == "info") {
            auto protocol = protocolConfiguration();
            // The protocol is read afresh, while the options are those remembered from the last
            // start, or null if there were none.
            return reply({{"pid", getpid()},
                          {"interfaceName", virtualInterfaceName().value_or("")},
                          {"options", options_ ? wire::toJson(*options_) : Json(nullptr)},
                          {"protocol", protocol ? wire::toJson(*protocol) : Json(nullptr)}});
        }
        if (cmd == "crash") kill(getpid(), SIGKILL);
        // An unknown or absent "cmd" ends here and gets its own bytes back, but unlike text that
        // isn't JSON it has been logged.
        done(data);
    }

  private:
    void record(Json entry) {
        std::string path = textOf(config_, "TestLog");
        if (path.empty()) return;
        // Opening, writing and closing under the lock keeps each entry on a line of its own when
        // calls come from several threads.
        std::lock_guard lock(logLock_);
        std::ofstream out(path, std::ios::app);
        out << entry.dump() << "\n";
    }

    asio::io_context& io_;
    Dictionary config_;
    std::optional<Dictionary> options_;
    std::mutex logLock_;
};

}  // namespace

int main() {
    asio::io_context io;
    // The provider keeps a reference to io, so io is declared first and destroyed last.
    TestProvider provider(io);
    return runSystemExtension(io, provider);
}

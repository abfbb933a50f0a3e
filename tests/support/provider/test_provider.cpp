// The packet-tunnel provider that tests run under tulvo-netd (see tests/support/netd.hpp for what
// it does and how a test tells it what to do). Each call reads its behaviour afresh: the keys of
// "behaviour.json" beside the executable, each overridden for one configuration by the provider
// configuration's "Test<Key>" entry ("TestStart" for "start", ...). Every call is appended to the
// log as one JSON line.
#include <limits.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <cctype>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "TulvoKit/ProviderMessages.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"
#include "TulvoKit/WireCodec.hpp"
#include "common/Wire.hpp"
#include "platform/netext/PacketTunnelProvider.hpp"

using namespace tulvo;
using namespace tulvo::netext;
using Json = nlohmann::json;

namespace {

// The error domain of the errors this provider makes up itself.
const std::string domain = TulvoIdentifiers::extensionBundleID;

// readlink adds no terminator, so its return value gives the length and one byte of the buffer
// stays spare. For an executable /opt/t/provider the result is /opt/t; when the link cannot be
// read, it is empty.
std::string folder() {
    char path[PATH_MAX] = {};
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string exe(path, n > 0 ? static_cast<std::size_t>(n) : 0);
    return exe.substr(0, exe.rfind('/'));
}

// Reads the file anew on each call, so a test can change it between two calls. A missing file
// gives empty text, which the non-throwing parse turns into a discarded value; that, like a
// document that is not an object, becomes an empty object, and lookups then take their defaults.
Json behaviourFile() {
    std::ifstream in(folder() + "/behaviour.json");
    std::stringstream text;
    text << in.rdbuf();
    auto doc = Json::parse(text.str(), nullptr, false);
    return doc.is_object() ? doc : Json::object();
}

// The name of a TUN device whose descriptor this process holds, if any.
std::string tunInTable() {
    // The request fails on a closed descriptor and on one that is no TUN device, so both are
    // passed over; the lowest matching descriptor below 1024 wins.
    for (int fd = 0; fd < 1024; ++fd) {
        ifreq req{};
        if (ioctl(fd, TUNGETIFF, &req) == 0) return req.ifr_name;
    }
    return {};
}

// A value of another type counts as absent, just like a missing key.
std::optional<std::string> textOf(const Dictionary& d, const std::string& key) {
    auto it = d.find(key);
    if (it == d.end()) return std::nullopt;
    if (auto s = std::get_if<std::string>(&it->second)) return *s;
    return std::nullopt;
}

// Holds the configuration of the latest start and looks up its scripted behaviour per call. The
// log line comes before the completion, so a test that has seen an answer finds the call in the
// log.
class TestProvider final : public PacketTunnelProvider {
  public:
    explicit TestProvider(asio::io_context& io) : io_(io) {}

    // config_ has to be set before anything is recorded or looked up: record() and setting() read
    // their overrides from it, the path of the log included.
    void startTunnel(std::optional<Dictionary> options, StartCompletion done) override {
        const auto protocol = protocolConfiguration();
        config_ = protocol ? protocol->providerConfiguration : Dictionary{};
        options_ = options;
        const std::string tunnelID =
            textOf(config_, TulvoIdentifiers::providerConfigTunnelIDKey).value_or(std::string());
        if (options) {
            auto storeOnly = options->find(TulvoIdentifiers::startOptionStoreOnlyKey);
            // The type is checked first because std::get throws on any other alternative. A
            // store-only option that is false, or no boolean, leads on to an ordinary start.
            if (storeOnly != options->end() && std::holds_alternative<bool>(storeOnly->second) &&
                std::get<bool>(storeOnly->second)) {
                auto text = options->find(TulvoIdentifiers::wgQuickConfigKey);
                record(
                    {{"call", "storeOnly"},
                     {"tunnelID", tunnelID},
                     {"wgQuick", text == options->end() || !std::holds_alternative<std::string>(text->second)
                                     ? Json(nullptr)
                                     : Json(std::get<std::string>(text->second))}});
                // A store-only start brings no tunnel up, so success is reported as an error too;
                // the code tells the two outcomes apart. Any setting other than "failed" counts as
                // stored.
                const bool failed = setting("storeOnly", "stored") == "failed";
                done(Error{
                    domain,
                    failed ? TulvoIdentifiers::storeOnlyFailedErrorCode
                           : TulvoIdentifiers::storeOnlyCompletedErrorCode,
                    failed ? "The configuration could not be stored." : "The configuration was stored."});
                return;
            }
        }
        const auto identifier = configurationIdentifier();
        // Recorded before the behaviour is chosen, so that a start that fails, hangs or crashes
        // still leaves its line. tunBeforeSettings shows whether a TUN device was already held at
        // this point.
        record({{"call", "start"},
                {"tunnelID", tunnelID},
                {"identifier", identifier ? Json(*identifier) : Json(nullptr)},
                {"lowestListenPort", lowestListenPort()},
                {"options", options ? wire::toJson(*options) : Json(nullptr)},
                {"protocol", protocol ? wire::toJson(*protocol) : Json(nullptr)},
                {"interfaceName", virtualInterfaceName().value_or("")},
                {"tunBeforeSettings", tunInTable()}});
        // Any value but the three below connects. "hang" drops the completion without calling it,
        // and "crash" uses SIGKILL, which cannot be caught, so neither the completion nor any
        // destructor runs.
        const std::string how = setting("start", "connect");
        if (how == "fail") return done(Error{domain, 5, "The WireGuard engine failed to start: test"});
        if (how == "hang") return;
        if (how == "crash") kill(getpid(), SIGKILL);
        // Reset for each start that goes on to connect, so the peer counters in the status answers
        // begin again at their first step.
        startedAt_ = std::chrono::system_clock::now();
        statusRequests_ = 0;
        // Taken as JSON and not through setting(), because the file may hold an object where a
        // provider configuration entry holds that object as text. Without settings the start
        // completes at once and none are applied.
        const Json settings = behaviour("settings");
        if (settings.is_null()) return done(std::nullopt);
        const Json object = settings.is_string() ? wire::parseObject(settings.get<std::string>()) : settings;
        // The start completes only from this callback, with the error of the settings if there is
        // one. The TUN device is looked up again here, to compare with tunBeforeSettings.
        setTunnelNetworkSettings(wire::settingsFrom(wire::Reader(object, "settings")),
                                 [this, done](std::optional<Error> error) {
                                     record({{"call", "settingsApplied"},
                                             {"error", error ? wire::toJson(*error) : Json(nullptr)},
                                             {"tun", tunInTable()}});
                                     done(error);
                                 });
    }

    // "hang" leaves the stop without its completion; the call has been logged by then.
    void stopTunnel(StopReason reason, std::function<void()> done) override {
        record({{"call", "stop"}, {"reason", static_cast<int>(reason)}});
        if (setting("stop", "complete") == "hang") return;
        done();
    }

    void sleep(std::function<void()> done) override {
        record({{"call", "sleep"}});
        // The handler holds the timer as well: destroying a steady_timer cancels its wait, and the
        // local pointer is gone once sleep() returns. The 200 ms keep the two log lines apart, so
        // a test can tell whether the completion was waited for.
        auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(200));
        timer->async_wait([this, timer, done](const asio::error_code&) {
            record({{"call", "sleepCompleted"}});
            done();
        });
    }

    void wake() override { record({{"call", "wake"}}); }

    // Goes through the other overload, so messages are logged and answered alike whichever way
    // they come in.
    void handleAppMessage(Bytes data, MessageCompletion done) override {
        handleAppMessageWithAudience(std::move(data), MessageAudience{}, std::move(done));
    }

    // Commands are handled before the "messages" behaviour is looked up, so a test can still steer
    // a provider that is silent to everything else.
    void handleAppMessageWithAudience(Bytes data, const MessageAudience& audience,
                                      MessageCompletion done) override {
        const std::string text(data.begin(), data.end());
        const Json request = Json::parse(text, nullptr, false);
        // The order of the checks matters: on a constant JSON object, operator[] must not be used
        // with a key that is missing.
        const bool isCommand = request.is_object() && request.contains("cmd") && request["cmd"].is_string();
        const std::string cmd = isCommand ? request["cmd"].get<std::string>() : std::string();
        // A discarded parse result is logged as null, since dumping it would put text into the log
        // that is not JSON.
        record({{"call", "message"},
                {"cmd", cmd},
                {"request", request.is_discarded() ? Json(nullptr) : request},
                {"visible",
                 audience.visibleConfigurations ? Json(*audience.visibleConfigurations) : Json(nullptr)}});
        if (isCommand) return command(cmd, request, data, done);
        const std::string mode = setting("messages", "answer");
        if (mode == "silent") return;  // the completion is never called
        if (mode == "noData") return done(std::nullopt);
        if (mode == "echo") return done(data);
        const std::string encoded = WireCodec::encode(answer(text));
        done(Bytes(encoded.begin(), encoded.end()));
    }

    void forgetConfiguration(std::optional<std::string> identifier, std::optional<std::string> tunnelID,
                             std::function<void(std::optional<Error>)> done) override {
        // Not of any one configuration: to the default log, as the behaviour file has it.
        const Json file = behaviourFile();
        // The path is passed explicitly because the one-argument record() would follow the
        // "TestLog" entry of the last started configuration.
        record({{"call", "forget"},
                {"identifier", identifier ? Json(*identifier) : Json(nullptr)},
                {"tunnelID", tunnelID ? Json(*tunnelID) : Json(nullptr)}},
               file.value("log", ""));
        // value() gives the default only for a missing key and throws when the entry is not a
        // string.
        const std::string how = file.value("forget", "done");
        if (how == "silent") return;
        if (how == "fail") return done(Error{domain, 100, "The stored configuration could not be removed."});
        done(std::nullopt);
    }

    // Reports the copies that are both listed in the file and in `keep`: with keep a and b, and
    // copies of 10 bytes for a and 20 for c, the answer is a with 10. It uses the behaviour file
    // alone, as forgetConfiguration does.
    void sweepStoredCopies(std::vector<std::string> keep, SweepCompletion done) override {
        const Json file = behaviourFile();
        record({{"call", "sweep"}, {"keep", keep}}, file.value("log", ""));
        std::map<std::string, std::uint64_t> kept;
        if (file.contains("copies") && file["copies"].is_object())
            for (const auto& [tunnelID, bytes] : file["copies"].items())
                if (std::find(keep.begin(), keep.end(), tunnelID) != keep.end())
                    kept[tunnelID] = bytes.get<std::uint64_t>();
        done(std::nullopt, std::move(kept));
    }

  private:
    // The test's commands: {"cmd": "...", ...}.
    void command(const std::string& cmd, const Json& request, const Bytes& data,
                 const MessageCompletion& done) {
        // Holds its own copy of the completion, since "delay" and "settings" reply after command()
        // has returned and its reference parameters are gone.
        auto reply = [done](const Json& j) {
            std::string s = j.dump();
            done(Bytes(s.begin(), s.end()));
        };
        if (cmd == "none") return done(std::nullopt);
        if (cmd == "delay") {
            auto timer = std::make_shared<asio::steady_timer>(
                io_, std::chrono::milliseconds(request.value("ms", 100)));
            // The handler shares ownership of the timer, which would otherwise be destroyed on
            // return and cancel the delay.
            timer->async_wait([timer, reply](const asio::error_code&) { reply({{"delayed", true}}); });
            return;
        }
        if (cmd == "settings") {
            // Stays empty when the request has no settings or null, and is passed on like that.
            // The reply waits for the callback, so its "tun" is the device held after the change.
            std::optional<TunnelNetworkSettings> settings;
            if (request.contains("settings") && !request["settings"].is_null())
                settings = wire::settingsFrom(wire::Reader(request["settings"], "settings"));
            setTunnelNetworkSettings(settings, [reply](std::optional<Error> error) {
                reply({{"error", error ? wire::toJson(*error) : Json(nullptr)}, {"tun", tunInTable()}});
            });
            return;
        }
        if (cmd == "reasserting") {
            setReasserting(request.value("value", false));
            return reply(Json::object());
        }
        if (cmd == "cancel") {
            // Without a "code" the tunnel is cancelled with no error at all.
            std::optional<Error> error;
            if (request.contains("code"))
                error = Error{domain, request["code"].get<std::int64_t>(), "cancelled by test"};
            cancelTunnelWithError(error);
            return reply(Json::object());
        }
        // The options are those of the latest start, a store-only one included, whereas the
        // protocol and the interface name are asked for at the time of the command.
        if (cmd == "info") {
            auto protocol = protocolConfiguration();
            return reply({{"pid", getpid()},
                          {"interfaceName", virtualInterfaceName().value_or("")},
                          {"options", options_ ? wire::toJson(*options_) : Json(nullptr)},
                          {"protocol", protocol ? wire::toJson(*protocol) : Json(nullptr)}});
        }
        // The message has been logged already, so the crash leaves a trace. A command that matches
        // none of the above is echoed back byte for byte.
        if (cmd == "crash") kill(getpid(), SIGKILL);
        done(data);
    }

    // What the real provider answers to the app's requests, as far as the tests need.
    ProviderResponse answer(const std::string& text) {
        // Text that does not decode is answered with a failure, so the sender still gets a reply.
        const auto request = WireCodec::tryDecode<ProviderRequest>(text);
        if (!request) return ProviderResponse::failure("Unreadable request");
        // Cut to whole seconds: a start at 12.7 s is reported as 12 s.
        const auto startedAt = std::chrono::time_point_cast<std::chrono::seconds>(startedAt_);
        if (request->is<ProviderRequest::Status>()) {
            TunnelRuntimeStatus status;
            status.health = TunnelHealth::healthy;
            status.interfaceName = virtualInterfaceName();
            status.startedAt = startedAt;
            status.engineVersion = "test";
            // One peer that has shaken hands and whose counters grow with every status request.
            ++statusRequests_;
            // The first status request after a start reports 1000 and 500, the third 3000 and
            // 1500, so a test can work out rates and see that a new request was made.
            status.stats.peers.push_back(EngineStats::Peer{
                *WGKey::fromBase64("b3qFkJumsbzH0t3o8/4JFB8qNUBLVmFsd4KNmKOuucQ="), std::nullopt, 1, true,
                false, 1000 * statusRequests_, 500 * statusRequests_});
            return ProviderResponse::status(status);
        }
        if (request->is<ProviderRequest::Events>()) {
            return ProviderResponse::events(
                {TunnelEvent{1, startedAt, TunnelEvent::Kind::started, "Tunnel started"}});
        }
        // The request is logged whether or not it is then refused; any setting other than "ok"
        // refuses it.
        if (const auto* store = request->as<ProviderRequest::Store>()) {
            record({{"call", "store"},
                    {"tunnelID", store->tunnelID},
                    {"wgQuick", store->wgQuick ? Json(*store->wgQuick) : Json(nullptr)}});
            return setting("store", "ok") == "ok"
                       ? ProviderResponse::ok()
                       : ProviderResponse::failure("Could not store the tunnel configuration: test");
        }
        // Requests of the remaining kinds succeed without doing or logging anything more.
        return ProviderResponse::ok();
    }

    // The behaviour `key`: the configuration's "Test<Key>", else behaviour.json's, else null.
    Json behaviour(const std::string& key) const {
        std::string configKey = "Test" + key;
        // Index 4 is the first letter after "Test": "storeOnly" becomes "TeststoreOnly" and then
        // "TestStoreOnly". The cast is needed because toupper is undefined for negative char
        // values.
        configKey[4] = static_cast<char>(std::toupper(static_cast<unsigned char>(configKey[4])));
        // An entry of the configuration comes back as a JSON string, even for a key whose value in
        // the file is an object.
        if (auto text = textOf(config_, configKey)) return *text;
        const Json file = behaviourFile();
        auto it = file.find(key);
        return it == file.end() ? Json(nullptr) : *it;
    }

    // A value that is not a string, such as a number or an object, gives the fallback just as a
    // missing one does.
    std::string setting(const std::string& key, const char* fallback) const {
        const Json value = behaviour(key);
        return value.is_string() ? value.get<std::string>() : fallback;
    }

    // Looks the path up for every entry, so a configuration with a "TestLog" entry writes to a log
    // of its own.
    void record(const Json& entry) { record(entry, setting("log", "")); }
    void record(const Json& entry, const std::string& path) {
        // The lock keeps lines from different threads whole. The stream is a temporary, closed at
        // the end of the statement, so the line has reached the file before a SIGKILL that
        // follows.
        std::lock_guard lock(logLock_);
        std::ofstream(path.empty() ? folder() + "/provider.log" : path, std::ios::app)
            << entry.dump() << "\n";
    }

    asio::io_context& io_;
    // Empty until the first start, so until then the behaviour comes from the file alone; it stays
    // in place after a stop.
    Dictionary config_;
    std::optional<Dictionary> options_;
    std::mutex logLock_;
    std::chrono::system_clock::time_point startedAt_ = std::chrono::system_clock::now();
    std::uint64_t statusRequests_ = 0;
};

}  // namespace

int main() {
    // Declared before the provider, which keeps a reference to it, and so destroyed after it.
    asio::io_context io;
    TestProvider provider(io);
    return runSystemExtension(io, provider);
}

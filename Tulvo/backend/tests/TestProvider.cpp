// A packet-tunnel provider for the backend's tests. It answers the app's provider messages as a
// real provider would, and keeps a log of what it was asked. Both the log ("provider.log") and
// what it should do ("behaviour.json", read at each call) are files beside its executable, which
// each test copies into a folder of its own:
//   "start":     "connect" (default) or "fail"
//   "messages":  "answer" (default), "silent" (never answers) or "noData" (answers without data)
//   "store":     "ok" (default) or "failure"
//   "storeOnly": "stored" (default) or "failed"
#include <limits.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "TulvoKit/ProviderMessages.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"
#include "TulvoKit/WireCodec.hpp"
#include "platform/netext/PacketTunnelProvider.hpp"

using namespace tulvo;
using namespace tulvo::netext;
using Json = nlohmann::json;

namespace {

// The link names the running executable, not the working directory, so every copy of the provider
// gets its own pair of files: "/tmp/a/provider" gives "/tmp/a".
std::string folder() {
    char path[PATH_MAX] = {};
    // readlink writes no terminating zero and returns the length, so the string is built from that
    // count.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string exe(path, n > 0 ? static_cast<std::size_t>(n) : 0);
    return exe.substr(0, exe.rfind('/'));
}

// A missing file gives empty text, on which the parser throws; that, broken JSON and JSON that is
// not an object all end as an empty object, so each setting takes its default.
Json behaviour() {
    std::ifstream in(folder() + "/behaviour.json");
    std::stringstream text;
    text << in.rdbuf();
    try {
        auto doc = Json::parse(text.str());
        if (doc.is_object()) return doc;
    } catch (...) {
    }
    return Json::object();
}

// The file is read again on each call, so a test can change the behaviour while the provider runs.
// A value that is not a string counts as absent. Other words are returned unchecked and the
// callers compare them: an unknown "messages" value acts like "answer", while an unknown "store"
// value acts like a failure.
std::string setting(const char* key, const char* fallback) {
    auto doc = behaviour();
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : fallback;
}

Json toJson(const Dictionary& dictionary) {
    Json out = Json::object();
    for (const auto& [key, value] : dictionary) {
        // The generic lambda is compiled for each alternative of the value type, so a new
        // alternative must convert to JSON or this stops compiling.
        std::visit([&, k = key](const auto& v) { out[k] = v; }, value);
    }
    return out;
}

class TestProvider final : public PacketTunnelProvider {
  public:
    void startTunnel(std::optional<Dictionary> options, StartCompletion done) override {
        const auto protocol = protocolConfiguration();
        // Stays empty, and is logged so, when there is no protocol, no such key or a value that is
        // not a string.
        std::string tunnelID;
        if (protocol) {
            auto it = protocol->providerConfiguration.find(TulvoIdentifiers::providerConfigTunnelIDKey);
            if (it != protocol->providerConfiguration.end()) {
                if (auto* s = std::get_if<std::string>(&it->second)) tunnelID = *s;
            }
        }
        const std::string domain = TulvoIdentifiers::extensionBundleID;
        if (options) {
            auto storeOnly = options->find(TulvoIdentifiers::startOptionStoreOnlyKey);
            // The type is checked before std::get, which would throw on another alternative; a
            // value that is not a bool leads to an ordinary start.
            if (storeOnly != options->end() && std::holds_alternative<bool>(storeOnly->second) &&
                std::get<bool>(storeOnly->second)) {
                auto text = options->find(TulvoIdentifiers::wgQuickConfigKey);
                record({{"call", "storeOnly"},
                        {"tunnelID", tunnelID},
                        {"wgQuick", text == options->end() ? Json(nullptr)
                                                           : Json(std::get<std::string>(text->second))}});
                const bool failed = setting("storeOnly", "stored") == "failed";
                // A store-only start ends with an error even when it succeeds, as no tunnel comes
                // up; the caller tells the outcomes apart by the code.
                done(Error{
                    domain,
                    failed ? TulvoIdentifiers::storeOnlyFailedErrorCode
                           : TulvoIdentifiers::storeOnlyCompletedErrorCode,
                    failed ? "The configuration could not be stored." : "The configuration was stored."});
                return;
            }
        }
        // Absent options are logged as null, empty ones as {}, so a test can tell them apart.
        record({{"call", "start"},
                {"tunnelID", tunnelID},
                {"options", options ? toJson(*options) : Json(nullptr)}});
        if (setting("start", "connect") == "fail") {
            done(Error{domain, 5, "The WireGuard engine failed to start: test"});
            return;
        }
        // Set before the completion, so a status request that follows it already reports this
        // start. A failed or store-only start leaves the earlier time.
        startedAt_ = std::chrono::system_clock::now();
        done(std::nullopt);
    }

    void stopTunnel(StopReason reason, std::function<void()> done) override {
        record({{"call", "stop"}, {"reason", static_cast<int>(reason)}});
        done();
    }

    void handleAppMessage(Bytes data, MessageCompletion done) override {
        const std::string text(data.begin(), data.end());
        // With exceptions turned off, text that is not JSON does not throw here and still reaches
        // the mode check and the decoding below.
        record({{"call", "message"}, {"request", Json::parse(text, nullptr, false)}});
        const std::string mode = setting("messages", "answer");
        if (mode == "silent") return;  // the completion is never called
        if (mode == "noData") return done(std::nullopt);
        const auto request = WireCodec::tryDecode<ProviderRequest>(text);
        // The answer unless decoding succeeds, so an unreadable request still gets a reply with
        // data, unlike "noData".
        ProviderResponse response = ProviderResponse::failure("Unreadable request");
        if (request) {
            if (request->is<ProviderRequest::Status>()) {
                TunnelRuntimeStatus status;
                status.health = TunnelHealth::healthy;
                status.interfaceName = virtualInterfaceName();
                // Drops the fraction of a second: a start at 12.9 s is reported as 12 s.
                status.startedAt = std::chrono::time_point_cast<std::chrono::seconds>(startedAt_);
                status.engineVersion = "test";
                response = ProviderResponse::status(status);
            } else if (request->is<ProviderRequest::Events>()) {
                response = ProviderResponse::events(
                    {TunnelEvent{1, std::chrono::time_point_cast<std::chrono::seconds>(startedAt_),
                                 TunnelEvent::Kind::started, "Tunnel started"}});
            } else if (const auto* store = request->as<ProviderRequest::Store>()) {
                // A store request leaves two lines in the log: "message" with the raw request,
                // then this one with the decoded fields.
                record({{"call", "store"},
                        {"tunnelID", store->tunnelID},
                        {"wgQuick", store->wgQuick ? Json(*store->wgQuick) : Json(nullptr)}});
                response = setting("store", "ok") == "ok"
                               ? ProviderResponse::ok()
                               : ProviderResponse::failure("Could not store the tunnel configuration: test");
            } else {
                response = ProviderResponse::ok();
            }
        }
        const std::string encoded = WireCodec::encode(response);
        done(Bytes(encoded.begin(), encoded.end()));
    }

  private:
    void record(const Json& entry) {
        std::lock_guard lock(logLock_);
        // The temporary stream closes at the end of the statement, so the line is written out
        // before the caller goes on to answer. A test that has the answer can therefore expect the
        // line in the log.
        std::ofstream(folder() + "/provider.log", std::ios::app) << entry.dump() << "\n";
    }

    std::mutex logLock_;
    std::chrono::system_clock::time_point startedAt_ = std::chrono::system_clock::now();
};

}  // namespace

int main() {
    asio::io_context io;
    TestProvider provider;
    return runSystemExtension(io, provider);
}

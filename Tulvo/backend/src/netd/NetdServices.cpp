/*
 * Implements the VPN service and the extension manager on top of netext::Client. Calls convert
 * their arguments to the client's types, and the client's completions come back through an
 * executor that queues them on the thread that created the service. The VPN coroutines wait on a
 * Completion and turn a client error into a thrown SystemError, while extension requests report to
 * a weakly held delegate. Each Impl pairs a client with the context object its executor posts to,
 * and the client has to go first.
 */
#include "Tulvo/backend/NetdServices.hpp"

#include <QPointer>
#include <coroutine>
#include <cstdlib>

#include "Tulvo/backend/Awaitables.hpp"
#include "platform/netext/Client.hpp"

namespace tulvo::backend {

namespace {

// A context object on the creating thread: completions are posted to its event loop and
// dropped once it is gone.
std::unique_ptr<QObject> makeContext() {
    return std::make_unique<QObject>();
}

// The work is queued even when the client calls from the context's own thread, so a completion
// does not run inside the call that caused it. The QPointer turns null when the context is
// destroyed, and Qt discards calls still queued for a destroyed object.
netext::Executor executorFor(QObject* context) {
    QPointer<QObject> guard(context);
    return [guard](std::function<void()> work) {
        if (guard) QMetaObject::invokeMethod(guard.data(), std::move(work), Qt::QueuedConnection);
    };
}

SystemError systemError(const netext::Error& error) {
    return SystemError(error.domain, error.code, error.localizedDescription);
}

// Takes the result by value so that the payload can be moved out to the caller. An error leaves as
// a SystemError with its domain, code and text kept, which callers can tell apart by domain and
// code.
template <class T>
T valueOrThrow(netext::Result<T> result) {
    if (!result.ok()) throw systemError(result.error());
    return std::move(result.value());
}

void throwIfError(const std::optional<netext::Error>& error) {
    if (error) throw systemError(*error);
}

// Sets keep to false for Data that is not valid UTF-8; the caller must then drop the returned
// string. The bytes of “abc” pass as the text “abc”, while a lone 0xFF byte is refused. The final
// std::get relies on Data being the one alternative left after the four checks.
netext::Value toNetext(const Value& value, bool& keep) {
    keep = true;
    if (const auto* b = std::get_if<bool>(&value)) return *b;
    if (const auto* i = std::get_if<std::int64_t>(&value)) return *i;
    if (const auto* d = std::get_if<double>(&value)) return *d;
    if (const auto* s = std::get_if<std::string>(&value)) return *s;
    const auto& data = std::get<Data>(value);
    const QByteArray bytes(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size()));
    keep = QUtf8StringView(bytes).isValidUtf8();  // the service carries text, not bytes
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

netext::Dictionary toNetext(const Dictionary& dictionary) {
    netext::Dictionary out;
    for (const auto& [key, value] : dictionary) {
        bool keep = true;
        netext::Value converted = toNetext(value, keep);
        // A value that cannot be carried is left out with its key, and the other entries are still
        // sent.
        if (keep) out.emplace(key, std::move(converted));
    }
    return out;
}

// The alternative held by the client's value picks the alternative of the new Value. Data that
// went out as text therefore comes back as a string, not as Data.
Dictionary fromNetext(const netext::Dictionary& dictionary) {
    Dictionary out;
    for (const auto& [key, value] : dictionary) {
        std::visit([&, k = key](const auto& v) { out.emplace(k, Value(v)); }, value);
    }
    return out;
}

netext::Configuration toNetext(const Configuration& c) {
    netext::Configuration out;
    out.identifier = c.identifier;
    // The client's description has no absent state, so a missing one travels as empty text. The
    // way back turns empty text into a missing description, which means that a description set to
    // "" does not survive a round trip.
    out.localizedDescription = c.localizedDescription.value_or("");
    out.isEnabled = c.isEnabled;
    out.isOnDemandEnabled = c.isOnDemandEnabled;
    out.onDemandRules = c.onDemandRules;
    if (c.protocolConfiguration) {
        out.protocolConfiguration = netext::TunnelProviderProtocol{
            c.protocolConfiguration->providerBundleIdentifier, c.protocolConfiguration->serverAddress,
            toNetext(c.protocolConfiguration->providerConfiguration)};
    }
    return out;
}

Configuration fromNetext(const netext::Configuration& c) {
    Configuration out;
    out.identifier = c.identifier;
    if (!c.localizedDescription.empty()) out.localizedDescription = c.localizedDescription;
    out.isEnabled = c.isEnabled;
    out.isOnDemandEnabled = c.isOnDemandEnabled;
    out.onDemandRules = c.onDemandRules;
    if (c.protocolConfiguration) {
        out.protocolConfiguration = TunnelProviderProtocol{
            c.protocolConfiguration->providerBundleIdentifier, c.protocolConfiguration->serverAddress,
            fromNetext(c.protocolConfiguration->providerConfiguration)};
    }
    return out;
}

netext::ClientOptions optionsFor(std::string socketPath) {
    netext::ClientOptions options;
    options.socketPath = std::move(socketPath);
    return options;
}

}  // namespace

// An empty variable counts like an unset one, so TULVO_NETD_SOCKET= still leads to the default
// path.
std::string defaultNetdSocketPath() {
    // A development setting: the service of a test or of a build that is not installed.
    if (const char* path = std::getenv("TULVO_NETD_SOCKET"); path && *path) return path;
    return netext::defaultSocketPath;
}

// Members are destroyed in reverse order, so the client goes before the context its executor
// points to. Keep the context declared first; it also has to exist when the constructor builds the
// executor.
struct NetdVPNService::Impl {
    std::unique_ptr<QObject> context = makeContext();
    std::unique_ptr<netext::Client> client;
};

NetdVPNService::NetdVPNService(std::string socketPath, QObject* parent)
    : VPNService(parent), impl_(std::make_unique<Impl>()) {
    impl_->client = std::make_unique<netext::Client>(executorFor(impl_->context.get()),
                                                     optionsFor(std::move(socketPath)));
    QPointer<NetdVPNService> self(this);
    // Both the identifier and the new status are ignored: the signal says that something changed,
    // and receivers ask status() for the tunnel they care about. The QPointer keeps a late call
    // from reaching a destroyed service.
    impl_->client->setStatusChangedHandler([self](const std::string&, netext::Status) {
        if (self) Q_EMIT self->statusDidChange();
    });
    impl_->client->setConfigurationsChangedHandler([self] {
        if (self) Q_EMIT self->configurationDidChange();
    });
}

NetdVPNService::~NetdVPNService() {
    impl_->client.reset();  // drops completions not yet delivered
}

// The client pointer is read before the suspension, and nothing after the await touches the
// service object. A failed request throws; success with no configurations gives an empty vector,
// not nullopt.
QCoro::Task<std::optional<std::vector<Configuration>>> NetdVPNService::loadAllConfigurations() {
    netext::Client* client = impl_->client.get();
    Completion<netext::Result<std::vector<netext::Configuration>>> pending(
        [client](auto done) { client->loadAllConfigurations(std::move(done)); });
    auto result = co_await pending;
    std::vector<Configuration> out;
    for (const auto& c : valueOrThrow(std::move(result))) out.push_back(fromNetext(c));
    co_return out;
}

// The identifier is taken by value so that the coroutine frame owns it: a reference could outlive
// the caller's string while the coroutine is suspended.
QCoro::Task<Configuration> NetdVPNService::loadConfiguration(std::string identifier) {
    netext::Client* client = impl_->client.get();
    Completion<netext::Result<netext::Configuration>> pending(
        [client, identifier](auto done) { client->loadConfiguration(identifier, std::move(done)); });
    auto result = co_await pending;
    co_return fromNetext(valueOrThrow(std::move(result)));
}

// Returns the service's answer, not the argument, so the caller should go on with the returned
// copy. Provider settings dropped by toNetext are missing from what is sent.
QCoro::Task<Configuration> NetdVPNService::saveConfiguration(Configuration configuration) {
    netext::Client* client = impl_->client.get();
    const netext::Configuration outgoing = toNetext(configuration);
    Completion<netext::Result<netext::Configuration>> pending(
        [client, outgoing](auto done) { client->saveConfiguration(outgoing, std::move(done)); });
    auto result = co_await pending;
    co_return fromNetext(valueOrThrow(std::move(result)));
}

QCoro::Task<void> NetdVPNService::removeConfiguration(std::string identifier) {
    netext::Client* client = impl_->client.get();
    Completion<std::optional<netext::Error>> pending(
        [client, identifier](auto done) { client->removeConfiguration(identifier, std::move(done)); });
    auto error = co_await pending;
    throwIfError(error);
}

// Relies on the client's statuses having the same numbers as VPNStatus. A number outside 0 to 5 is
// reported as invalid.
VPNStatus NetdVPNService::status(const std::string& identifier) const {
    return vpnStatusFromRaw(static_cast<int>(impl_->client->status(identifier)));
}

QCoro::Task<void> NetdVPNService::startTunnel(std::string identifier, std::optional<Dictionary> options) {
    netext::Client* client = impl_->client.get();
    std::optional<netext::Dictionary> outgoing;
    // Missing options stay missing, which the client can tell from a dictionary that is present
    // but empty.
    if (options) outgoing = toNetext(*options);
    Completion<std::optional<netext::Error>> pending([client, identifier, outgoing](auto done) {
        client->startTunnel(identifier, outgoing, std::move(done));
    });
    auto error = co_await pending;
    throwIfError(error);
}

// The client's answer is discarded, so a failed stop is not reported to the caller from here.
void NetdVPNService::stopTunnel(const std::string& identifier) {
    impl_->client->stopTunnel(identifier, [](std::optional<netext::Error>) {});
}

// Each completion calls exactly one of the two handlers. An answer without a body becomes nullopt,
// while a body of zero bytes becomes an empty Data. The handlers are moved into the callback,
// which owns them until the client lets go of it.
void NetdVPNService::sendProviderMessage(const std::string& identifier, Data message, ReplyHandler reply,
                                         FailureHandler failed) {
    impl_->client->sendProviderMessage(identifier, netext::Bytes(message.begin(), message.end()),
                                       [reply = std::move(reply), failed = std::move(failed)](
                                           netext::Result<std::optional<netext::Bytes>> result) {
                                           if (!result.ok()) return failed(systemError(result.error()));
                                           if (!result.value()) return reply(std::nullopt);
                                           reply(Data(result.value()->begin(), result.value()->end()));
                                       });
}

// There are three outcomes: the query itself fails and throws, the query succeeds with no error on
// record and gives nullopt, or it returns the recorded error as a value. Callers must not take the
// throw for the tunnel's own error.
QCoro::Task<std::optional<SystemError>> NetdVPNService::fetchLastDisconnectError(std::string identifier) {
    netext::Client* client = impl_->client.get();
    Completion<netext::Result<std::optional<netext::Error>>> pending(
        [client, identifier](auto done) { client->fetchLastDisconnectError(identifier, std::move(done)); });
    auto result = co_await pending;
    const auto error = valueOrThrow(std::move(result));
    if (!error) co_return std::nullopt;
    co_return systemError(*error);
}

struct NetdExtensionManager::Impl {
    std::unique_ptr<QObject> context = makeContext();
    std::unique_ptr<netext::Client> client;
};

NetdExtensionManager::NetdExtensionManager(std::string socketPath) : impl_(std::make_unique<Impl>()) {
    impl_->client = std::make_unique<netext::Client>(executorFor(impl_->context.get()),
                                                     optionsFor(std::move(socketPath)));
}

NetdExtensionManager::~NetdExtensionManager() {
    // The client is dropped while the context still exists, the same order as the members of Impl
    // would give.
    impl_->client.reset();
}

// Sends a properties query or, for a request of another kind, an activation. The callbacks hold
// the request, so the delegate gets back the same object and can match an answer to what it
// submitted. The delegate is held weakly and locked on each callback; once it is gone, answers are
// dropped.
void NetdExtensionManager::submitRequest(RequestPtr request, std::weak_ptr<RequestDelegate> delegate) {
    if (request->kind == Request::Kind::properties) {
        impl_->client->requestExtensionProperties(
            request->extensionIdentifier,
            [request, delegate](netext::Result<std::vector<netext::ExtensionProperties>> result) {
                auto d = delegate.lock();
                if (!d) return;
                if (!result.ok()) return d->didFailWithError(request, systemError(result.error()));
                d->foundProperties(request, result.value());
            });
        return;
    }
    netext::ActivationDelegate callbacks;
    callbacks.actionForReplacingExtension = [request, delegate](
                                                const netext::ExtensionProperties& existing,
                                                const netext::ExtensionProperties& replacement) {
        auto d = delegate.lock();
        // The client needs an answer even when nobody is left to decide, and cancel leaves the
        // installed extension in place.
        if (!d) return netext::ReplacementAction::cancel;
        return d->actionForReplacingExtension(request, existing, replacement) == ReplacementAction::replace
                   ? netext::ReplacementAction::replace
                   : netext::ReplacementAction::cancel;
    };
    callbacks.requestNeedsUserApproval = [request, delegate] {
        if (auto d = delegate.lock()) d->requestNeedsUserApproval(request);
    };
    callbacks.didFinishWithResult = [request, delegate](netext::ActivationResult result) {
        // A result other than willCompleteAfterReboot is passed on as completed.
        if (auto d = delegate.lock()) {
            d->didFinishWithResult(request, result == netext::ActivationResult::willCompleteAfterReboot
                                                ? RequestResult::willCompleteAfterReboot
                                                : RequestResult::completed);
        }
    };
    callbacks.didFailWithError = [request, delegate](const netext::Error& error) {
        if (auto d = delegate.lock()) d->didFailWithError(request, systemError(error));
    };
    impl_->client->submitActivation(request->extensionIdentifier, request->bundleShortVersion,
                                    request->bundleVersion, std::move(callbacks));
}

// The service's context object belongs to the calling thread, so that thread needs a running event
// loop for completions to arrive.
std::shared_ptr<VPNService> makeDefaultVPNService() {
    return std::make_shared<NetdVPNService>();
}
std::shared_ptr<ExtensionManager> makeDefaultExtensionManager() {
    return std::make_shared<NetdExtensionManager>();
}

}  // namespace tulvo::backend

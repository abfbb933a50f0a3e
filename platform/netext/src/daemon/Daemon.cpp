#include "Daemon.hpp"

#include "Log.hpp"
#include "Process.hpp"
#include "ProviderProcess.hpp"
#include "SleepMonitor.hpp"
#include "TulvoKit/ProviderMessages.hpp"
#include "TulvoKit/UUID.hpp"
#include "TulvoKit/WireCodec.hpp"

#include <grp.h>
#include <net/if.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace tulvo::netd {

using netext::Bytes;
using netext::Configuration;
using netext::Dictionary;
using netext::Error;
using netext::NetdErrorCode;
using netext::Status;
using netext::StopReason;

namespace {

constexpr std::int64_t maxRequestID = 9007199254740991;  // 2^53 - 1: exact in every JSON reader

Error netdError(NetdErrorCode code, std::string message) {
    return Error{netext::netdErrorDomain, static_cast<std::int64_t>(code), std::move(message)};
}

// The key of the provider's stored copy that a configuration names: its "TunnelID" read as a UUID
// (either case, as the provider reads it); none when it names no valid one.
std::optional<std::string> tunnelKey(const std::string& text) {
    auto id = UUID::fromUUIDString(text);
    if (!id) return std::nullopt;
    return id->uuidString();
}

std::optional<std::string> tunnelKey(const Configuration& c) {
    if (!c.protocolConfiguration) return std::nullopt;
    const auto& pc = c.protocolConfiguration->providerConfiguration;
    auto it = pc.find(TulvoIdentifiers::providerConfigTunnelIDKey);
    if (it == pc.end()) return std::nullopt;
    const auto* text = std::get_if<std::string>(&it->second);
    return text ? tunnelKey(*text) : std::nullopt;
}

bool isUp(Status s) {
    return s == Status::connecting || s == Status::connected || s == Status::reasserting;
}

bool isRunning(Status s) {
    return s == Status::connected || s == Status::reasserting;
}

wire::Json routeJson(const Route& r) {
    wire::Json j{{"family", r.family == AF_INET ? 4 : 6},
                 {"destination", r.destination.text()},
                 {"prefix", r.prefix},
                 {"interface", r.interfaceIndex}};
    if (r.gateway) j["gateway"] = r.gateway->text();
    return j;
}

std::optional<Route> routeFrom(const wire::Json& j) {
    try {
        wire::Reader r(j, "route");
        Route route;
        route.family = r.integer("family", 4, 6) == 4 ? AF_INET : AF_INET6;
        auto d = IpAddress::parse(r.string("destination", 64));
        if (!d) return std::nullopt;
        route.destination = *d;
        route.prefix = static_cast<int>(r.integer("prefix", 0, 128));
        route.interfaceIndex = static_cast<int>(r.integer("interface", 0, 0x7fffffff));
        if (auto g = r.optionalString("gateway", 64)) route.gateway = IpAddress::parse(*g);
        return route;
    } catch (const wire::ProtocolError&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<netext::OnDemandRuleAction> evaluateRules(const std::vector<netext::OnDemandRule>& rules,
                                                        const NetworkInfo& network) {
    if (network.type == InterfaceType::none) return std::nullopt;
    for (const auto& rule : rules) {
        bool typeMatches = false;
        switch (rule.interfaceTypeMatch) {
            case netext::InterfaceTypeMatch::any:
                typeMatches = true;
                break;
            case netext::InterfaceTypeMatch::ethernet:
                typeMatches = network.type == InterfaceType::ethernet;
                break;
            case netext::InterfaceTypeMatch::wifi:
                typeMatches = network.type == InterfaceType::wifi;
                break;
            case netext::InterfaceTypeMatch::cellular:
                typeMatches = network.type == InterfaceType::cellular;
                break;
        }
        if (!typeMatches) continue;
        if (!rule.ssidMatch.empty()) {
            if (network.type != InterfaceType::wifi) continue;
            if (std::find(rule.ssidMatch.begin(), rule.ssidMatch.end(), network.ssid) == rule.ssidMatch.end())
                continue;
        }
        return rule.action;
    }
    return std::nullopt;
}

Daemon::Daemon(asio::io_context& io, Options options)
    : io_(io),
      options_(std::move(options)),
      store_(options_.stateDirectory),
      dns_(options_.dnsMode, options_.resolvconfPath) {}

Daemon::~Daemon() {
    if (sleepMonitor_) sleepMonitor_->stop();
    if (watch_) watch_->stop();
}

// ---- start-up and shutdown ----

void Daemon::start() {
    store_.open();
    rtnl_ = std::make_unique<Rtnl>();
    cleanLeftovers();
    approved_ = store_.approved();
    for (auto& stored : store_.load()) {
        Entry e;
        e.configuration = std::move(stored.configuration);
        e.owner = stored.owner;
        entries_.emplace(e.configuration.identifier, std::move(e));
    }
    refreshProfiles();
    log::info("daemon", std::to_string(entries_.size()) + " configuration(s) loaded");
    listen();

    debounce_ = std::make_unique<asio::steady_timer>(io_);
    lastNetwork_ = currentNetwork();
    if (options_.watchNetwork) {
        try {
            watch_ = std::make_shared<NetworkWatch>(io_.get_executor(), [this] { onNetworkChange(); });
            watch_->start();
        } catch (const std::system_error& e) {
            log::warning("ondemand", std::string("network changes cannot be watched: ") + e.what());
        }
    }
    if (options_.watchSleep) {
        sleepMonitor_ = std::make_unique<SleepMonitor>(
            [this](std::function<void()> done) {
                asio::post(io_, [this, done = std::move(done)] { relaySleep([done](bool) { done(); }); });
            },
            [this] { asio::post(io_, [this] { relayWake(); }); });
        sleepMonitor_->start();
    }
    asio::post(io_, [this] { evaluateOnDemand(); });
}

void Daemon::listen() {
    const std::string& path = options_.socketPath;
    if (path.size() >= sizeof(sockaddr_un::sun_path)) throw std::runtime_error("the socket path is too long");
    auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        std::string dir = path.substr(0, slash);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot create " + dir);
    }
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) throw std::runtime_error(path + " exists and is not a socket");
        // A socket that still answers belongs to a running instance.
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        bool alive = connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(probe);
        if (alive) throw std::runtime_error("another tulvo-netd serves " + path);
        unlink(path.c_str());
    }
    gid_t gid = 0;
    if (group* g = getgrnam(options_.group.c_str())) {
        gid = g->gr_gid;
    } else {
        log::warning("daemon", "group " + options_.group + " does not exist; only root can reach the socket");
    }
    acceptor_ = std::make_unique<asio::local::stream_protocol::acceptor>(io_);
    acceptor_->open();
    mode_t old = umask(0177);
    asio::error_code ec;
    acceptor_->bind(asio::local::stream_protocol::endpoint(path), ec);
    umask(old);
    if (ec) throw std::runtime_error("cannot bind " + path + ": " + ec.message());
    if (chown(path.c_str(), 0, gid) != 0 || chmod(path.c_str(), 0660) != 0)
        throw std::runtime_error("cannot set the owner of " + path);
    acceptor_->listen(64);
    if (lstat(path.c_str(), &st) == 0) {
        socketDevice_ = st.st_dev;
        socketInode_ = st.st_ino;
    }
    accepting_ = true;
    log::info("daemon", "listening on " + path);
    accept();
}

void Daemon::accept() {
    if (!accepting_) return;
    acceptor_->async_accept([this](const asio::error_code& ec, asio::local::stream_protocol::socket socket) {
        if (!accepting_) return;
        if (!ec) onAccepted(netext::UniqueFd(socket.release()));
        accept();
    });
}

void Daemon::shutdown(std::function<void()> done) {
    if (shuttingDown_) return;
    shuttingDown_ = true;
    accepting_ = false;
    if (acceptor_) {
        asio::error_code ignored;
        acceptor_->close(ignored);
        struct stat st {};
        // Remove the socket file only while it is still the one we bound.
        if (lstat(options_.socketPath.c_str(), &st) == 0 && st.st_dev == socketDevice_ &&
            st.st_ino == socketInode_)
            unlink(options_.socketPath.c_str());
    }
    for (auto& [serial, c] : connections_) c->channel->close();
    connections_.clear();
    if (sleepMonitor_) sleepMonitor_->stop();
    if (watch_) watch_->stop();
    if (debounce_) debounce_->cancel();
    queued_.reset();
    auto finish = [this, done = std::move(done)] {
        provider_.reset();
        done();
    };
    if (active_) {
        active_->whenStopped.push_back(finish);
        stopActive(StopReason::none);
    } else {
        finish();
    }
}

// ---- connections and requests ----

void Daemon::onAccepted(netext::UniqueFd fd) {
    netext::Channel::Limits limits;
    limits.maxLine = options_.maxRequest;
    limits.lineTimeout = options_.requestTimeout;
    auto c = std::make_shared<Connection>();
    c->channel = std::make_shared<netext::Channel>(io_.get_executor(), std::move(fd), limits);
    c->uid = c->channel->peerUID();
    c->serial = nextSerial_++;
    std::size_t sameUser = std::count_if(connections_.begin(), connections_.end(),
                                         [&](const auto& kv) { return kv.second->uid == c->uid; });
    if (c->uid == static_cast<uid_t>(-1) || connections_.size() >= options_.maxConnections ||
        sameUser >= options_.maxConnectionsPerUser) {
        log::warning("daemon",
                     "connection of uid " + std::to_string(c->uid) + " refused: too many connections");
        c->channel->start({});
        c->channel->send(
            {{"id", nullptr},
             {"error", wire::toJson(netdError(NetdErrorCode::limitReached, "Too many connections."))}});
        c->channel->closeAfterFlush();
        return;
    }
    connections_.emplace(c->serial, c);
    std::weak_ptr<Connection> weak = c;
    netext::Channel::Handlers h;
    h.onLine = [this, weak](std::string_view line) {
        if (auto c = weak.lock()) handleLine(c, line);
    };
    h.onOversized = [this, weak] {
        if (auto c = weak.lock())
            replyError(c, nullptr, NetdErrorCode::invalidRequest, "the request is too long");
    };
    h.onTimeout = [this, weak] {
        if (auto c = weak.lock()) {
            log::warning("daemon", "request of uid " + std::to_string(c->uid) +
                                       " not completed in time; connection closed");
            replyError(c, nullptr, NetdErrorCode::invalidRequest, "the request was not completed in time");
            c->channel->closeAfterFlush();
            dropConnection(c);
        }
    };
    h.onClosed = [this, weak] {
        if (auto c = weak.lock()) dropConnection(c);
    };
    c->channel->start(std::move(h));
}

void Daemon::dropConnection(const ConnectionPtr& c) {
    connections_.erase(c->serial);
    for (auto it = activations_.begin(); it != activations_.end();) {
        auto owner = it->second.connection.lock();
        if (!owner || owner == c) {
            it = activations_.erase(it);
        } else {
            ++it;
        }
    }
}

void Daemon::reply(const ConnectionPtr& c, const wire::Json& id, wire::Json result) {
    c->channel->send({{"id", id}, {"result", std::move(result)}});
}

void Daemon::replyError(const ConnectionPtr& c, const wire::Json& id, NetdErrorCode code,
                        const std::string& message) {
    replyError(c, id, netdError(code, message));
}

void Daemon::replyError(const ConnectionPtr& c, const wire::Json& id, const Error& error) {
    c->channel->send({{"id", id}, {"error", wire::toJson(error)}});
}

void Daemon::finishInFlight(const std::weak_ptr<Connection>& weak, const wire::Json& id,
                            const std::function<void(const ConnectionPtr&)>& send) {
    auto c = weak.lock();
    if (!c || c->channel->isClosed()) return;
    if (c->inFlight > 0) --c->inFlight;
    send(c);
    (void)id;
}

void Daemon::handleLine(const ConnectionPtr& c, std::string_view line) {
    wire::Json message;
    wire::Json id = nullptr;
    try {
        message = wire::parseObject(line);
        wire::Reader r(message, "");
        id = r.integer("id", 0, maxRequestID);
        std::string op = r.string("op", 64);
        dispatch(c, id, op, r);
    } catch (const wire::ProtocolError& e) {
        replyError(c, id, NetdErrorCode::invalidRequest, e.what());
    }
}

void Daemon::dispatch(const ConnectionPtr& c, const wire::Json& id, const std::string& op,
                      const wire::Reader& r) {
    bool asynchronous = op == "sendMessage" || op == "activate" || op == "simulateSleep";
    if (asynchronous && c->inFlight >= options_.maxRequestsInFlight)
        return replyError(c, id, NetdErrorCode::limitReached, "Too many requests at once.");
    bool rootOnly =
        op == "approve" || op == "simulateSleep" || op == "simulateWake" || op == "simulateNetwork";
    if (rootOnly && c->uid != 0)
        return replyError(c, id, NetdErrorCode::permissionDenied, "Only root may do this.");

    if (op == "hello") return opHello(c, id);
    if (op == "loadAll") return opLoadAll(c, id);
    if (op == "load") return opLoad(c, id, r);
    if (op == "save") return opSave(c, id, r);
    if (op == "remove") return opRemove(c, id, r);
    if (op == "start") return opStart(c, id, r);
    if (op == "stop") return opStop(c, id, r);
    if (op == "status") {
        Entry* e = visible(c->uid, r.string("identifier", 64));
        return reply(c, id, {{"status", static_cast<int>(e ? e->status : Status::invalid)}});
    }
    if (op == "lastDisconnectError") {
        Entry* e = visible(c->uid, r.string("identifier", 64));
        if (!e) return replyError(c, id, NetdErrorCode::configurationNotFound, "No such configuration.");
        return reply(c, id, {{"error", e->lastError ? wire::toJson(*e->lastError) : wire::Json(nullptr)}});
    }
    if (op == "sendMessage") return opSendMessage(c, id, r);
    if (op == "extensionProperties") return opExtensionProperties(c, id, r);
    if (op == "activate") return opActivate(c, id, r);
    if (op == "activationAction") return opActivationAction(c, id, r);
    if (op == "approve") return opApprove(c, id);
    if (op == "simulateSleep") return opSimulateSleep(c, id);
    if (op == "simulateWake") {
        relayWake();
        return reply(c, id, wire::Json::object());
    }
    if (op == "simulateNetwork") return opSimulateNetwork(c, id, r);
    replyError(c, id, NetdErrorCode::invalidRequest, "unknown operation");
}

void Daemon::opHello(const ConnectionPtr& c, const wire::Json& id) {
    c->subscribed = true;
    wire::Json statuses = wire::Json::object();
    for (const auto& [identifier, e] : entries_)
        if (!e.removed && (!e.owner || *e.owner == c->uid)) statuses[identifier] = static_cast<int>(e.status);
    reply(c, id, {{"protocol", 1}, {"statuses", std::move(statuses)}});
}

void Daemon::opLoadAll(const ConnectionPtr& c, const wire::Json& id) {
    refreshProfiles();
    wire::Json list = wire::Json::array();
    for (const auto& [identifier, e] : entries_)
        if (!e.removed && (!e.owner || *e.owner == c->uid)) list.push_back(describe(e));
    reply(c, id, {{"configurations", std::move(list)}});
}

void Daemon::opLoad(const ConnectionPtr& c, const wire::Json& id, const wire::Reader& r) {
    refreshProfiles();
    Entry* e = visible(c->uid, r.string("identifier", 64));
    if (!e) return replyError(c, id, NetdErrorCode::configurationNotFound, "No such configuration.");
    reply(c, id, {{"configuration", describe(*e)}});
}

void Daemon::opSave(const ConnectionPtr& c, const wire::Json& id, const wire::Reader& r) {
    Configuration incoming = wire::configurationFrom(r.object("configuration"));
    if (incoming.isProfileInstalled)
        return replyError(c, id, NetdErrorCode::permissionDenied,
                          "Configurations installed by a profile cannot be changed.");
    if (!incoming.protocolConfiguration || incoming.protocolConfiguration->providerBundleIdentifier.empty())
        return replyError(c, id, NetdErrorCode::configurationInvalid,
                          "The configuration has no tunnel provider protocol.");
    // The provider keeps one stored copy per tunnel ID for every user: a tunnel ID already named by
    // another user's configuration or a profile's is not taken over.
    if (auto key = tunnelKey(incoming)) {
        refreshProfiles();
        if (tunnelIDHeldByOthers(*key, c->uid, incoming.identifier))
            return replyError(c, id, NetdErrorCode::permissionDenied,
                              "The configuration's tunnel ID belongs to another configuration.");
    }
    Entry* existing = nullptr;
    if (!incoming.identifier.empty()) {
        existing = visible(c->uid, incoming.identifier);
        if (!existing)
            return replyError(c, id, NetdErrorCode::configurationNotFound, "No such configuration.");
        if (!existing->owner)
            return replyError(c, id, NetdErrorCode::permissionDenied,
                              "Configurations installed by a profile cannot be changed.");
    } else {
        std::size_t owned = std::count_if(entries_.begin(), entries_.end(), [&](const auto& kv) {
            return kv.second.owner && *kv.second.owner == c->uid;
        });
        if (owned >= options_.maxConfigurationsPerUser)
            return replyError(c, id, NetdErrorCode::limitReached, "Too many configurations.");
        do {
            incoming.identifier = newIdentifier();
        } while (entries_.count(incoming.identifier) != 0);
    }
    try {
        store_.save(StoredConfiguration{c->uid, incoming});
    } catch (const std::system_error& e) {
        log::error("store", std::string("configuration not written: ") + e.what());
        return replyError(c, id, NetdErrorCode::internalError, "The configuration could not be written.");
    }
    bool wasEnabled = existing && existing->configuration.isEnabled;
    Entry& entry = existing ? *existing : entries_[incoming.identifier];
    if (!existing) {
        entry.owner = c->uid;
        entry.status = Status::invalid;  // becomes disconnected below, which subscribers hear of
    }
    entry.configuration = incoming;

    // One enabled configuration per user: enabling this one disables the user's others.
    if (incoming.isEnabled) {
        for (auto& [identifier, other] : entries_) {
            if (&other == &entry || other.removed || !other.owner || *other.owner != c->uid ||
                !other.configuration.isEnabled)
                continue;
            other.configuration.isEnabled = false;
            persist(other);
        }
    }
    bool stopIt = wasEnabled && !incoming.isEnabled && active_ && active_->identifier == incoming.identifier;
    if (!existing) setStatus(entry, Status::disconnected);
    reply(c, id, {{"configuration", describe(entry)}});
    notifyConfigurationsChanged(c->uid);
    if (stopIt) stopActive(StopReason::configurationDisabled);
    if (queued_ && queued_->identifier == incoming.identifier && !incoming.isEnabled) {
        queued_.reset();
        setStatus(entry, Status::disconnected);
    }
    asio::post(io_, [this] { evaluateOnDemand(); });
}

void Daemon::opRemove(const ConnectionPtr& c, const wire::Json& id, const wire::Reader& r) {
    std::string identifier = r.string("identifier", 64);
    Entry* e = visible(c->uid, identifier);
    if (!e) return replyError(c, id, NetdErrorCode::configurationNotFound, "No such configuration.");
    if (!e->owner)
        return replyError(c, id, NetdErrorCode::permissionDenied,
                          "Configurations installed by a profile cannot be changed.");
    try {
        store_.remove(identifier);
    } catch (const std::system_error& err) {
        log::error("store", std::string("configuration not removed: ") + err.what());
        return replyError(c, id, NetdErrorCode::internalError, "The configuration could not be removed.");
    }
    uid_t owner = *e->owner;
    if (queued_ && queued_->identifier == identifier) queued_.reset();
    if (active_ && active_->identifier == identifier) {
        e->removed = true;
        stopActive(StopReason::configurationRemoved);
    } else {
        setStatus(*e, Status::invalid);
        entries_.erase(identifier);
    }
    reply(c, id, wire::Json::object());
    notifyConfigurationsChanged(owner);
}

void Daemon::opStart(const ConnectionPtr& c, const wire::Json& id, const wire::Reader& r) {
    Entry* e = visible(c->uid, r.string("identifier", 64));
    if (!e) return replyError(c, id, NetdErrorCode::configurationNotFound, "No such configuration.");
    std::optional<Dictionary> options;
    if (r.has("options") && !r.isNull("options"))
        options = wire::dictionaryFrom(r.json().at("options"), "options");
    if (auto error = requestStart(*e, std::move(options), c->uid, false)) return replyError(c, id, *error);
    reply(c, id, wire::Json::object());
}

void Daemon::opStop(const ConnectionPtr& c, const wire::Json& id, const wire::Reader& r) {
    std::string identifier = r.string("identifier", 64);
    Entry* e = visible(c->uid, identifier);
    if (!e) return replyError(c, id, NetdErrorCode::configurationNotFound, "No such configuration.");
    if (queued_ && queued_->identifier == identifier) {
        queued_.reset();
        setStatus(*e, Status::disconnected);
    } else if (active_ && active_->identifier == identifier) {
        stopActive(StopReason::userInitiated);
    }
    reply(c, id, wire::Json::object());
}

void Daemon::opSendMessage(const ConnectionPtr& c, const wire::Json& id, const wire::Reader& r) {
    std::string identifier = r.string("identifier", 64);
    Entry* e = visible(c->uid, identifier);
    if (!e) return replyError(c, id, NetdErrorCode::configurationNotFound, "No such configuration.");
    auto data = wire::decodeBytes(r.string("data", wire::maxLongText), "data");
    if (!active_ || active_->identifier != identifier || active_->phase != Phase::running ||
        !isRunning(e->status) || !provider_)
        return replyError(c, id, NetdErrorCode::notConnected, "The tunnel is not connected.");
    if (c->uid != 0 && !mayStore(c->uid, data)) {
        std::string refusal =
            WireCodec::encode(ProviderResponse::failure("The tunnel identifier is not valid."));
        return reply(c, id, {{"data", wire::encodeBytes(Bytes(refusal.begin(), refusal.end()))}});
    }
    std::uint64_t key = nextProviderRequest_++;
    PendingReply pending;
    pending.connection = c;
    pending.requestID = id;
    pending.session = active_->session;
    pending.timer = std::make_unique<asio::steady_timer>(io_, options_.messageTimeout);
    pending.timer->async_wait([this, key](const asio::error_code& ec) {
        if (ec) return;
        auto it = pendingMessages_.find(key);
        if (it == pendingMessages_.end()) return;
        auto p = std::move(it->second);
        pendingMessages_.erase(it);
        finishInFlight(p.connection, p.requestID, [&](const ConnectionPtr& c) {
            replyError(c, p.requestID, NetdErrorCode::timedOut, "The tunnel provider did not answer.");
        });
    });
    pendingMessages_.emplace(key, std::move(pending));
    ++c->inFlight;
    provider_->send(
        {{"type", "message"}, {"session", active_->session}, {"id", key}, {"data", wire::encodeBytes(data)}});
}

void Daemon::opExtensionProperties(const ConnectionPtr& c, const wire::Json& id, const wire::Reader& r) {
    std::string extension = r.string("extension", 255);
    wire::Json list = wire::Json::array();
    if (extension == options_.extensionID && access(options_.providerPath.c_str(), F_OK) == 0)
        list.push_back(wire::toJson(installedProperties()));
    reply(c, id, {{"properties", std::move(list)}});
}

void Daemon::opActivate(const ConnectionPtr& c, const wire::Json& id, const wire::Reader& r) {
    std::string extension = r.string("extension", 255);
    Activation a;
    a.connection = c;
    a.requestID = id;
    a.requested.bundleIdentifier = extension;
    a.requested.bundleShortVersion = r.string("bundleShortVersion", 255);
    a.requested.bundleVersion = r.string("bundleVersion", 255);
    a.requested.isEnabled = true;
    if (extension != options_.extensionID || access(options_.providerPath.c_str(), F_OK) != 0)
        return replyError(c, id,
                          Error{netext::activationErrorDomain, netext::ActivationErrorCode::extensionNotFound,
                                "The tunnel provider is not installed."});
    if (!unsafeExecutableReason(options_.providerPath).empty())
        return replyError(
            c, id,
            Error{netext::activationErrorDomain, netext::ActivationErrorCode::codeSignatureInvalid,
                  "The tunnel provider is not installed safely."});
    ++c->inFlight;
    std::uint64_t key = nextActivation_++;
    auto installed = installedProperties();
    bool differs = installed.bundleShortVersion != a.requested.bundleShortVersion ||
                   installed.bundleVersion != a.requested.bundleVersion;
    a.awaitingReplacement = differs;
    auto requested = a.requested;
    activations_.emplace(key, std::move(a));
    if (differs) {
        c->channel->send({{"event", "activation"},
                          {"request", id},
                          {"kind", "replace"},
                          {"existing", wire::toJson(installed)},
                          {"replacement", wire::toJson(requested)}});
        return;
    }
    proceedActivation(key);
}

void Daemon::opActivationAction(const ConnectionPtr& c, const wire::Json& id, const wire::Reader& r) {
    auto request = r.integer("request", 0, maxRequestID);
    std::string action = r.string("action", 16);
    if (action != "replace" && action != "cancel") r.fail("action", "must be replace or cancel");
    for (auto& [key, a] : activations_) {
        if (a.connection.lock() != c || a.requestID != wire::Json(request) || !a.awaitingReplacement)
            continue;
        a.awaitingReplacement = false;
        std::uint64_t k = key;
        reply(c, id, wire::Json::object());
        if (action == "cancel") {
            finishActivation(
                k, Error{netext::activationErrorDomain, netext::ActivationErrorCode::requestCanceled,
                         "The activation was cancelled."});
        } else {
            proceedActivation(k);
        }
        return;
    }
    replyError(c, id, NetdErrorCode::invalidRequest, "no activation waits for this answer");
}

void Daemon::proceedActivation(std::uint64_t key) {
    auto it = activations_.find(key);
    if (it == activations_.end()) return;
    if (providerEnabled()) return finishActivation(key, std::nullopt);
    activationRequested_ = true;
    if (auto c = it->second.connection.lock())
        c->channel->send(
            {{"event", "activation"}, {"request", it->second.requestID}, {"kind", "needsApproval"}});
}

void Daemon::finishActivation(std::uint64_t key, std::optional<Error> error) {
    auto it = activations_.find(key);
    if (it == activations_.end()) return;
    Activation a = std::move(it->second);
    activations_.erase(it);
    finishInFlight(a.connection, a.requestID, [&](const ConnectionPtr& c) {
        if (error) {
            replyError(c, a.requestID, *error);
        } else {
            reply(c, a.requestID, {{"result", "completed"}});
        }
    });
}

void Daemon::opApprove(const ConnectionPtr& c, const wire::Json& id) {
    try {
        store_.setApproved(true);
    } catch (const std::system_error& e) {
        log::error("extension", std::string("approval not recorded: ") + e.what());
        return replyError(c, id, NetdErrorCode::internalError, "The approval could not be recorded.");
    }
    approved_ = true;
    activationRequested_ = false;
    log::info("extension", "the tunnel provider was approved");
    reply(c, id, wire::Json::object());
    std::vector<std::uint64_t> waiting;
    for (const auto& [key, a] : activations_)
        if (!a.awaitingReplacement) waiting.push_back(key);
    for (auto key : waiting) finishActivation(key, std::nullopt);
}

void Daemon::opSimulateSleep(const ConnectionPtr& c, const wire::Json& id) {
    ++c->inFlight;
    std::weak_ptr<Connection> weak = c;
    relaySleep([this, weak, id](bool relayed) {
        finishInFlight(weak, id, [&](const ConnectionPtr& c) { reply(c, id, {{"relayed", relayed}}); });
    });
}

void Daemon::opSimulateNetwork(const ConnectionPtr& c, const wire::Json& id, const wire::Reader& r) {
    if (auto n = r.optionalObject("network")) {
        NetworkInfo info;
        std::string type = n->string("interfaceType", 16);
        if (type == "none") {
            info.type = InterfaceType::none;
        } else if (type == "ethernet") {
            info.type = InterfaceType::ethernet;
        } else if (type == "wifi") {
            info.type = InterfaceType::wifi;
        } else if (type == "cellular") {
            info.type = InterfaceType::cellular;
        } else if (type == "other") {
            info.type = InterfaceType::other;
        } else {
            n->fail("interfaceType", "must be none, ethernet, wifi, cellular or other");
        }
        info.interfaceName = n->optionalString("interfaceName", IFNAMSIZ).value_or("");
        info.ssid = n->optionalString("ssid", 32).value_or("");
        simulated_ = info;
    } else {
        simulated_.reset();
    }
    reply(c, id, wire::Json::object());
    evaluateOnDemand();
}

// ---- configurations ----

Daemon::Entry* Daemon::visible(uid_t uid, const std::string& identifier) {
    auto it = entries_.find(identifier);
    if (it == entries_.end() || it->second.removed) return nullptr;
    if (it->second.owner && *it->second.owner != uid) return nullptr;
    return &it->second;
}

bool Daemon::tunnelIDHeldByOthers(const std::string& key, uid_t uid, const std::string& except) const {
    return std::any_of(entries_.begin(), entries_.end(), [&](const auto& kv) {
        const Entry& e = kv.second;
        return kv.first != except && (!e.owner || *e.owner != uid) && tunnelKey(e.configuration) == key;
    });
}

bool Daemon::mayStore(uid_t uid, const Bytes& message) const {
    auto request = WireCodec::tryDecode<ProviderRequest>(
        std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
    if (!request) return true;  // not a request the provider reads as a store; it answers it itself
    ProviderRequest::Store* store = std::get_if<ProviderRequest::Store>(&request.value().value);
    if (!store) return true;
    if (store->wgQuick) sodium_memzero(store->wgQuick->data(), store->wgQuick->size());
    auto key = tunnelKey(store->tunnelID);
    if (!key || tunnelIDHeldByOthers(*key, uid, std::string())) return false;
    return std::any_of(entries_.begin(), entries_.end(), [&](const auto& kv) {
        const Entry& e = kv.second;
        return !e.removed && e.owner && *e.owner == uid && tunnelKey(e.configuration) == key;
    });
}

bool Daemon::mayControl(uid_t uid, const Entry& entry) const {
    return uid == 0 || !entry.owner || *entry.owner == uid;
}

wire::Json Daemon::describe(const Entry& e) const {
    Configuration c = e.configuration;
    c.isProfileInstalled = !e.owner;
    return wire::toJson(c);
}

void Daemon::setStatus(Entry& entry, Status status) {
    if (entry.status == status) return;
    entry.status = status;
    const std::string& identifier = entry.configuration.identifier;
    std::optional<uid_t> owner = entry.owner;
    sendEvent([owner](const Connection& c) { return !owner || *owner == c.uid; },
              {{"event", "statusChanged"}, {"identifier", identifier}, {"status", static_cast<int>(status)}});
}

void Daemon::notifyConfigurationsChanged(std::optional<uid_t> owner) {
    sendEvent([owner](const Connection& c) { return !owner || *owner == c.uid; },
              {{"event", "configurationsChanged"}});
}

void Daemon::sendEvent(const std::function<bool(const Connection&)>& to, const wire::Json& event) {
    std::string line = wire::dump(event);
    for (auto& [serial, c] : connections_)
        if (c->subscribed && to(*c)) c->channel->sendLine(line);
}

void Daemon::persist(const Entry& entry) {
    if (!entry.owner) return;
    try {
        store_.save(StoredConfiguration{*entry.owner, entry.configuration});
    } catch (const std::system_error& e) {
        log::error("store", std::string("configuration not written: ") + e.what());
    }
}

void Daemon::refreshProfiles() {
    auto profiles = readProfiles(options_.profilesDirectory, options_.extensionID);
    bool changed = false;
    std::vector<std::string> gone;
    for (auto& entry : entries_) {
        const std::string& identifier = entry.first;
        if (!entry.second.owner && !entry.second.removed &&
            std::none_of(profiles.begin(), profiles.end(),
                         [&](const Configuration& p) { return p.identifier == identifier; }))
            gone.push_back(identifier);
    }
    for (const auto& identifier : gone) {
        changed = true;
        Entry& e = entries_[identifier];
        if (queued_ && queued_->identifier == identifier) queued_.reset();
        if (active_ && active_->identifier == identifier) {
            e.removed = true;
            stopActive(StopReason::configurationRemoved);
        } else {
            setStatus(e, Status::invalid);
            entries_.erase(identifier);
        }
    }
    for (auto& p : profiles) {
        auto it = entries_.find(p.identifier);
        if (it == entries_.end()) {
            // Subscribers learn of the new entry's status before any answer that lists it.
            Entry e;
            e.configuration = std::move(p);
            e.status = Status::invalid;
            Entry& added = entries_.emplace(e.configuration.identifier, std::move(e)).first->second;
            setStatus(added, Status::disconnected);
            changed = true;
        } else if (!it->second.owner && !(it->second.configuration == p)) {
            it->second.configuration = std::move(p);
            changed = true;
        }
    }
    if (changed) notifyConfigurationsChanged(std::nullopt);
}

// ---- tunnels ----

std::optional<std::string> Daemon::providerProblem() const {
    if (access(options_.providerPath.c_str(), F_OK) != 0)
        return std::string("The tunnel provider is not installed.");
    if (auto why = unsafeExecutableReason(options_.providerPath); !why.empty()) {
        log::error("provider", options_.providerPath + " is not run: " + why);
        return std::string("The tunnel provider is not installed safely.");
    }
    if (!providerEnabled())
        return std::string("The tunnel provider is awaiting an administrator's approval.");
    return std::nullopt;
}

std::optional<Error> Daemon::requestStart(Entry& e, std::optional<Dictionary> options, uid_t caller,
                                          bool onDemand) {
    if (!e.configuration.isEnabled)
        return netdError(NetdErrorCode::configurationDisabled, "The configuration is not enabled.");
    if (!e.configuration.protocolConfiguration ||
        e.configuration.protocolConfiguration->providerBundleIdentifier != options_.extensionID)
        return netdError(NetdErrorCode::configurationInvalid,
                         "The configuration does not name the installed tunnel provider.");
    // Start options reach the provider only from the configuration's owner.
    if (!e.owner && options && caller != 0)
        return netdError(NetdErrorCode::permissionDenied,
                         "Only the configuration's owner may give start options.");
    const std::string& identifier = e.configuration.identifier;
    if (queued_ && queued_->identifier == identifier) return std::nullopt;
    if (active_ && active_->identifier == identifier) {
        if (active_->phase == Phase::stopping)
            return netdError(NetdErrorCode::busy, "The tunnel is still stopping.");
        return std::nullopt;
    }
    if (auto problem = providerProblem()) return netdError(NetdErrorCode::providerUnavailable, *problem);
    if (active_) {
        if (onDemand) return netdError(NetdErrorCode::busy, "Another tunnel is active.");
        const Entry& other = entries_.at(active_->identifier);
        if (!mayControl(caller, other))
            return netdError(NetdErrorCode::busy, "Another user's tunnel is active.");
        if (queued_) {
            if (auto it = entries_.find(queued_->identifier); it != entries_.end())
                setStatus(it->second, Status::disconnected);
        }
        queued_ = QueuedStart{identifier, std::move(options)};
        setStatus(e, Status::connecting);
        stopActive(StopReason::superseded);
        return std::nullopt;
    }
    setStatus(e, Status::connecting);
    std::string id = identifier;
    launch(id, std::move(options));
    return std::nullopt;
}

bool Daemon::ensureProvider(std::string* why) {
    if (provider_) return true;
    if (auto problem = providerProblem()) {
        *why = *problem;
        return false;
    }
    std::string error;
    provider_ = ProviderProcess::spawn(io_.get_executor(), options_.providerPath, &error);
    if (!provider_) {
        log::error("provider", "the provider could not be started: " + error);
        *why = "The tunnel provider could not be started.";
        return false;
    }
    log::info("provider", "provider started as pid " + std::to_string(provider_->pid()));
    std::weak_ptr<ProviderProcess> weak = provider_;
    provider_->start([this](const wire::Json& m) { onProviderMessage(m); },
                     [this, weak] {
                         // Only the current provider's end matters.
                         if (weak.lock() == provider_)
                             asio::post(io_, [this, weak] {
                                 if (weak.lock() == provider_) onProviderGone();
                             });
                     });
    return true;
}

void Daemon::launch(const std::string& identifier, std::optional<Dictionary> options) {
    auto it = entries_.find(identifier);
    if (it == entries_.end()) return;
    Entry& e = it->second;
    auto fail = [&](Error error) {
        e.lastError = std::move(error);
        setStatus(e, Status::disconnected);
    };
    std::string why;
    if (!ensureProvider(&why)) return fail(netdError(NetdErrorCode::providerUnavailable, why));
    std::string error;
    auto device = createTunDevice(&error);
    if (!device) {
        log::error("tunnel", error);
        return fail(netdError(NetdErrorCode::settingsFailed, "The tunnel interface could not be created."));
    }
    ActiveTunnel& a = active_.emplace();
    a.identifier = identifier;
    a.session = nextSession_++;
    a.device = std::move(*device);
    a.network = std::make_unique<TunnelNetwork>(*rtnl_, dns_, a.device.index, a.device.name);
    log::info("tunnel", "starting " + identifier + " on " + a.device.name + " (session " +
                            std::to_string(a.session) + ")");
    const auto& protocol = *e.configuration.protocolConfiguration;
    provider_->send({{"type", "start"},
                     {"session", a.session},
                     {"options", options ? wire::toJson(*options) : wire::Json(nullptr)},
                     {"protocol", wire::toJson(protocol)},
                     {"interfaceName", a.device.name}});
}

void Daemon::stopActive(StopReason reason, std::optional<Error> endError) {
    if (!active_ || active_->phase == Phase::stopping) return;
    active_->phase = Phase::stopping;
    if (endError) active_->endError = std::move(endError);
    if (auto it = entries_.find(active_->identifier); it != entries_.end())
        setStatus(it->second, Status::disconnecting);
    log::info("tunnel", "stopping " + active_->identifier + " (reason " +
                            std::to_string(static_cast<int>(reason)) + ")");
    if (!provider_) {
        asio::post(io_, [this, session = active_->session] {
            if (active_ && active_->session == session) finishActive();
        });
        return;
    }
    provider_->send({{"type", "stop"}, {"session", active_->session}, {"reason", static_cast<int>(reason)}});
    active_->stopTimer = std::make_unique<asio::steady_timer>(io_, options_.stopTimeout);
    active_->stopTimer->async_wait([this, session = active_->session](const asio::error_code& ec) {
        if (ec || !active_ || active_->session != session) return;
        log::error("tunnel", "the provider did not finish stopping in time; it is ended");
        if (provider_) provider_->kill();  // onProviderGone finishes the tunnel
    });
}

void Daemon::finishActive() {
    if (!active_) return;
    ActiveTunnel a = std::move(*active_);
    active_.reset();
    if (a.stopTimer) a.stopTimer->cancel();
    a.network->clear();
    if (int rc = rtnl_->deleteLink(a.device.index); rc < 0 && rc != -ENODEV)
        log::warning("tunnel", a.device.name + " could not be removed: " + std::strerror(-rc));
    a.device.fd.reset();
    store_.saveLeftovers(wire::Json::object());
    log::info("tunnel", "stopped " + a.identifier);

    for (auto it = pendingMessages_.begin(); it != pendingMessages_.end();) {
        if (it->second.session != a.session) {
            ++it;
            continue;
        }
        auto p = std::move(it->second);
        it = pendingMessages_.erase(it);
        p.timer->cancel();
        finishInFlight(p.connection, p.requestID, [&](const ConnectionPtr& c) {
            reply(c, p.requestID, {{"data", nullptr}});
        });
    }

    if (auto it = entries_.find(a.identifier); it != entries_.end()) {
        Entry& e = it->second;
        if (a.endError) e.lastError = a.endError;
        if (e.removed) {
            setStatus(e, Status::invalid);
            entries_.erase(it);
        } else {
            setStatus(e, Status::disconnected);
        }
    }
    for (auto& f : a.whenStopped) f();
    if (queued_ && !shuttingDown_) {
        QueuedStart q = std::move(*queued_);
        queued_.reset();
        auto it = entries_.find(q.identifier);
        if (it != entries_.end() && it->second.status == Status::connecting)
            launch(q.identifier, std::move(q.options));
    }
}

void Daemon::onProviderGone() {
    log::error("provider", "the provider ended");
    provider_.reset();
    for (auto it = pendingSleeps_.begin(); it != pendingSleeps_.end();) {
        auto done = std::move(it->second.done);
        it->second.timer->cancel();
        it = pendingSleeps_.erase(it);
        done(true);
    }
    if (active_) {
        if (active_->phase != Phase::stopping)
            active_->endError =
                netdError(NetdErrorCode::providerFailed, "The tunnel provider stopped unexpectedly.");
        finishActive();
    }
}

void Daemon::onProviderMessage(const wire::Json& message) {
    try {
        wire::Reader r(message, "");
        std::string type = r.string("type", 64);
        auto sessionMatches = [&](std::uint64_t session) { return active_ && active_->session == session; };
        if (type == "startCompleted") {
            auto session = static_cast<std::uint64_t>(r.integer("session", 0, maxRequestID));
            if (!sessionMatches(session) || active_->phase != Phase::starting) return;
            if (auto error = r.optionalObject("error")) {
                active_->endError = wire::errorFrom(*error);
                log::info("tunnel", "the provider could not start the tunnel: " + active_->endError->domain +
                                        " " + std::to_string(active_->endError->code));
                finishActive();
                return;
            }
            active_->phase = Phase::running;
            setStatus(entries_.at(active_->identifier),
                      active_->reasserting ? Status::reasserting : Status::connected);
        } else if (type == "stopCompleted") {
            auto session = static_cast<std::uint64_t>(r.integer("session", 0, maxRequestID));
            if (sessionMatches(session) && active_->phase == Phase::stopping) finishActive();
        } else if (type == "setSettings") {
            auto session = static_cast<std::uint64_t>(r.integer("session", 0, maxRequestID));
            wire::Json id = r.integer("id", 0, maxRequestID);
            wire::Json settings = r.has("settings") ? r.json().at("settings") : wire::Json(nullptr);
            applySettings(session, id, settings);
        } else if (type == "setReasserting") {
            auto session = static_cast<std::uint64_t>(r.integer("session", 0, maxRequestID));
            bool value = r.boolean("value");
            if (!sessionMatches(session)) return;
            active_->reasserting = value;
            if (active_->phase == Phase::running)
                setStatus(entries_.at(active_->identifier), value ? Status::reasserting : Status::connected);
        } else if (type == "cancel") {
            auto session = static_cast<std::uint64_t>(r.integer("session", 0, maxRequestID));
            if (!sessionMatches(session)) return;
            std::optional<Error> error;
            if (auto e = r.optionalObject("error")) error = wire::errorFrom(*e);
            stopActive(error ? StopReason::providerFailed : StopReason::none, error);
        } else if (type == "messageReply") {
            auto key = static_cast<std::uint64_t>(r.integer("id", 0, maxRequestID));
            auto it = pendingMessages_.find(key);
            if (it == pendingMessages_.end()) return;
            std::optional<std::string> data = r.optionalString("data", 3 * wire::maxLongText);
            auto p = std::move(it->second);
            pendingMessages_.erase(it);
            p.timer->cancel();
            finishInFlight(p.connection, p.requestID, [&](const ConnectionPtr& c) {
                reply(c, p.requestID, {{"data", data ? wire::Json(*data) : wire::Json(nullptr)}});
            });
        } else if (type == "sleepCompleted") {
            auto key = static_cast<std::uint64_t>(r.integer("id", 0, maxRequestID));
            auto it = pendingSleeps_.find(key);
            if (it == pendingSleeps_.end()) return;
            auto done = std::move(it->second.done);
            it->second.timer->cancel();
            pendingSleeps_.erase(it);
            done(true);
        } else {
            log::error("provider", "the provider sent a message of an unknown type");
        }
    } catch (const wire::ProtocolError& e) {
        log::error("provider", std::string("unreadable message from the provider: ") + e.what());
    }
}

void Daemon::applySettings(std::uint64_t session, const wire::Json& requestID, const wire::Json& settings) {
    auto answer = [&](std::optional<Error> error, int fd) {
        if (!provider_) return;
        provider_->send({{"type", "settingsResult"},
                         {"id", requestID},
                         {"error", error ? wire::toJson(*error) : wire::Json(nullptr)},
                         {"descriptor", fd >= 0}},
                        fd);
    };
    if (!active_ || active_->session != session || active_->phase == Phase::stopping)
        return answer(netdError(NetdErrorCode::notConnected, "The tunnel is not active."), -1);
    if (settings.is_null()) {
        active_->network->clear();
        recordLeftovers();
        return answer(std::nullopt, -1);
    }
    netext::TunnelNetworkSettings parsed;
    try {
        parsed = wire::settingsFrom(wire::Reader(settings, "settings"));
    } catch (const wire::ProtocolError& e) {
        return answer(netdError(NetdErrorCode::settingsFailed,
                                std::string("The tunnel settings are not valid: ") + e.what()),
                      -1);
    }
    if (auto failure = active_->network->apply(parsed)) {
        log::error("settings", "settings for " + active_->device.name + " not applied: " + *failure);
        recordLeftovers();
        return answer(netdError(NetdErrorCode::settingsFailed,
                                "The tunnel network settings could not be applied: " + *failure),
                      -1);
    }
    recordLeftovers();
    log::info("settings", "settings applied to " + active_->device.name);
    int fd = -1;
    if (!active_->descriptorSent) {
        active_->descriptorSent = true;
        fd = active_->device.fd.get();
    }
    answer(std::nullopt, fd);
}

void Daemon::recordLeftovers() {
    if (!active_) return store_.saveLeftovers(wire::Json::object());
    wire::Json routes = wire::Json::array();
    for (const auto& r : active_->network->outsideRoutes()) routes.push_back(routeJson(r));
    store_.saveLeftovers({{"interface", active_->device.name},
                          {"hostRoutes", routes},
                          {"dns", active_->network->dnsApplied()}});
}

void Daemon::cleanLeftovers() {
    wire::Json record = store_.leftovers();
    if (record.empty()) return;
    log::info("daemon", "removing what an earlier run left behind");
    if (record.contains("hostRoutes") && record["hostRoutes"].is_array())
        for (const auto& j : record["hostRoutes"])
            if (auto r = routeFrom(j)) rtnl_->deleteRoute(*r);
    if (record.contains("interface") && record["interface"].is_string()) {
        std::string name = record["interface"].get<std::string>();
        if (name.rfind("utun", 0) == 0 && name.size() < IFNAMSIZ) {
            if (record.value("dns", false)) dns_.revertLeftover(name);
            if (unsigned index = if_nametoindex(name.c_str()); index != 0)
                rtnl_->deleteLink(static_cast<int>(index));
        }
    }
    store_.saveLeftovers(wire::Json::object());
}

void Daemon::relaySleep(std::function<void(bool)> done) {
    if (!provider_) return done(false);
    std::uint64_t key = nextProviderRequest_++;
    PendingSleep p;
    p.done = std::move(done);
    p.timer = std::make_unique<asio::steady_timer>(io_, options_.sleepTimeout);
    p.timer->async_wait([this, key](const asio::error_code& ec) {
        if (ec) return;
        auto it = pendingSleeps_.find(key);
        if (it == pendingSleeps_.end()) return;
        log::warning("sleep", "the provider did not finish its sleep preparation in time");
        auto done = std::move(it->second.done);
        pendingSleeps_.erase(it);
        done(true);
    });
    pendingSleeps_.emplace(key, std::move(p));
    provider_->send({{"type", "sleep"}, {"id", key}});
}

void Daemon::relayWake() {
    if (provider_) provider_->send({{"type", "wake"}});
}

// ---- on demand ----

NetworkInfo Daemon::effectiveNetwork() const {
    return simulated_ ? *simulated_ : lastNetwork_;
}

void Daemon::onNetworkChange() {
    debounce_->expires_after(options_.networkDebounce);
    debounce_->async_wait([this](const asio::error_code& ec) {
        if (ec) return;
        NetworkInfo now = currentNetwork();
        if (now == lastNetwork_) return;
        lastNetwork_ = now;
        log::info("ondemand", std::string("network is now ") + interfaceTypeName(now.type) +
                                  (now.interfaceName.empty() ? "" : " (" + now.interfaceName + ")"));
        if (!simulated_) evaluateOnDemand();
    });
}

void Daemon::evaluateOnDemand() {
    if (shuttingDown_) return;
    NetworkInfo network = effectiveNetwork();
    std::vector<std::string> identifiers;
    for (const auto& [identifier, e] : entries_) identifiers.push_back(identifier);
    for (const auto& identifier : identifiers) {
        auto it = entries_.find(identifier);
        if (it == entries_.end()) continue;
        Entry& e = it->second;
        if (e.removed || !e.configuration.isEnabled || !e.configuration.isOnDemandEnabled ||
            !e.configuration.onDemandRules)
            continue;
        auto action = evaluateRules(*e.configuration.onDemandRules, network);
        if (!action) continue;
        if (*action == netext::OnDemandRuleAction::connect) {
            if (isUp(e.status) || e.status == Status::disconnecting || active_ || queued_) continue;
            log::info("ondemand", "connecting " + identifier + " on demand");
            if (auto error = requestStart(e, std::nullopt, e.owner.value_or(0), true))
                log::warning("ondemand",
                             identifier + " not started on demand: " + error->localizedDescription);
        } else if (*action == netext::OnDemandRuleAction::disconnect) {
            if (active_ && active_->identifier == identifier && active_->phase != Phase::stopping) {
                log::info("ondemand", "disconnecting " + identifier + " on demand");
                stopActive(StopReason::none);
            }
        }
    }
}

// ---- extension ----

bool Daemon::providerEnabled() const {
    return (!options_.requireApproval || approved_) && unsafeExecutableReason(options_.providerPath).empty();
}

netext::ExtensionProperties Daemon::installedProperties() const {
    netext::ExtensionProperties p;
    p.bundleIdentifier = options_.extensionID;
    p.bundleShortVersion = options_.providerShortVersion;
    p.bundleVersion = options_.providerVersion;
    p.isEnabled = providerEnabled();
    p.isAwaitingUserApproval = options_.requireApproval && !approved_ && activationRequested_;
    p.isUninstalling = false;
    return p;
}

}  // namespace tulvo::netd

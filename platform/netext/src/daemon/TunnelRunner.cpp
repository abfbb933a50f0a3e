/*
 * Runs at most one tunnel at a time, with the work of the tunnel itself done by a separate
 * provider process that is spawned when first needed and then kept. A start passes from
 * requestStart to launch, which makes the device and asks the provider to start; the provider's
 * messages then drive the phase from starting through running to stopping, and finishActive takes
 * everything down. A start that must wait sits in a queue of one until finishActive launches it.
 * Sessions and request IDs tie late answers to what they belong to. open() must come before any
 * start, since it creates the netlink connection.
 */
#include "TunnelRunner.hpp"

#include "ExtensionActivation.hpp"
#include "Log.hpp"
#include "NetdError.hpp"
#include "Process.hpp"
#include "ProviderProcess.hpp"
#include "TulvoKit/ProviderMessages.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"
#include "TulvoKit/WireCodec.hpp"

#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>
#include <asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <span>

namespace tulvo::netd {

using netext::Bytes;
using netext::Dictionary;
using netext::Error;
using netext::NetdErrorCode;
using netext::Status;
using netext::StopReason;
using Entry = ConfigurationRegistry::Entry;

namespace {

// Below this port only root may bind (read afresh for every start: it may change).
std::uint16_t unprivilegedPortStart() {
    // A missing or unreadable file and a negative number all give 1024. The cap keeps the cast
    // from wrapping: 65536 would otherwise turn into 0, which lowestListenPort uses for "no lower
    // limit".
    std::ifstream in("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    long value = -1;
    if (!(in >> value) || value < 0) return 1024;  // the kernel's default
    return static_cast<std::uint16_t>(std::min<long>(value, 65535));
}

// The session or request ID that a provider message names.
std::uint64_t counterOf(const wire::Reader& r, const char* key) {
    // The lower bound of 0 makes the cast to unsigned lossless.
    return static_cast<std::uint64_t>(r.integer(key, 0, maxRequestID));
}

// Reasserting counts as running, so messages still reach the provider while the tunnel
// re-establishes itself.
bool isRunning(Status s) {
    return s == Status::connected || s == Status::reasserting;
}

// The form in which a host route is kept in the leftovers record; routeFrom reads it back, so the
// two must change together. The family is written as 4 or 6, not as the platform's constant, and
// the gateway key is left out when there is none.
wire::Json routeJson(const Route& r) {
    wire::Json j{{"family", r.family == AF_INET ? 4 : 6},
                 {"destination", r.destination.text()},
                 {"prefix", r.prefix},
                 {"interface", r.interfaceIndex}};
    if (r.gateway) j["gateway"] = r.gateway->text();
    return j;
}

// The reverse of routeJson. A record that cannot be read gives none instead of throwing, so
// cleanLeftovers skips that one route and still removes the rest.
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

// Only keeps its arguments; the references must outlive the runner. Nothing touches the system
// before open().
TunnelRunner::TunnelRunner(asio::io_context& io, const Options& options, Store& store, Dns& dns,
                           ConfigurationRegistry& configurations, RequestServer& server,
                           const ExtensionActivation& extension)
    : io_(io),
      options_(options),
      store_(store),
      dns_(dns),
      configurations_(configurations),
      server_(server),
      extension_(extension) {}

TunnelRunner::~TunnelRunner() = default;

// The leftovers go before any new tunnel exists, because recordLeftovers overwrites the one stored
// record and what an earlier run left would then be forgotten.
void TunnelRunner::open() {
    rtnl_ = std::make_unique<Rtnl>();
    cleanLeftovers();
}

// Calls done once no tunnel is left: at once when none is active, otherwise from finishActive
// through whenStopped. A tunnel that is already stopping is not stopped twice; the callback simply
// waits for it.
void TunnelRunner::shutdown(std::function<void()> done) {
    // Set before anything else: it keeps finishActive from launching a queued start and
    // sendReleases from spawning a new provider on the way down.
    shuttingDown_ = true;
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

// ---- requests ----

void TunnelRunner::start(const Request& rq) {
    // Checks in an order that leaves nothing behind on refusal: who may start it, then whether the
    // stored copy is acceptable, then the start itself. The empty reply means that the start was
    // accepted, not that the tunnel is connected.
    const auto& r = rq.arguments;
    Entry* e = configurations_.visible(rq.uid(), r.string("identifier", 64));
    if (!e)
        return server_.replyError(rq.connection, rq.id, NetdErrorCode::configurationNotFound,
                                  "No such configuration.");
    if (e->owner && *e->owner != rq.uid())  // root, on another user's
        return server_.replyError(rq.connection, rq.id, NetdErrorCode::permissionDenied,
                                  "Only its owner may start this configuration.");
    std::optional<Dictionary> options;
    if (r.has("options") && !r.isNull("options"))
        options = wire::dictionaryFrom(r.json().at("options"), "options");
    // The provider keeps the text of the options under the configuration's tunnel ID.
    const auto copy = copyOfStart(*e, options);
    // copyOfStart gives none for a configuration without an owner, so the owner can be
    // dereferenced here.
    if (copy)
        if (auto refusal = configurations_.copyRefusal(*e->owner, copy->first, copy->second))
            return server_.replyError(rq.connection, rq.id, *refusal);
    if (auto error = requestStart(*e, std::move(options), rq.uid(), false))
        return server_.replyError(rq.connection, rq.id, *error);
    // Counted only after requestStart has accepted, so a refused start does not change the account
    // of stored copies.
    if (copy) configurations_.copies().passed(copy->first, copy->second);
    configurations_.setStoppedByAdministrator(*e, false);  // its owner starts it
    server_.reply(rq.connection, rq.id, wire::Json::object());
}

// Tells which stored copy a start will write, and its size in bytes. Options with a text of 300
// bytes give the tunnel key and 300; options with just the store-only flag give the key and 0.
// None means that the start changes no copy that is counted here, as with no options, no owner or
// no tunnel ID.
std::optional<std::pair<std::string, std::size_t>> TunnelRunner::copyOfStart(
    const Entry& e, const std::optional<Dictionary>& options) const {
    if (!options || !e.owner || !e.configuration.protocolConfiguration) return std::nullopt;
    auto key = tunnelKey(e.configuration);
    if (!key) return std::nullopt;
    auto textOf = [](const Dictionary& d) -> const std::string* {
        auto it = d.find(TulvoIdentifiers::wgQuickConfigKey);
        return it == d.end() ? nullptr : std::get_if<std::string>(&it->second);
    };
    // A configuration with a text of its own is started from that text, which is not stored.
    const std::string* own = textOf(e.configuration.protocolConfiguration->providerConfiguration);
    // A text of nothing but whitespace counts as no text, so the one in the options is used
    // instead.
    if (own && own->find_first_not_of(" \t\r\n") != std::string::npos) return std::nullopt;
    const std::string* text = textOf(*options);
    auto storeOnly = options->find(TulvoIdentifiers::startOptionStoreOnlyKey);
    const bool onlyStore = storeOnly != options->end() && std::holds_alternative<bool>(storeOnly->second) &&
                           std::get<bool>(storeOnly->second);
    if (text) return std::pair{*key, text->size()};
    if (onlyStore) return std::pair{*key, std::size_t{0}};  // a store-only start without a text deletes it
    return std::nullopt;
}

// Replies without waiting for the tunnel to end; the status shows the progress. Stopping a tunnel
// that is neither queued nor active succeeds and changes no tunnel.
void TunnelRunner::stop(const Request& rq) {
    std::string identifier = rq.arguments.string("identifier", 64);
    Entry* e = configurations_.visible(rq.uid(), identifier);
    if (!e)
        return server_.replyError(rq.connection, rq.id, NetdErrorCode::configurationNotFound,
                                  "No such configuration.");
    // Root's stop of another user's tunnel holds it down until its owner starts it.
    if (e->owner && *e->owner != rq.uid()) configurations_.setStoppedByAdministrator(*e, true);
    // The queue is looked at first. If the same tunnel is both queued and active, its active run
    // is already stopping for the restart, so dropping the queued start is enough.
    if (cancelQueued(identifier)) {
        configurations_.setStatus(*e, Status::disconnected);
    } else if (isActive(identifier)) {
        stopActive(StopReason::userInitiated);
    }
    server_.reply(rq.connection, rq.id, wire::Json::object());
}

// Relays a message to the provider and answers the client later, from whichever comes first:
// messageReply, the timer, or finishActive when the tunnel ends. Each of them takes the entry out
// of pendingMessages_ before it answers, so a request gets one reply.
void TunnelRunner::sendMessage(const Request& rq) {
    const ConnectionPtr& c = rq.connection;
    const wire::Json& id = rq.id;
    std::string identifier = rq.arguments.string("identifier", 64);
    Entry* e = configurations_.visible(c->uid, identifier);
    if (!e) return server_.replyError(c, id, NetdErrorCode::configurationNotFound, "No such configuration.");
    auto data = wire::decodeBytes(rq.arguments.string("data", wire::maxLongText), "data");
    // The phase and the status are both checked, as is the provider, which is dereferenced below.
    if (!active_ || active_->identifier != identifier || active_->phase != Phase::running ||
        !isRunning(e->status) || !provider_)
        return server_.replyError(c, id, NetdErrorCode::notConnected, "The tunnel is not connected.");
    // A refusal to store is sent as a normal reply that holds an encoded failure response, so the
    // client reads it as it would an answer from the provider.
    const auto store = configurations_.checkStore(c->uid, data);
    if (store.refusal) {
        std::string refusal = WireCodec::encode(ProviderResponse::failure(*store.refusal));
        return server_.reply(c, id, {{"data", wire::encodeBytes(Bytes(refusal.begin(), refusal.end()))}});
    }
    if (store.key) configurations_.copies().passed(*store.key, store.bytes);
    wire::Json message{{"type", "message"}, {"session", active_->session}, {"data", wire::encodeBytes(data)}};
    // What the provider answers of its tunnels (their events) is only of the configuration the
    // message is sent to, whoever asks (root too): a tunnel's report holds no other tunnel's.
    message["visibleConfigurations"] = wire::Json::array({identifier});
    // One counter numbers messages, releases, sweeps and sleeps, so an ID never matches an entry
    // of another kind.
    std::uint64_t key = nextProviderRequest_++;
    PendingReply pending;
    pending.connection = c;
    pending.requestID = id;
    pending.session = active_->session;
    pending.timer = std::make_unique<asio::steady_timer>(io_, options_.messageTimeout);
    // The handler keeps the key and looks the entry up again, because a reply may have removed it
    // after the timer expired but before this runs. The timer is held by pointer, so moving the
    // entry into the map below does not disturb the wait.
    pending.timer->async_wait([this, key](const asio::error_code& ec) {
        if (ec) return;
        auto it = pendingMessages_.find(key);
        if (it == pendingMessages_.end()) return;
        auto p = std::move(it->second);
        pendingMessages_.erase(it);
        server_.finishInFlight(p.connection, [&](const ConnectionPtr& connection) {
            server_.replyError(connection, p.requestID, NetdErrorCode::timedOut,
                               "The tunnel provider did not answer.");
        });
    });
    pendingMessages_.emplace(key, std::move(pending));
    // Balanced by finishInFlight on each path that ends the request; a new path that drops an
    // entry must call it too.
    ++c->inFlight;
    message["id"] = key;
    provider_->send(message);
}

// ---- the active tunnel ----

std::optional<std::string> TunnelRunner::providerProblem() const {
    // Gives the first reason why the provider may not be run, or none. The exact fault of the file
    // goes to the log, while the caller gets a general sentence.
    if (access(options_.providerPath.c_str(), F_OK) != 0)
        return std::string("The tunnel provider is not installed.");
    if (auto why = unsafeExecutableReason(options_.providerPath); !why.empty()) {
        log::error("provider", options_.providerPath + " is not run: " + why);
        return std::string("The tunnel provider is not installed safely.");
    }
    if (!extension_.providerEnabled())
        return std::string("The tunnel provider is awaiting an administrator's approval.");
    return std::nullopt;
}

// Decides what a start does: nothing if this tunnel is already queued or active, a restart if
// explicit options replace an on-demand start, a place in the queue if another tunnel must stop
// first, or an immediate launch. None means accepted. Failures inside launch are not returned
// here; they show up as the entry's last error and a disconnected status.
std::optional<Error> TunnelRunner::requestStart(Entry& e, std::optional<Dictionary> options, uid_t caller,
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
    // Already waiting to start, so there is nothing to add.
    if (queued_ && queued_->identifier == identifier) return std::nullopt;
    if (active_ && active_->identifier == identifier) {
        if (active_->phase == Phase::stopping)
            return netdError(NetdErrorCode::busy, "The tunnel is still stopping.");
        // It was started on demand, with no options (just before, as a save turned on demand on):
        // an explicit start's options win, and the tunnel starts again with them, connecting
        // throughout.
        if (!onDemand && options && active_->startedOnDemand) {
            // The queue is filled before the stop begins, because finishActive launches what it
            // finds there, and for the same identifier it leaves the status at connecting.
            queued_ = QueuedStart{identifier, std::move(options), caller};
            configurations_.setStatus(e, Status::connecting);
            stopActive(StopReason::superseded);
        }
        return std::nullopt;
    }
    if (auto problem = providerProblem()) return netdError(NetdErrorCode::providerUnavailable, *problem);
    if (active_) {
        if (onDemand) return netdError(NetdErrorCode::busy, "Another tunnel is active.");
        // The entry of an active tunnel is sure to exist: removeConfiguration marks it and leaves
        // the forgetting to finishActive.
        Entry& other = configurations_.entries().at(active_->identifier);
        if (!configurations_.mayControl(caller, other))
            return netdError(NetdErrorCode::busy, "Another user's tunnel is active.");
        // Root's start pushing another user's tunnel aside stops it as root's stop does.
        if (other.owner && *other.owner != caller) configurations_.setStoppedByAdministrator(other, true);
        // The queue holds one start and the latest wins. With A active and B queued, a start of C
        // sets B to disconnected and takes its place; A is already stopping, so stopActive below
        // does nothing more.
        if (queued_) {
            if (Entry* queued = configurations_.find(queued_->identifier))
                configurations_.setStatus(*queued, Status::disconnected);
        }
        queued_ = QueuedStart{identifier, std::move(options), caller};
        configurations_.setStatus(e, Status::connecting);
        stopActive(StopReason::superseded);
        return std::nullopt;
    }
    configurations_.setStatus(e, Status::connecting);
    // A copy, so the name used by launch does not live inside the entry that launch looks up and
    // changes.
    std::string id = identifier;
    launch(id, std::move(options), caller, onDemand);
    return std::nullopt;
}

// The lowest port the provider may listen on for this start, with 0 for no limit. If the system's
// bound is 1024, a user who starts a configuration of their own gets 1024, and a configuration
// without an owner gets 0.
std::uint16_t TunnelRunner::lowestListenPort(const Entry& e, const std::optional<Dictionary>& options,
                                             uid_t caller) const {
    // The text is the administrator's when the configuration is a profile's or root's, or when
    // root gives it in the options; any other text is its owner's, who may bind no lower.
    if (!e.owner || *e.owner == 0) return 0;
    if (caller == 0 && options && options->count(TulvoIdentifiers::wgQuickConfigKey) != 0) return 0;
    return unprivilegedPortStart();
}

// Safe to call in any state of the tunnel. The release is noted while the entry still exists,
// since it is made from it. For an active tunnel the stop goes to the provider before the request
// to forget.
void TunnelRunner::removeConfiguration(const std::string& identifier) {
    cancelQueued(identifier);
    if (Entry* e = configurations_.find(identifier)) configurations_.addRelease(*e);
    if (isActive(identifier)) {
        // Only marked for now: the entry is looked up by identifier until the tunnel has ended,
        // and finishActive then forgets it.
        configurations_.entries().at(identifier).removed = true;
        stopActive(StopReason::configurationRemoved);
    } else {
        configurations_.forget(identifier);
    }
    sendReleases();
}

// Asks the provider to drop what it keeps for removed configurations, spawning one if need be. If
// that fails the releases stay pending in the registry, and a later call sends them.
void TunnelRunner::sendReleases() {
    const auto& releases = configurations_.pendingReleases();
    if (releases.empty() || shuttingDown_) return;
    std::string why;
    if (!ensureProvider(&why)) {
        log::warning("provider", "what the provider keeps for removed configurations stays for now: " + why);
        return;
    }
    for (const auto& release : releases) {
        // Skips what is already on its way to this provider. That happens even on a first call: a
        // newly spawned provider makes ensureProvider call this method itself, and the outer call
        // then finds everything sent.
        if (std::any_of(pendingReleases_.begin(), pendingReleases_.end(),
                        [&](const auto& kv) { return kv.second == release; }))
            continue;
        std::uint64_t key = nextProviderRequest_++;
        pendingReleases_.emplace(key, release);
        provider_->send(
            {{"type", "forget"},
             {"id", key},
             {"identifier", release.identifier ? wire::Json(*release.identifier) : wire::Json(nullptr)},
             {"tunnelID", release.tunnelID ? wire::Json(*release.tunnelID) : wire::Json(nullptr)}});
    }
}

// Tells the provider which tunnel IDs are still named, so that it can drop other stored copies.
// The mark is taken at sending and handed back by swept with the reported sizes. A newer sweep
// replaces the pending one, and the answer to the older is then ignored.
void TunnelRunner::sendSweep() {
    if (!provider_) return;
    pendingSweep_ = PendingSweep{nextProviderRequest_++, configurations_.copies().sweepSent()};
    provider_->send(
        {{"type", "sweep"}, {"id", pendingSweep_->id}, {"keep", configurations_.namedTunnelIDs()}});
}

// Only empties the queue; the caller sets the status, since a removed configuration needs none.
bool TunnelRunner::cancelQueued(const std::string& identifier) {
    if (!queued_ || queued_->identifier != identifier) return false;
    queued_.reset();
    return true;
}

// False while the tunnel is stopping, even if a restart of it is queued.
bool TunnelRunner::isRunningOrStarting(const std::string& identifier) const {
    return isActive(identifier) && active_->phase != Phase::stopping;
}

// Makes sure that provider_ is set, and writes the reason only when it returns false. provider_ is
// assigned before sendReleases is called, so the nested call of this method returns at once
// instead of spawning a second process.
bool TunnelRunner::ensureProvider(std::string* why) {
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
    // Weak, because the callback is handed to the provider itself: a strong reference would keep
    // the object alive through its own callback.
    std::weak_ptr<ProviderProcess> weak = provider_;
    provider_->start([this](const wire::Json& m) { onProviderMessage(m); },
                     [this, weak] {
                         // Only the current provider's end matters.
                         if (weak.lock() == provider_)
                             asio::post(io_, [this, weak] {
                                 // Handled in a later turn of the loop, since onProviderGone
                                 // resets provider_ and may launch the next tunnel, which must not
                                 // happen in the middle of a callback or a send. The check is
                                 // repeated because the provider may have been replaced in
                                 // between.
                                 if (weak.lock() == provider_) onProviderGone();
                             });
                     });
    // A new provider first drops what is kept for removed configurations and every stored copy
    // that is no one's, before any start.
    sendReleases();
    sendSweep();
    return true;
}

// Expects no active tunnel, because emplace would destroy it without cleanup, and a configuration
// with a protocol part, as requestStart checks. A failure ends in the entry's last error and the
// disconnected status.
void TunnelRunner::launch(const std::string& identifier, std::optional<Dictionary> options, uid_t caller,
                          bool onDemand) {
    Entry* found = configurations_.find(identifier);
    if (!found) return;
    Entry& e = *found;
    auto fail = [&](Error error) {
        e.lastError = std::move(error);
        configurations_.setStatus(e, Status::disconnected);
    };
    std::string why;
    // The provider comes before the device, so that a provider that cannot run leaves no device to
    // remove.
    if (!ensureProvider(&why)) return fail(netdError(NetdErrorCode::providerUnavailable, why));
    std::string error;
    auto device = createTunDevice(&error);
    if (!device) {
        log::error("tunnel", error);
        return fail(netdError(NetdErrorCode::settingsFailed, "The tunnel interface could not be created."));
    }
    ActiveTunnel& a = active_.emplace();
    a.identifier = identifier;
    // A new number for each run lets late messages be told apart: if session 7 has ended and 8 is
    // active, a stopCompleted for 7 is ignored.
    a.session = nextSession_++;
    a.startedOnDemand = onDemand;
    a.device = std::move(*device);
    a.network = std::make_unique<TunnelNetwork>(*rtnl_, dns_, a.device.index, a.device.name);
    log::info("tunnel", "starting " + identifier + " on " + a.device.name + " (session " +
                            std::to_string(a.session) + ")");
    const auto& protocol = *e.configuration.protocolConfiguration;
    // The provider learns the device's name now but gets its descriptor only with the first
    // settings that are applied, in applySettings.
    provider_->send({{"type", "start"},
                     {"session", a.session},
                     {"identifier", identifier},
                     {"options", options ? wire::toJson(*options) : wire::Json(nullptr)},
                     {"protocol", wire::toJson(protocol)},
                     {"interfaceName", a.device.name},
                     {"lowestListenPort", lowestListenPort(e, options, caller)}});
}

// Begins the stop; finishActive completes it when the provider reports back, ends or was never
// there. Further calls during a stop return at once, so the first reason and error stand.
void TunnelRunner::stopActive(StopReason reason, std::optional<Error> endError) {
    if (!active_ || active_->phase == Phase::stopping) return;
    active_->phase = Phase::stopping;
    if (endError) active_->endError = std::move(endError);
    // A tunnel that restarts at once keeps its connecting status and is not shown as
    // disconnecting.
    if (Entry* e = configurations_.find(active_->identifier); e && !restartsAtOnce())
        configurations_.setStatus(*e, Status::disconnecting);
    log::info("tunnel", "stopping " + active_->identifier + " (reason " +
                            std::to_string(static_cast<int>(reason)) + ")");
    if (!provider_) {
        // Posted, not called, so active_ is still there when the caller continues. The session
        // check protects a tunnel started in the meantime.
        asio::post(io_, [this, session = active_->session] {
            if (active_ && active_->session == session) finishActive();
        });
        return;
    }
    provider_->send({{"type", "stop"}, {"session", active_->session}, {"reason", static_cast<int>(reason)}});
    active_->stopTimer = std::make_unique<asio::steady_timer>(io_, options_.stopTimeout);
    // Killing the provider leads through onProviderGone to finishActive. The phase is already
    // stopping, so this end is not recorded as an unexpected failure.
    active_->stopTimer->async_wait([this, session = active_->session](const asio::error_code& ec) {
        if (ec || !active_ || active_->session != session) return;
        log::error("tunnel", "the provider did not finish stopping in time; it is ended");
        if (provider_) provider_->kill();  // onProviderGone finishes the tunnel
    });
}

// The single place where a tunnel ends: removes its settings and device, answers its open
// messages, settles its status and launches the queued start.
void TunnelRunner::finishActive() {
    if (!active_) return;
    // Moved out and cleared first, so that the callbacks and the launch below find no active
    // tunnel.
    ActiveTunnel a = std::move(*active_);
    active_.reset();
    if (a.stopTimer) a.stopTimer->cancel();
    // Settings go before the device. The link is then deleted explicitly, because the provider may
    // still hold the descriptor it was sent, and closing this one need not remove the device.
    // ENODEV means that it is already gone.
    a.network->clear();
    if (int rc = rtnl_->deleteLink(a.device.index); rc < 0 && rc != -ENODEV)
        log::warning("tunnel", a.device.name + " could not be removed: " + std::strerror(-rc));
    a.device.fd.reset();
    // Emptied only after the removal; if the daemon dies before this, the next run's
    // cleanLeftovers still finds the record.
    store_.saveLeftovers(wire::Json::object());
    log::info("tunnel", "stopped " + a.identifier);

    // Clients still waiting on this session get a reply with null data instead of running into the
    // timeout.
    for (auto it = pendingMessages_.begin(); it != pendingMessages_.end();) {
        if (it->second.session != a.session) {
            ++it;
            continue;
        }
        auto p = std::move(it->second);
        it = pendingMessages_.erase(it);
        p.timer->cancel();
        server_.finishInFlight(p.connection, [&](const ConnectionPtr& c) {
            server_.reply(c, p.requestID, {{"data", nullptr}});
        });
    }

    if (Entry* e = configurations_.find(a.identifier)) {
        if (a.endError) e->lastError = a.endError;
        if (e->removed) {
            configurations_.forget(a.identifier);
        } else if (!(queued_ && queued_->identifier == a.identifier)) {  // else it starts again at once
            configurations_.setStatus(*e, Status::disconnected);
        }
    }
    // These run before the queue is looked at.
    for (auto& f : a.whenStopped) f();
    if (queued_ && !shuttingDown_) {
        QueuedStart q = std::move(*queued_);
        queued_.reset();
        Entry* e = configurations_.find(q.identifier);
        // A queued start is launched only if its entry is still connecting; if the status was
        // changed while it waited, the start is dropped.
        if (e && e->status == Status::connecting) launch(q.identifier, std::move(q.options), q.caller);
    }
}

// ---- the provider ----

void TunnelRunner::onProviderGone() {
    // The order matters: finishActive comes last because it may launch a queued start, which
    // spawns a new provider and fills the pending requests again. Clearing them after that would
    // lose the new ones, and keeping provider_ would send the start to the process that ended.
    log::error("provider", "the provider ended");
    provider_.reset();
    pendingReleases_.clear();  // sent again to the next provider
    pendingSweep_.reset();
    // Whoever waits for sleep is released, since no answer can come any more. Each entry is erased
    // before its callback runs.
    for (auto it = pendingSleeps_.begin(); it != pendingSleeps_.end();) {
        auto done = std::move(it->second.done);
        it->second.timer->cancel();
        it = pendingSleeps_.erase(it);
        done(true);
    }
    if (active_) {
        // During a stop the provider's end is an accepted way to finish, so it sets no error.
        if (active_->phase != Phase::stopping)
            active_->endError =
                netdError(NetdErrorCode::providerFailed, "The tunnel provider stopped unexpectedly.");
        finishActive();
    }
}

// Maps a message type to its handler; a type without a row here is logged and ignored.
std::span<const TunnelRunner::ProviderMessage> TunnelRunner::providerMessages() {
    // clang-format off
    // {message type, handler}
    static constexpr ProviderMessage messages[] = {
        {"startCompleted", &TunnelRunner::startCompleted},
        {"stopCompleted",  &TunnelRunner::stopCompleted},
        {"setSettings",    &TunnelRunner::setSettings},
        {"setReasserting", &TunnelRunner::setReasserting},
        {"cancel",         &TunnelRunner::cancel},
        {"messageReply",   &TunnelRunner::messageReply},
        {"forgotten",      &TunnelRunner::forgotten},
        {"swept",          &TunnelRunner::swept},
        {"sleepCompleted", &TunnelRunner::sleepCompleted},
    };
    // clang-format on
    return messages;
}

// A handler may throw ProtocolError for a malformed field: the message is logged and dropped, and
// the provider keeps running. Handlers should therefore read their fields before they change
// state.
void TunnelRunner::onProviderMessage(const wire::Json& message) {
    try {
        wire::Reader r(message, "");
        const std::string type = r.string("type", 64);
        const auto messages = providerMessages();
        const auto it = std::find_if(messages.begin(), messages.end(),
                                     [&](const ProviderMessage& m) { return m.type == type; });
        if (it == messages.end()) {
            log::error("provider", "the provider sent a message of an unknown type");
            return;
        }
        (this->*it->handler)(r);
    } catch (const wire::ProtocolError& e) {
        log::error("provider", std::string("unreadable message from the provider: ") + e.what());
    }
}

// When this is true active_ is set, and the handlers rely on that to dereference it.
bool TunnelRunner::isSession(std::uint64_t session) const {
    return active_ && active_->session == session;
}

// Counts only while starting. If a stop has overtaken the start, a late success must not show the
// tunnel as connected. A failed start is finished at once, without sending a stop.
void TunnelRunner::startCompleted(const wire::Reader& r) {
    if (!isSession(counterOf(r, "session")) || active_->phase != Phase::starting) return;
    if (auto error = r.optionalObject("error")) {
        active_->endError = wire::errorFrom(*error);
        log::info("tunnel", "the provider could not start the tunnel: " + active_->endError->domain + " " +
                                std::to_string(active_->endError->code));
        finishActive();
        return;
    }
    // A reasserting flag that came during the start was only remembered, and it decides the status
    // here.
    active_->phase = Phase::running;
    configurations_.setStatus(configurations_.entries().at(active_->identifier),
                              active_->reasserting ? Status::reasserting : Status::connected);
}

// An answer outside a stop is ignored, so the provider cannot end a tunnel this way; it uses
// cancel for that.
void TunnelRunner::stopCompleted(const wire::Reader& r) {
    if (isSession(counterOf(r, "session")) && active_->phase == Phase::stopping) finishActive();
}

// Missing settings are treated as null, which clears what is applied. The ID goes back unchanged
// in the answer.
void TunnelRunner::setSettings(const wire::Reader& r) {
    const auto session = counterOf(r, "session");
    wire::Json id = r.integer("id", 0, maxRequestID);
    wire::Json settings = r.has("settings") ? r.json().at("settings") : wire::Json(nullptr);
    applySettings(session, id, settings);
}

// The value is kept in any phase but changes the status only while running, so a tunnel that is
// starting or stopping keeps its own status.
void TunnelRunner::setReasserting(const wire::Reader& r) {
    const auto session = counterOf(r, "session");
    bool value = r.boolean("value");
    if (!isSession(session)) return;
    active_->reasserting = value;
    if (active_->phase == Phase::running)
        configurations_.setStatus(configurations_.entries().at(active_->identifier),
                                  value ? Status::reasserting : Status::connected);
}

// The provider asks for its own tunnel to end. This still takes the normal way, with a stop sent
// and its completion awaited; an error given here becomes the entry's last error unless a stop had
// already begun.
void TunnelRunner::cancel(const wire::Reader& r) {
    if (!isSession(counterOf(r, "session"))) return;
    std::optional<Error> error;
    if (auto e = r.optionalObject("error")) error = wire::errorFrom(*e);
    stopActive(error ? StopReason::providerFailed : StopReason::none, error);
}

// An answer that arrives after the timeout finds no entry and is dropped.
void TunnelRunner::messageReply(const wire::Reader& r) {
    auto it = pendingMessages_.find(counterOf(r, "id"));
    if (it == pendingMessages_.end()) return;
    // Read before the entry is removed: if the field is malformed and this throws, the entry stays
    // and its timer still answers the client.
    std::optional<std::string> data = r.optionalString("data", 3 * wire::maxLongText);
    auto p = std::move(it->second);
    pendingMessages_.erase(it);
    p.timer->cancel();
    server_.finishInFlight(p.connection, [&](const ConnectionPtr& c) {
        server_.reply(c, p.requestID, {{"data", data ? wire::Json(*data) : wire::Json(nullptr)}});
    });
}

// The registry lets go of a release only on success. After an error it stays there, while the
// entry here is removed so that it can be sent again.
void TunnelRunner::forgotten(const wire::Reader& r) {
    auto it = pendingReleases_.find(counterOf(r, "id"));
    if (it == pendingReleases_.end()) return;
    PendingRelease release = std::move(it->second);
    pendingReleases_.erase(it);
    if (auto error = r.optionalObject("error")) {
        log::warning("provider",
                     "the provider could not drop what it keeps for " +
                         release.identifier.value_or("tunnel ID " + release.tunnelID.value_or("")) + ": " +
                         wire::errorFrom(*error).localizedDescription);
        return;  // tried again with the next provider
    }
    configurations_.released(release);
    // Once the last of them is dropped, whatever no one names goes as well.
    if (pendingReleases_.empty()) sendSweep();
}

// Takes the provider's list of stored copies and their sizes as the answer to the latest sweep.
void TunnelRunner::swept(const wire::Reader& r) {
    const auto key = counterOf(r, "id");
    if (!pendingSweep_ || pendingSweep_->id != key) return;
    const std::uint64_t mark = pendingSweep_->mark;
    pendingSweep_.reset();
    if (auto error = r.optionalObject("error")) {
        log::warning("provider", "the provider could not sweep its stored copies: " +
                                     wire::errorFrom(*error).localizedDescription);
        return;
    }
    // The whole list is checked before any of it is passed on, so one bad item discards the report
    // and leaves the account as it was.
    std::map<std::string, std::size_t> kept;
    for (const auto& [tunnelID, bytes] : r.object("copies").json().items()) {
        auto copyKey = tunnelKey(tunnelID);
        if (!copyKey || !bytes.is_number_unsigned())
            throw wire::ProtocolError("copies: not a tunnel ID and a size");
        kept[*copyKey] = bytes.get<std::size_t>();
    }
    configurations_.copies().reported(mark, kept);
}

// The entry is removed before the callback runs, so the timer cannot call it a second time.
void TunnelRunner::sleepCompleted(const wire::Reader& r) {
    auto it = pendingSleeps_.find(counterOf(r, "id"));
    if (it == pendingSleeps_.end()) return;
    auto done = std::move(it->second.done);
    it->second.timer->cancel();
    pendingSleeps_.erase(it);
    done(true);
}

// Applies, replaces or clears the tunnel's settings. Each outcome is answered with the request's
// ID while there is a provider, because the provider matches the result by it.
void TunnelRunner::applySettings(std::uint64_t session, const wire::Json& requestID,
                                 const wire::Json& settings) {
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
    // Null removes the settings but keeps the device and the session.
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
        // The record is renewed after a failure too, since apply() has by then also removed the
        // settings that were there before.
        recordLeftovers();
        return answer(netdError(NetdErrorCode::settingsFailed,
                                "The tunnel network settings could not be applied: " + *failure),
                      -1);
    }
    recordLeftovers();
    log::info("settings", "settings applied to " + active_->device.name);
    int fd = -1;
    // The descriptor goes out once per tunnel, with the first success. If the first settings fail
    // and the second are applied, it goes with the second; a third set gets -1. It is lent with
    // get(), so the device here still owns it and closes it.
    if (!active_->descriptorSent) {
        active_->descriptorSent = true;
        fd = active_->device.fd.get();
    }
    answer(std::nullopt, fd);
}

// Stores what a later run would have to undo: the device's name, the routes outside it and whether
// DNS was set. Call it after each change to the settings, or the record no longer matches the
// system.
void TunnelRunner::recordLeftovers() {
    if (!active_) return store_.saveLeftovers(wire::Json::object());
    wire::Json routes = wire::Json::array();
    for (const auto& r : active_->network->outsideRoutes()) routes.push_back(routeJson(r));
    store_.saveLeftovers({{"interface", active_->device.name},
                          {"hostRoutes", routes},
                          {"dns", active_->network->dnsApplied()}});
}

// Undoes what the record names, skipping parts that are missing or of the wrong type, and then
// empties it.
void TunnelRunner::cleanLeftovers() {
    wire::Json record = store_.leftovers();
    if (record.empty()) return;
    log::info("daemon", "removing what an earlier run left behind");
    if (record.contains("hostRoutes") && record["hostRoutes"].is_array())
        for (const auto& j : record["hostRoutes"])
            if (auto r = routeFrom(j)) rtnl_->deleteRoute(*r);
    if (record.contains("interface") && record["interface"].is_string()) {
        std::string name = record["interface"].get<std::string>();
        // Limits the damage of a wrong record: "utun3" is removed, "eth0" is left alone. A name of
        // IFNAMSIZ characters or more cannot belong to an interface, as the terminating null must
        // fit as well.
        if (name.rfind("utun", 0) == 0 && name.size() < IFNAMSIZ) {
            if (record.value("dns", false)) dns_.revertLeftover(name);
            // DNS is reverted by name while the device may still exist. Index 0 means that the
            // device is already gone.
            if (unsigned index = if_nametoindex(name.c_str()); index != 0)
                rtnl_->deleteLink(static_cast<int>(index));
        }
    }
    store_.saveLeftovers(wire::Json::object());
}

// ---- sleep and wake ----

void TunnelRunner::relaySleep(std::function<void(bool)> done) {
    // Calls done(false) at once when no provider runs, and done(true) when the provider has
    // finished, has run out of time or has ended. Sleep is thus held up for no longer than
    // sleepTimeout.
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
        // Moved out first, because erasing the entry destroys the callback along with it.
        auto finish = std::move(it->second.done);
        pendingSleeps_.erase(it);
        finish(true);
    });
    pendingSleeps_.emplace(key, std::move(p));
    provider_->send({{"type", "sleep"}, {"id", key}});
}

// Concerns the provider as a whole, so it names no session, and no answer is awaited.
void TunnelRunner::relayWake() {
    if (provider_) provider_->send({{"type", "wake"}});
}

}  // namespace tulvo::netd

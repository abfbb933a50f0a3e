/*
 * Routes each request from the server's operation table to the part that owns it, and answers the
 * ones about configurations here. Those look the configuration up under the caller's uid and reply
 * with the request's id. Changes in the registry come back through callbacks, which become events
 * for the owner's and root's connections. start() loads the stored state before it listens, and
 * shutdown() closes the server before it stops the tunnel. Work that should wait until the current
 * handler has returned is posted to the io_context.
 */
#include "Daemon.hpp"

#include "Log.hpp"
#include "SleepMonitor.hpp"

#include <asio/post.hpp>

#include <string>
#include <variant>

namespace tulvo::netd {

using netext::NetdErrorCode;
using netext::Status;
using netext::StopReason;
using Entry = ConfigurationRegistry::Entry;

// Members are built in the order the header declares them, and `options` is moved into options_,
// so later parts must read options_. The registry's third callback names tunnels_, which does not
// exist yet at that point: the registry must not call it while it is being constructed.
Daemon::Daemon(asio::io_context& io, Options options)
    : io_(io),
      options_(std::move(options)),
      store_(options_.stateDirectory),
      dns_(options_.dnsMode, options_.resolvconfPath),
      server_(io_, options_),
      extension_(options_, store_, server_),
      configurations_(store_, options_,
                      {[this](const Entry& entry) { statusChanged(entry); },
                       [this](std::optional<uid_t> owner) { configurationsChanged(owner); },
                       [this](const std::string& identifier) { tunnels_.removeConfiguration(identifier); }}),
      tunnels_(io_, options_, store_, dns_, configurations_, server_, extension_),
      onDemand_(io_, options_, configurations_, tunnels_),
      testHooks_(server_, tunnels_, onDemand_) {
    // Set in the body because the table takes pointers to tunnels_ and testHooks_, which are built
    // after the server.
    server_.setOperations(operations());
    server_.setConnectionDroppedHandler([this](const ConnectionPtr& c) { extension_.connectionDropped(c); });
}

// The monitor's callbacks capture `this`, so it is stopped here even when shutdown() never ran.
// After a shutdown() this is the second stop.
Daemon::~Daemon() {
    if (sleepMonitor_) sleepMonitor_->stop();
}

std::vector<RequestServer::Operation> Daemon::operations() {
    // Deduces the class from the pointer and the handler, so one helper serves the Daemon and its
    // parts alike. The returned function keeps a raw pointer, so the part has to live as long as
    // the table is used.
    auto to = []<class Part>(Part* part, void (Part::*handler)(const Request&)) {
        return [part, handler](const Request& request) { (part->*handler)(request); };
    };
    // clang-format off
    // {operation, handler, root-only, asynchronous (answered later, counted against the limit in flight)}
    return {
        {"hello",               to(this, &Daemon::hello),                                 false, false},
        {"loadAll",             to(this, &Daemon::loadAll),                               false, false},
        {"load",                to(this, &Daemon::load),                                  false, false},
        {"save",                to(this, &Daemon::save),                                  false, false},
        {"remove",              to(this, &Daemon::remove),                                false, false},
        {"status",              to(this, &Daemon::status),                                false, false},
        {"lastDisconnectError", to(this, &Daemon::lastDisconnectError),                   false, false},
        {"start",               to(&tunnels_, &TunnelRunner::start),                      false, false},
        {"stop",                to(&tunnels_, &TunnelRunner::stop),                       false, false},
        {"sendMessage",         to(&tunnels_, &TunnelRunner::sendMessage),                false, true},
        {"extensionProperties", to(&extension_, &ExtensionActivation::properties),        false, false},
        {"activate",            to(&extension_, &ExtensionActivation::activate),          false, true},
        {"activationAction",    to(&extension_, &ExtensionActivation::activationAction),  false, false},
        {"approve",             to(&extension_, &ExtensionActivation::approve),           true,  false},
        {"simulateSleep",       to(&testHooks_, &TestHooks::simulateSleep),               true,  true},
        {"simulateWake",        to(&testHooks_, &TestHooks::simulateWake),                true,  false},
        {"simulateNetwork",     to(&testHooks_, &TestHooks::simulateNetwork),             true,  false},
    };
    // clang-format on
}

// ---- start-up and shutdown ----

void Daemon::start() {
    // The store comes first: extension_.load() reads the recorded approval from it.
    store_.open();
    tunnels_.open();
    extension_.load();
    configurations_.load();
    log::info("daemon", std::to_string(configurations_.entries().size()) + " configuration(s) loaded");
    // Listening comes after the loads, so if one of them throws, no client has been let in.
    server_.listen();

    onDemand_.start();
    if (options_.watchSleep) {
        sleepMonitor_ = std::make_unique<SleepMonitor>(
            [this](std::function<void()> done) {
                // `done` travels with the posted handler and is called once relaySleep() reports
                // back. The bool it reports is ignored, so sleep is released whether or not the
                // relay succeeded. The posted lambda is not mutable, which is why the inner one
                // copies `done` instead of moving it.
                asio::post(io_,
                           [this, done = std::move(done)] { tunnels_.relaySleep([done](bool) { done(); }); });
            },
            [this] { asio::post(io_, [this] { tunnels_.relayWake(); }); });
        sleepMonitor_->start();
    }
    // A posted handler does not run inside asio::post, so the first evaluation happens from the
    // event loop and not within start().
    asio::post(io_, [this] { onDemand_.evaluate(); });
    // What the provider keeps for configurations removed before a restart (a provider started for
    // it also sweeps the stored copies that no one names, as every provider does before a tunnel).
    asio::post(io_, [this] { tunnels_.sendReleases(); });
}

void Daemon::shutdown(std::function<void()> done) {
    // Only the first call counts. A later one returns at once and its `done` is not called.
    if (shuttingDown_) return;
    shuttingDown_ = true;
    // The sources of new work are closed before the tunnel is stopped: first the clients, then the
    // sleep events and the on-demand rules. In another order one of them could act on a tunnel
    // that is already going down.
    server_.close();
    if (sleepMonitor_) sleepMonitor_->stop();
    onDemand_.stop();
    tunnels_.shutdown(std::move(done));
}

// ---- events ----

void Daemon::statusChanged(const Entry& entry) {
    const std::string& identifier = entry.configuration.identifier;
    std::optional<uid_t> owner = entry.owner;
    // The filter lets an event for owner 1000 through to uid 1000 and to root, but not to uid
    // 1001. An entry without an owner passes for everyone.
    server_.sendEvent(
        [owner](const Connection& c) { return !owner || *owner == c.uid || c.uid == 0; },
        {{"event", "statusChanged"}, {"identifier", identifier}, {"status", static_cast<int>(entry.status)}});
}

void Daemon::configurationsChanged(std::optional<uid_t> owner) {
    server_.sendEvent([owner](const Connection& c) { return !owner || *owner == c.uid || c.uid == 0; },
                      {{"event", "configurationsChanged"}});
}

// ---- configuration requests ----

void Daemon::hello(const Request& rq) {
    // The flag and the snapshot below are made in one handler on the one thread, so no status
    // change can fall between them.
    rq.connection->subscribed = true;
    wire::Json statuses = wire::Json::object();
    // A removed entry can still be in the registry, so it is left out by its flag and not by its
    // absence.
    for (const auto& [identifier, e] : configurations_.entries())
        if (!e.removed && ConfigurationRegistry::seenBy(e, rq.uid()))
            statuses[identifier] = static_cast<int>(e.status);
    server_.reply(rq.connection, rq.id, {{"protocol", 1}, {"statuses", std::move(statuses)}});
}

void Daemon::loadAll(const Request& rq) {
    configurations_.refreshProfiles();
    // The answer is written as the caller reads it, one configuration at a time: it may be large,
    // and others are served in between. A configuration removed meanwhile is left out.
    std::vector<std::string> identifiers;
    // Identifiers are collected instead of Entry pointers, because the list is written over time
    // and an entry may be gone by its turn.
    for (const auto& [identifier, e] : configurations_.entries())
        if (!e.removed && ConfigurationRegistry::seenBy(e, rq.uid())) identifiers.push_back(identifier);
    // `next` lives in the lambda and survives between calls. With three identifiers of which the
    // second is removed meanwhile, the first call returns the first, the second call skips on to
    // the third, and the third call returns nullopt, which ends the list.
    server_.replyList(rq.connection, rq.id, "configurations",
                      [this, uid = rq.uid(), identifiers = std::move(identifiers),
                       next = std::size_t{0}]() mutable -> std::optional<wire::Json> {
                          while (next < identifiers.size()) {
                              if (const Entry* e = configurations_.visible(uid, identifiers[next++]))
                                  return configurations_.describe(*e, uid);
                          }
                          return std::nullopt;
                      });
}

void Daemon::load(const Request& rq) {
    // Refreshed before the lookup, so the pointer taken below is not held across a change to the
    // entries.
    configurations_.refreshProfiles();
    Entry* e = configurations_.visible(rq.uid(), rq.arguments.string("identifier", 64));
    if (!e)
        return server_.replyError(rq.connection, rq.id, NetdErrorCode::configurationNotFound,
                                  "No such configuration.");
    server_.reply(rq.connection, rq.id, {{"configuration", configurations_.describe(*e, rq.uid())}});
}

void Daemon::save(const Request& rq) {
    auto outcome =
        configurations_.save(rq.uid(), wire::configurationFrom(rq.arguments.object("configuration")));
    if (auto* error = std::get_if<netext::Error>(&outcome))
        return server_.replyError(rq.connection, rq.id, *error);
    const auto& saved = std::get<ConfigurationRegistry::Saved>(outcome);
    Entry& entry = *saved.entry;
    const std::string identifier = entry.configuration.identifier;
    const bool enabled = entry.configuration.isEnabled;
    // Only the step from enabled to disabled stops a running tunnel; saving a configuration that
    // was already disabled does not. It is worked out here, before the calls below can change what
    // is active.
    bool stopIt = saved.wasEnabled && !enabled && tunnels_.isActive(identifier);
    // Announced before it is answered: the caller hears of its own change while it still waits, and
    // can tell it from the changes of others.
    configurations_.notifyConfigurationsChanged(entry.owner);
    server_.reply(rq.connection, rq.id, {{"configuration", configurations_.describe(entry, rq.uid())}});
    tunnels_.sendReleases();  // of a tunnel ID the configuration no longer names
    // The stop follows the reply, so the caller gets the answer to its save without waiting for
    // the tunnel to go down.
    if (stopIt) tunnels_.stopActive(StopReason::configurationDisabled);
    // A start that was still queued has no tunnel to stop. It is taken from the queue, and the
    // status is set here only if there was one.
    if (!enabled && tunnels_.cancelQueued(identifier)) configurations_.setStatus(entry, Status::disconnected);
    // The save may have changed the rules or the enabled flag, so they are evaluated again once
    // this handler is done.
    asio::post(io_, [this] { onDemand_.evaluate(); });
}

void Daemon::remove(const Request& rq) {
    std::string identifier = rq.arguments.string("identifier", 64);
    if (auto error = configurations_.removeStored(rq.uid(), identifier))
        return server_.replyError(rq.connection, rq.id, *error);
    // Relies on removeStored() leaving the entry in the registry, with an owner, when it succeeds.
    // The owner is copied before removeConfiguration(), after which the entry need not exist.
    uid_t owner = *configurations_.find(identifier)->owner;
    tunnels_.removeConfiguration(identifier);
    // Announced before it is answered, as a save is.
    configurations_.notifyConfigurationsChanged(owner);
    server_.reply(rq.connection, rq.id, wire::Json::object());
}

// Unlike load(), an unknown or invisible configuration is no error here: it is answered with the
// status `invalid`.
void Daemon::status(const Request& rq) {
    Entry* e = configurations_.visible(rq.uid(), rq.arguments.string("identifier", 64));
    server_.reply(rq.connection, rq.id, {{"status", static_cast<int>(e ? e->status : Status::invalid)}});
}

void Daemon::lastDisconnectError(const Request& rq) {
    Entry* e = configurations_.visible(rq.uid(), rq.arguments.string("identifier", 64));
    if (!e)
        return server_.replyError(rq.connection, rq.id, NetdErrorCode::configurationNotFound,
                                  "No such configuration.");
    // A null error means that the configuration exists and has none recorded, which keeps it apart
    // from configurationNotFound above.
    server_.reply(rq.connection, rq.id,
                  {{"error", e->lastError ? wire::toJson(*e->lastError) : wire::Json(nullptr)}});
}

}  // namespace tulvo::netd

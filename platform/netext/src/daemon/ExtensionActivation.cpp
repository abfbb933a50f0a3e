/*
 * Reports on the provider and takes each activation through up to two waits. activate() stores the
 * request under a key; if the versions differ it waits for activationAction(), and proceed() then
 * either completes it or leaves it stored until approve(). The interim steps go to the app as
 * events, while the answer to the request itself is sent once, by finish(). A dropped connection
 * erases its activations without an answer.
 */
#include "ExtensionActivation.hpp"

#include "Log.hpp"
#include "Process.hpp"

#include <unistd.h>

#include <string>
#include <system_error>
#include <vector>

namespace tulvo::netd {

using netext::Error;
using netext::NetdErrorCode;

ExtensionActivation::ExtensionActivation(const Options& options, Store& store, RequestServer& server)
    : options_(options), store_(store), server_(server) {}

void ExtensionActivation::load() {
    approved_ = store_.approved();
}

bool ExtensionActivation::providerEnabled() const {
    // Worked out on each call, so a provider whose file stops passing the check is no longer
    // enabled, even though its approval stands.
    return (!options_.requireApproval || approved_) && unsafeExecutableReason(options_.providerPath).empty();
}

netext::ExtensionProperties ExtensionActivation::installedProperties() const {
    netext::ExtensionProperties p;
    p.bundleIdentifier = options_.extensionID;
    p.bundleShortVersion = options_.providerShortVersion;
    p.bundleVersion = options_.providerVersion;
    p.isEnabled = providerEnabled();
    // True only after an activation has got as far as needing the approval. activationRequested_
    // is not stored, so after a restart this is false until the app asks again.
    p.isAwaitingUserApproval = options_.requireApproval && !approved_ && activationRequested_;
    p.isUninstalling = false;
    return p;
}

void ExtensionActivation::properties(const Request& rq) {
    std::string extension = rq.arguments.string("extension", 255);
    wire::Json list = wire::Json::array();
    // Another extension's name or a missing provider file gives an empty list and no error.
    if (extension == options_.extensionID && access(options_.providerPath.c_str(), F_OK) == 0)
        list.push_back(wire::toJson(installedProperties()));
    server_.reply(rq.connection, rq.id, {{"properties", std::move(list)}});
}

void ExtensionActivation::activate(const Request& rq) {
    const ConnectionPtr& c = rq.connection;
    const wire::Json& id = rq.id;
    const auto& r = rq.arguments;
    std::string extension = r.string("extension", 255);
    Activation a;
    a.connection = c;
    a.requestID = id;
    a.requested.bundleIdentifier = extension;
    a.requested.bundleShortVersion = r.string("bundleShortVersion", 255);
    a.requested.bundleVersion = r.string("bundleVersion", 255);
    a.requested.isEnabled = true;
    if (extension != options_.extensionID || access(options_.providerPath.c_str(), F_OK) != 0)
        return server_.replyError(
            c, id,
            Error{netext::activationErrorDomain, netext::ActivationErrorCode::extensionNotFound,
                  "The tunnel provider is not installed."});
    if (!unsafeExecutableReason(options_.providerPath).empty())
        return server_.replyError(
            c, id,
            Error{netext::activationErrorDomain, netext::ActivationErrorCode::codeSignatureInvalid,
                  "The tunnel provider is not installed safely."});
    // Counted only from here on, because the refusals above are answered at once. finish() is the
    // counterpart, through finishInFlight().
    ++c->inFlight;
    std::uint64_t key = nextActivation_++;
    auto installed = installedProperties();
    // Compared as plain text, so "1.2" and "1.2.0" differ, and so do versions 41 and 42 under the
    // same short version.
    bool differs = installed.bundleShortVersion != a.requested.bundleShortVersion ||
                   installed.bundleVersion != a.requested.bundleVersion;
    a.awaitingReplacement = differs;
    // Copied because `a` is moved into the map on the next line and the event below still needs
    // it.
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
    proceed(key);
}

void ExtensionActivation::activationAction(const Request& rq) {
    const ConnectionPtr& c = rq.connection;
    const auto& r = rq.arguments;
    // This names the earlier "activate" request; rq.id belongs to the present one and is used for
    // its own answer.
    auto request = r.integer("request", 0, maxRequestID);
    std::string action = r.string("action", 16);
    if (action != "replace" && action != "cancel") r.fail("action", "must be replace or cancel");
    for (auto& [key, a] : activations_) {
        // Request ids are the connection's own, so the connection has to match as well. An
        // activation that was already answered, or that waits for approval, is passed over.
        if (a.connection.lock() != c || a.requestID != wire::Json(request) || !a.awaitingReplacement)
            continue;
        a.awaitingReplacement = false;
        // Copied because finish() erases the element that `key` refers to. For the same reason the
        // loop is left right after, without another step of the iterator.
        std::uint64_t k = key;
        server_.reply(c, rq.id, wire::Json::object());
        if (action == "cancel") {
            finish(k, Error{netext::activationErrorDomain, netext::ActivationErrorCode::requestCanceled,
                            "The activation was cancelled."});
        } else {
            proceed(k);
        }
        return;
    }
    server_.replyError(c, rq.id, NetdErrorCode::invalidRequest, "no activation waits for this answer");
}

void ExtensionActivation::approve(const Request& rq) {
    try {
        // Written to the store before the flag in memory is set, so a failed write leaves the
        // provider unapproved in both.
        store_.setApproved(true);
    } catch (const std::system_error& e) {
        log::error("extension", std::string("approval not recorded: ") + e.what());
        return server_.replyError(rq.connection, rq.id, NetdErrorCode::internalError,
                                  "The approval could not be recorded.");
    }
    approved_ = true;
    activationRequested_ = false;
    log::info("extension", "the tunnel provider was approved");
    server_.reply(rq.connection, rq.id, wire::Json::object());
    // The keys are gathered first, since finish() erases from the map and would break a loop over
    // it. Activations that still wait for a replacement stay; proceed() finds the approval in
    // place when their answer comes.
    std::vector<std::uint64_t> waiting;
    for (const auto& [key, a] : activations_)
        if (!a.awaitingReplacement) waiting.push_back(key);
    for (auto key : waiting) finish(key, std::nullopt);
}

void ExtensionActivation::connectionDropped(const ConnectionPtr& c) {
    for (auto it = activations_.begin(); it != activations_.end();) {
        auto owner = it->second.connection.lock();
        // An expired connection counts as gone too, so its entries are swept along with those of
        // `c`.
        if (!owner || owner == c) {
            it = activations_.erase(it);
        } else {
            ++it;
        }
    }
}

// Without approval the activation stays in the map, and approve() finishes it later. The event
// only tells the app why it has to wait.
void ExtensionActivation::proceed(std::uint64_t key) {
    auto it = activations_.find(key);
    if (it == activations_.end()) return;
    if (providerEnabled()) return finish(key, std::nullopt);
    activationRequested_ = true;
    if (auto c = it->second.connection.lock())
        c->channel->send(
            {{"event", "activation"}, {"request", it->second.requestID}, {"kind", "needsApproval"}});
}

void ExtensionActivation::finish(std::uint64_t key, std::optional<Error> error) {
    auto it = activations_.find(key);
    if (it == activations_.end()) return;
    // Taken out of the map before the answer is sent, so a second finish() for the same key finds
    // nothing and no request is answered twice.
    Activation a = std::move(it->second);
    activations_.erase(it);
    server_.finishInFlight(a.connection, [&](const ConnectionPtr& c) {
        if (error) {
            server_.replyError(c, a.requestID, *error);
        } else {
            server_.reply(c, a.requestID, {{"result", "completed"}});
        }
    });
}

}  // namespace tulvo::netd

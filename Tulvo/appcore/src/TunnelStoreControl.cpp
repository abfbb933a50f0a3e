// The store's answers to the control socket's requests.
#include <QPointer>
#include <algorithm>

#include "Text.hpp"
#include "Tulvo/appcore/Diagnostics.hpp"
#include "Tulvo/appcore/TunnelStore.hpp"
#include "Tulvo/backend/Errors.hpp"
#include "TulvoKit/ImportCheck.hpp"
#include "TulvoKit/PlatformTexts.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"

namespace tulvo {

using text::utf8;

namespace {

ControlResponse refusal() {
    return ControlResponse::failure(onThisPlatform(
        utf8(QCoreApplication::translate("Tulvo", "This Mac’s tunnels are managed by your organization."))));
}

// The text is what the client typed, quoted back unchanged, since at this point there may be no
// tunnel to take a name from.
ControlResponse notFound(std::string_view text) {
    return ControlResponse::failure("No tunnel named \"" + std::string(text) + "\".");
}

// The answer to a request whose store went while it was being answered.
ControlResponse quitting() {
    return ControlResponse::failure(std::string(TulvoProduct::name) + " is quitting.");
}

// Rethrows the stored exception to sort it by type. A LocalizedError gives its own description, or
// what() when it has none, and something that is no std::exception ends as "unknown error". The
// pointer must not be null, because rethrowing a null one is undefined; both callers test it
// first.
std::string descriptionOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const LocalizedError& e) {
        return e.errorDescription().value_or(e.what());
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown error";
}

// When a request is refused before anything is looked up.
bool never(const ManagedPolicy&) {
    // Takes the policy only so that it fits the same table column as the two tests below.
    return false;
}
bool managed(const ManagedPolicy& policy) {
    return policy.isManaged;
}
// With a managed policy that allows toggling, this lets "up" through for every tunnel. The
// narrower test, whether the tunnel came with a profile, is made in tunnelAction once the tunnel
// is known.
bool managedWithoutToggle(const ManagedPolicy& policy) {
    return policy.isManaged && !policy.allowUserToggle;
}

}  // namespace

// Builds what a client may see of one tunnel. Under a managed policy, or for a profile's tunnel,
// the name, state and on-demand setting still go out, but addresses, routes, peer details and the
// wording of errors are held back.
TunnelSummary TunnelStore::summary(const Tunnel& tunnel) {
    const bool isRestricted = policy_.isManaged || tunnel.isProfileInstalled;
    TunnelSummary out;
    out.id = tunnel.id;
    out.name = tunnel.name;
    // A tunnel without a config is reported as invalid, whatever state it last recorded.
    out.state = tunnel.config ? tunnel.state : State(State::invalid);
    if (!isRestricted && tunnel.config) {
        out.addresses = tunnel.config->interface.addresses;
        out.routes = tunnel.config->allRoutes();
    }
    out.onDemand = tunnel.preferences.onDemand;
    if (tunnel.isConnected()) {
        const std::shared_ptr<TunnelLive> data = live(tunnel.id);
        out.runtime = data->runtime();
        // A status taken before the policy became managed still names peers and endpoints.
        if (out.runtime && isRestricted) {
            out.runtime->stats = EngineStats{std::nullopt, true, false, {}};
            out.runtime->resolvedEndpoints.clear();
        }
        // Still reported for a restricted tunnel: it tells that a handshake took place, not with
        // whom.
        out.hasCompletedHandshake = data->hasCompletedHandshake();
    }
    // lastError wins over startFailure when both are set.
    const std::optional<std::string> failure = tunnel.lastError ? tunnel.lastError : tunnel.startFailure;
    if (failure) {
        // A restricted tunnel still shows that it failed, but the original text, which could name
        // hosts or keys, is replaced by a fixed one.
        out.lastError = isRestricted ? utf8(QCoreApplication::translate(
                                           "Tulvo",
                                           "This tunnel is managed by your organization. Contact your "
                                           "administrator."))
                                     : *failure;
    }
    return out;
}

std::vector<TunnelSummary> TunnelStore::summaries() {
    std::vector<TunnelSummary> out;
    // The loop runs over a copy, so a change to tunnels_ while a summary is being built cannot
    // invalidate the iteration.
    const std::vector<Tunnel> list = tunnels_;
    out.reserve(list.size());
    for (const Tunnel& t : list) out.push_back(summary(t));
    return out;
}

// Shared by up, down and reconnect: finds the tunnel, awaits the action and turns its outcome into
// an answer. The strings are taken by value because they must live in the coroutine's frame across
// the wait. The action is a plain function pointer, so the lambdas passed in cannot capture
// anything.
QCoro::Task<ControlResponse> TunnelStore::tunnelAction(std::string text, std::string verb,
                                                       QCoro::Task<ActionOutcome> (*act)(TunnelStore&,
                                                                                         UUID)) {
    QPointer<TunnelStore> self(this);
    const auto t = tunnel(std::string_view(text));
    if (!t) co_return notFound(text);
    auto acting = act(*this, t->id);
    const ActionOutcome outcome = co_await acting;
    // Must come before policy_ or tunnel() is touched: the QPointer turns null if the store was
    // destroyed during the wait, and this would then dangle.
    if (!self) co_return quitting();
    switch (outcome) {
        // Picks the likelier reason. A managed policy that allows toggling, met by a tunnel no
        // profile installed, gives the refusal; with an unmanaged policy the answer is that no
        // such tunnel exists.
        case ActionOutcome::notDone:
            // Nothing was done: the policy now refuses the tunnel, or it went away.
            if (policy_.isManaged && (!policy_.allowUserToggle || !t->isProfileInstalled))
                co_return refusal();
            co_return notFound(text);
        case ActionOutcome::cancelled:
            co_return ControlResponse::failure(verb + " " + t->name + " was cancelled.");
        case ActionOutcome::done:
        case ActionOutcome::failed:
            break;
    }
    // The tunnel is looked up again by id, because t dates from before the action and would not
    // show an error the action recorded.
    if (const auto current = tunnel(t->id); current && current->lastError)
        co_return ControlResponse::failure(*current->lastError);
    co_return ControlResponse::ok(verb + " " + t->name);
}

void TunnelStore::handle(ControlRequest request, std::function<void(ControlResponse)> reply) {
    // Called on a control thread: the work moves to the store's thread (and is dropped, unanswered,
    // when the store has gone by then).
    QMetaObject::invokeMethod(
        this,
        [this, request = std::move(request), reply = std::move(reply)]() mutable {
            // The coroutine gets the store, request and reply as parameters rather than captures.
            // Parameters are moved into its frame, while captures would die with the temporary
            // lambda at the first suspension.
            [](QPointer<TunnelStore> store, ControlRequest r,
               std::function<void(ControlResponse)> done) -> QCoro::Task<void> {
                auto answering = store->handle(std::move(r));
                ControlResponse response = co_await answering;
                done(std::move(response));
            }(this, std::move(request), std::move(reply));
        },
        Qt::QueuedConnection);
}

// Answers one request on the store's thread. The policy is refreshed and the tunnels are loaded
// first, so that the refusal test and the handler's lookups work on current data. Each wait is
// followed by a check that the store still exists.
QCoro::Task<ControlResponse> TunnelStore::handle(ControlRequest request) {
    QPointer<TunnelStore> self(this);
    auto refreshing = refreshPolicy();
    co_await refreshing;
    if (!self) co_return quitting();
    auto loading = ensureLoaded();
    co_await loading;
    if (!self) co_return quitting();

    const std::vector<ControlOperation>& table = controlOperations();
    const auto operation = std::find_if(table.begin(), table.end(), [&](const ControlOperation& o) {
        return o.request == request.caseName();
    });
    if (operation == table.end()) co_return ControlResponse::failure("unknown request");
    // Refuses before the handler runs, so a refused client does not learn whether the tunnel it
    // named exists.
    if (operation->refusedWhen(policy_)) co_return refusal();
    auto answering = (this->*operation->handler)(std::move(request));
    ControlResponse response = co_await answering;
    // The store may have gone during the handler's last wait; its answer is then dropped in favour
    // of quitting().
    co_return self ? response : quitting();
}

// Requests that only read are open under any policy, because their answers leave out restricted
// details themselves. A row's name must belong to the request type its handler asks for: the
// handlers dereference the result of as() without testing it.
const std::vector<TunnelStore::ControlOperation>& TunnelStore::controlOperations() {
    // clang-format off
    // {request, refused when, handler}
    static const std::vector<ControlOperation> table{
        {"list",         never,                &TunnelStore::answerList},
        {"status",       never,                &TunnelStore::answerStatus},
        {"up",           managedWithoutToggle, &TunnelStore::answerUp},
        {"down",         managedWithoutToggle, &TunnelStore::answerDown},
        {"reconnect",    managedWithoutToggle, &TunnelStore::answerReconnect},
        {"importConfig", managed,              &TunnelStore::answerImport},
        {"remove",       managed,              &TunnelStore::answerRemove},
        {"diagnostics",  never,                &TunnelStore::answerDiagnostics},
    };
    // clang-format on
    return table;
}

QCoro::Task<ControlResponse> TunnelStore::answerList(ControlRequest) {
    co_return ControlResponse::tunnels(summaries());
}

QCoro::Task<ControlResponse> TunnelStore::answerStatus(ControlRequest request) {
    const std::optional<std::string>& named = request.as<ControlRequest::Status>()->tunnel;
    // No name means all tunnels; an unknown name is an error, not an empty list.
    if (!named) co_return ControlResponse::tunnels(summaries());
    const auto t = tunnel(std::string_view(*named));
    if (!t) co_return notFound(*named);
    co_return ControlResponse::tunnels({summary(*t)});
}

// Not a coroutine itself: it hands back tunnelAction's task, and its own request is destroyed on
// return. That works because the name is copied into tunnelAction's parameter; a reference would
// dangle. Down and reconnect rely on the same.
QCoro::Task<ControlResponse> TunnelStore::answerUp(ControlRequest request) {
    return tunnelAction(request.as<ControlRequest::Up>()->tunnel, "Connecting",
                        [](TunnelStore& store, UUID id) { return store.connectTunnel(id, false); });
}

QCoro::Task<ControlResponse> TunnelStore::answerDown(ControlRequest request) {
    return tunnelAction(request.as<ControlRequest::Down>()->tunnel, "Disconnecting",
                        [](TunnelStore& store, UUID id) { return store.disconnectTunnel(id); });
}

QCoro::Task<ControlResponse> TunnelStore::answerReconnect(ControlRequest request) {
    return tunnelAction(request.as<ControlRequest::Reconnect>()->tunnel, "Reconnecting",
                        [](TunnelStore& store, UUID id) { return store.reconnectTunnel(id, false); });
}

QCoro::Task<ControlResponse> TunnelStore::answerRemove(ControlRequest request) {
    const std::string named = request.as<ControlRequest::Remove>()->tunnel;
    QPointer<TunnelStore> self(this);
    const auto t = tunnel(std::string_view(named));
    if (!t) co_return notFound(named);
    std::exception_ptr failure;
    try {
        auto deleting = deleteTunnel(t->id);
        co_await deleting;
    } catch (...) {
        // Kept for later instead of answered here, so that the check for a vanished store comes
        // first on success and failure alike.
        failure = std::current_exception();
    }
    if (!self) co_return quitting();
    if (failure) co_return ControlResponse::failure(descriptionOf(failure));
    co_return ControlResponse::ok("Removed " + t->name);
}

QCoro::Task<ControlResponse> TunnelStore::answerImport(ControlRequest message) {
    // A copy, since the name and the config text are needed again after the wait for save().
    const ControlRequest::ImportConfig request = *message.as<ControlRequest::ImportConfig>();
    QPointer<TunnelStore> self(this);
    std::optional<Tunnel> existing;
    for (const Tunnel& t : tunnels_) {
        // Names that differ only in case count as the same tunnel, so importing "home" collides
        // with "Home".
        if (text::equalIgnoringCase(t.name, request.name)) {
            existing = t;
            break;
        }
    }
    if (existing && !request.replace) {
        co_return ControlResponse::failure("A tunnel named \"" + request.name +
                                           "\" already exists. Pass --replace to overwrite it.");
    }
    // A replaced tunnel keeps its own spelling: importing "HOME" over "Home" with replace set
    // saves it as "Home".
    const std::string target = existing ? existing->name : request.name;
    const ImportCheck check = TunnelConfig::importCheck(request.wgQuick, target, {});
    // Errors end the import before save() is called, so an existing tunnel is left as it was. Only
    // the first error is sent, with its line number in front when it has one.
    if (const auto errors = check.errors(); !errors.empty()) {
        const ConfigIssue& first = errors.front();
        if (first.line)
            co_return ControlResponse::failure("Line " + std::to_string(*first.line) + ": " + first.message);
        co_return ControlResponse::failure(first.message);
    }
    std::exception_ptr failure;
    try {
        // Passing the existing tunnel's id makes this a replacement; without an id it is a new
        // tunnel.
        auto saving = save(existing ? std::optional<UUID>(existing->id) : std::nullopt, target,
                           request.wgQuick, std::nullopt, false);
        co_await saving;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return quitting();
    if (failure) co_return ControlResponse::failure(descriptionOf(failure));
    co_return ControlResponse::ok((existing ? "Replaced " : "Imported ") + request.name);
}

QCoro::Task<ControlResponse> TunnelStore::answerDiagnostics(ControlRequest request) {
    const std::string named = request.as<ControlRequest::Diagnostics>()->tunnel;
    const auto t = tunnel(std::string_view(named));
    if (!t) co_return notFound(named);
    QPointer<TunnelStore> self(this);
    auto refreshing = refreshDetails(t->id);
    co_await refreshing;
    if (!self) co_return quitting();
    // Read again after the refresh to pick up what changed. If the tunnel was removed meanwhile,
    // the report falls back to the one found before the wait.
    const Tunnel current = tunnel(t->id).value_or(*t);
    const std::shared_ptr<TunnelLive> data = live(t->id);
    // The same restriction as in summary(), judged after the wait so that a policy change during
    // the refresh counts.
    const bool includeDetails = !policy_.isManaged && !current.isProfileInstalled;
    co_return ControlResponse::diagnostics(report(current, *data, includeDetails, false));
}

}  // namespace tulvo

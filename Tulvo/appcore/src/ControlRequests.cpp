/*
 * Answers control requests by running them against the tunnel list, the policy and the actions.
 * handle refreshes the policy, makes sure the tunnels are loaded, then finds the request's row in
 * a table, which decides between refusal and a handler. Handlers look the tunnel up, do the work
 * and word the answer. The owner may be destroyed while a coroutine is suspended, so a QPointer to
 * it is tested before the members are used again.
 */
#include "ControlRequests.hpp"

#include <QCoreApplication>
#include <QPointer>
#include <algorithm>

#include "Text.hpp"
#include "Tulvo/appcore/Diagnostics.hpp"
#include "Tulvo/backend/Errors.hpp"
#include "TulvoKit/ImportCheck.hpp"
#include "TulvoKit/PlatformTexts.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"

namespace tulvo::appcore {

using State = TunnelSummary::State;

namespace {

// The text is translated in its source wording first and adapted to the platform afterwards, so
// the wording here must stay equal to the translation key.
ControlResponse refusal() {
    return ControlResponse::failure(onThisPlatform(backend::utf8(
        QCoreApplication::translate("Tulvo", "This Mac’s tunnels are managed by your organization."))));
}

ControlResponse notFound(std::string_view text) {
    return ControlResponse::failure("No tunnel named \"" + std::string(text) + "\".");
}

// The answer to a request whose store went while it was being answered.
ControlResponse quitting() {
    return ControlResponse::failure(std::string(TulvoProduct::name) + " is quitting.");
}

// When a request is refused before anything is looked up.
bool never(const ManagedPolicy&) {
    return false;
}
bool managed(const ManagedPolicy& policy) {
    return policy.isManaged;
}
// A managed policy that allows the toggle still lets up, down and reconnect through, while
// importConfig and remove are refused under any managed policy.
bool managedWithoutToggle(const ManagedPolicy& policy) {
    return policy.isManaged && !policy.allowUserToggle;
}

}  // namespace

ControlRequests::ControlRequests(QObject& owner, TunnelList& list, PolicyWatch& policy, TunnelLoader& loader,
                                 LivePolling& polling, TunnelActions& actions, TunnelEditing& editing)
    : owner_(owner),
      list_(list),
      policy_(policy),
      loader_(loader),
      polling_(polling),
      actions_(actions),
      editing_(editing) {}

// Rows are found by exact name, so their order has no meaning, but each name must equal what
// caseName() gives for the type its handler unpacks.
const std::vector<ControlRequests::Operation>& ControlRequests::operations() {
    // clang-format off
    // {request, refused when, handler}
    static const std::vector<Operation> table{
        {"list",         never,                &ControlRequests::list},
        {"status",       never,                &ControlRequests::status},
        {"up",           managedWithoutToggle, &ControlRequests::up},
        {"down",         managedWithoutToggle, &ControlRequests::down},
        {"reconnect",    managedWithoutToggle, &ControlRequests::reconnect},
        {"importConfig", managed,              &ControlRequests::importConfig},
        {"remove",       managed,              &ControlRequests::remove},
        {"diagnostics",  never,                &ControlRequests::diagnostics},
    };
    // clang-format on
    return table;
}

// The request is taken by value so that it lives in the coroutine's frame across the waits. The
// policy is refreshed before the refusal test, which therefore judges by the policy as it stands
// now.
QCoro::Task<ControlResponse> ControlRequests::handle(ControlRequest request) {
    // Has to be taken before the first co_await, while the owner is known to be alive. After a
    // wait the reference members may dangle, and a null pointer here is the only sign of it.
    QPointer<QObject> self(&owner_);
    auto refreshing = policy_.refresh();
    co_await refreshing;
    if (!self) co_return quitting();
    auto loading = loader_.ensureLoaded();
    co_await loading;
    if (!self) co_return quitting();

    const std::vector<Operation>& table = operations();
    const auto operation = std::find_if(table.begin(), table.end(),
                                        [&](const Operation& o) { return o.request == request.caseName(); });
    if (operation == table.end()) co_return ControlResponse::failure("unknown request");
    if (operation->refusedWhen(policy_.policy())) co_return refusal();
    // The request is moved away here, so the search by caseName() has to be finished by now.
    auto answering = (this->*operation->handler)(std::move(request));
    ControlResponse response = co_await answering;
    // If the owner went while the handler ran, its answer is dropped in favour of the quitting
    // message.
    co_return self ? response : quitting();
}

// Builds what a client may see of one tunnel. Identity, state and on-demand setting are always
// filled in; addresses, routes, peer data and the error's wording depend on whether the policy
// restricts the tunnel.
TunnelSummary ControlRequests::summary(const backend::Tunnel& tunnel) {
    const bool isRestricted = policy_.restricts(tunnel);
    TunnelSummary out;
    out.id = tunnel.id;
    out.name = tunnel.name;
    // Without a parsed configuration the tunnel is reported as invalid, whatever state it holds.
    out.state = tunnel.config ? tunnel.state : State(State::invalid);
    if (!isRestricted && tunnel.config) {
        out.addresses = tunnel.config->interface.addresses;
        out.routes = tunnel.config->allRoutes();
    }
    out.onDemand = tunnel.preferences.onDemand;
    if (tunnel.isConnected()) {
        const std::shared_ptr<backend::TunnelLive> data = list_.live(tunnel.id);
        out.runtime = data->runtime();
        // A status taken before the policy became managed still names peers and
        // endpoints.
        if (out.runtime && isRestricted) {
            out.runtime->stats = EngineStats{std::nullopt, true, false, {}};
            out.runtime->resolvedEndpoints.clear();
        }
        out.hasCompletedHandshake = data->hasCompletedHandshake();
    }
    // lastError takes precedence, and startFailure is used only when there is none. For a
    // restricted tunnel either one is replaced by a fixed sentence, because the real text could
    // reveal its setup.
    const std::optional<std::string> failure = tunnel.lastError ? tunnel.lastError : tunnel.startFailure;
    if (failure) {
        out.lastError = isRestricted ? backend::utf8(QCoreApplication::translate(
                                           "Tulvo",
                                           "This tunnel is managed by your organization. Contact your "
                                           "administrator."))
                                     : *failure;
    }
    return out;
}

std::vector<TunnelSummary> ControlRequests::summaries() {
    std::vector<TunnelSummary> out;
    const std::vector<backend::Tunnel> tunnels = list_.tunnels();
    out.reserve(tunnels.size());
    for (const backend::Tunnel& t : tunnels) out.push_back(summary(t));
    return out;
}

QCoro::Task<ControlResponse> ControlRequests::list(ControlRequest) {
    co_return ControlResponse::tunnels(summaries());
}

QCoro::Task<ControlResponse> ControlRequests::status(ControlRequest request) {
    // The result of as<> is used without a null test, here and in the other handlers, because
    // handle chose the handler by the request's case name. Without a tunnel name the answer covers
    // all tunnels.
    const auto& named = request.as<ControlRequest::Status>()->tunnel;
    if (!named) co_return ControlResponse::tunnels(summaries());
    const auto t = list_.tunnel(std::string_view(*named));
    if (!t) co_return notFound(*named);
    co_return ControlResponse::tunnels({summary(*t)});
}

// Not a coroutine itself: it passes on the task of tunnelAction, which takes its text by value, so
// the request may be destroyed as soon as this returns.
QCoro::Task<ControlResponse> ControlRequests::up(ControlRequest request) {
    return tunnelAction(request.as<ControlRequest::Up>()->tunnel, "Connecting",
                        [](TunnelActions& actions, UUID id) { return actions.connect(id, false); });
}

QCoro::Task<ControlResponse> ControlRequests::down(ControlRequest request) {
    return tunnelAction(request.as<ControlRequest::Down>()->tunnel, "Disconnecting",
                        [](TunnelActions& actions, UUID id) { return actions.disconnect(id); });
}

QCoro::Task<ControlResponse> ControlRequests::reconnect(ControlRequest request) {
    return tunnelAction(request.as<ControlRequest::Reconnect>()->tunnel, "Reconnecting",
                        [](TunnelActions& actions, UUID id) { return actions.reconnect(id, false); });
}

// act is a plain function pointer, so the lambdas passed in can capture nothing that might be gone
// when the coroutine resumes.
QCoro::Task<ControlResponse> ControlRequests::tunnelAction(std::string text, std::string verb,
                                                           QCoro::Task<ActionOutcome> (*act)(TunnelActions&,
                                                                                             UUID)) {
    QPointer<QObject> self(&owner_);
    // A copy from before the action. The name and isProfileInstalled used after the wait come from
    // it, even if the tunnel has since been removed.
    const auto t = list_.tunnel(std::string_view(text));
    if (!t) co_return notFound(text);
    auto acting = act(actions_, t->id);
    const ActionOutcome outcome = co_await acting;
    if (!self) co_return quitting();
    switch (outcome) {
        // Under a managed policy that allows the toggle, a tunnel not installed by a profile gets
        // the refusal, while an installed one is answered as not found.
        case ActionOutcome::notDone:
            // Nothing was done: the policy now refuses the tunnel, or it went away.
            if (policy_.policy().isManaged && (!policy_.policy().allowUserToggle || !t->isProfileInstalled))
                co_return refusal();
            co_return notFound(text);
        case ActionOutcome::cancelled:
            co_return ControlResponse::failure(verb + " " + t->name + " was cancelled.");
        // Both outcomes go on to the same test, because the message is read from the tunnel
        // itself. It is looked up again by id, since the copy in t predates the action and would
        // show an old error.
        case ActionOutcome::done:
        case ActionOutcome::failed:
            break;
    }
    if (const auto current = list_.tunnel(t->id); current && current->lastError)
        co_return ControlResponse::failure(*current->lastError);
    co_return ControlResponse::ok(verb + " " + t->name);
}

QCoro::Task<ControlResponse> ControlRequests::importConfig(ControlRequest message) {
    const ControlRequest::ImportConfig request = *message.as<ControlRequest::ImportConfig>();
    QPointer<QObject> self(&owner_);
    std::optional<backend::Tunnel> existing;
    // Names are compared without regard to case, and the first match is the tunnel to replace.
    for (const backend::Tunnel& t : list_.tunnels()) {
        if (equalIgnoringCase(t.name, request.name)) {
            existing = t;
            break;
        }
    }
    if (existing && !request.replace) {
        co_return ControlResponse::failure("A tunnel named \"" + request.name +
                                           "\" already exists. Pass --replace to overwrite it.");
    }
    // A replaced tunnel keeps its own spelling. If "Home" exists and the request says "home", the
    // text is saved under "Home", while the answer repeats "home".
    const std::string target = existing ? existing->name : request.name;
    // Runs before anything is saved, so a text with errors leaves an existing tunnel untouched.
    // Only the first error is reported, with its line number if it has one.
    const ImportCheck check = TunnelConfig::importCheck(request.wgQuick, target, {});
    if (const auto errors = check.errors(); !errors.empty()) {
        const ConfigIssue& first = errors.front();
        if (first.line)
            co_return ControlResponse::failure("Line " + std::to_string(*first.line) + ": " + first.message);
        co_return ControlResponse::failure(first.message);
    }
    std::exception_ptr failure;
    // The exception is stored and not answered at once, so that the owner is tested first and
    // quitting wins over the error of the save. It also keeps a failed save from leaving this
    // coroutine as an exception.
    try {
        // The id tells save which tunnel to overwrite; a new tunnel passes none.
        auto saving = editing_.save(existing ? std::optional<UUID>(existing->id) : std::nullopt, target,
                                    request.wgQuick, std::nullopt, false);
        co_await saving;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return quitting();
    if (failure) co_return ControlResponse::failure(backend::descriptionOf(failure));
    co_return ControlResponse::ok((existing ? "Replaced " : "Imported ") + request.name);
}

QCoro::Task<ControlResponse> ControlRequests::remove(ControlRequest request) {
    const std::string named = request.as<ControlRequest::Remove>()->tunnel;
    QPointer<QObject> self(&owner_);
    const auto t = list_.tunnel(std::string_view(named));
    if (!t) co_return notFound(named);
    std::exception_ptr failure;
    try {
        auto deleting = editing_.deleteTunnel(t->id);
        co_await deleting;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return quitting();
    if (failure) co_return ControlResponse::failure(backend::descriptionOf(failure));
    // t is a copy, so the name is still at hand after the deletion.
    co_return ControlResponse::ok("Removed " + t->name);
}

QCoro::Task<ControlResponse> ControlRequests::diagnostics(ControlRequest request) {
    const std::string named = request.as<ControlRequest::Diagnostics>()->tunnel;
    const auto t = list_.tunnel(std::string_view(named));
    if (!t) co_return notFound(named);
    QPointer<QObject> self(&owner_);
    // Details are fetched before the report is built, so that it shows the tunnel's present
    // condition.
    auto refreshing = polling_.refreshDetails(t->id);
    co_await refreshing;
    if (!self) co_return quitting();
    // The tunnel may have changed or gone during the wait. The fresh copy is preferred, and the
    // earlier one still gives a report if it is gone.
    const backend::Tunnel current = list_.tunnel(t->id).value_or(*t);
    const std::shared_ptr<backend::TunnelLive> data = list_.live(t->id);
    // Judged after the wait, so a policy that became managed in the meantime already holds back
    // the details.
    const bool includeDetails = !policy_.restricts(current);
    co_return ControlResponse::diagnostics(report(current, *data, includeDetails, false));
}

}  // namespace tulvo::appcore

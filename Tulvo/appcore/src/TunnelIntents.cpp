/*
 * Answers shortcuts: lists and searches tunnels as TunnelEntity values, and runs connect,
 * disconnect, toggle and status, replying with a line of text. Every request goes through prepare
 * first, which refreshes the policy and makes sure the list is loaded. The four actions share
 * runTunnelAction, which checks that the action is possible, runs it on the store, and reads the
 * tunnel again to turn a recorded error into a thrown TunnelIntentError. The coroutines hold the
 * store by shared_ptr, so it lives until the request ends and needs no check after a co_await.
 */
#include "Tulvo/appcore/TunnelIntents.hpp"

#include <algorithm>

#include "Text.hpp"
#include "Tulvo/unicode/Unicode.hpp"
#include "TulvoKit/PlatformTexts.hpp"

namespace tulvo::appcore {

// The status text is fixed at this moment; the entity does not follow later changes of the tunnel.
TunnelEntity TunnelEntity::from(const backend::Tunnel& tunnel) {
    return TunnelEntity{tunnel.id, tunnel.name, tunnel.statusText()};
}

TunnelIntentError TunnelIntentError::failed(std::string message) {
    return TunnelIntentError(Kind::failed, std::move(message));
}

TunnelIntentError TunnelIntentError::notFound() {
    return TunnelIntentError(Kind::notFound, {});
}

// Only the failed kind carries its own message; notFound is created with an empty one and gets its
// text here.
std::optional<std::string> TunnelIntentError::errorDescription() const {
    if (kind_ == Kind::failed) return message_;
    return backend::utf8(QCoreApplication::translate("Tulvo", "That tunnel no longer exists."));
}

namespace TunnelIntents {

namespace {

// Takes a plain reference, so the caller must keep its shared_ptr until this has finished; the
// callers here do so by awaiting it in their own frame.
QCoro::Task<void> prepare(TunnelStore& store) {
    auto refreshing = store.refreshPolicy();
    co_await refreshing;
    auto loading = store.ensureLoaded();
    co_await loading;
}

std::vector<TunnelEntity> entitiesOf(const TunnelStore& store,
                                     const std::function<bool(const backend::Tunnel&)>& keep) {
    std::vector<TunnelEntity> out;
    for (const backend::Tunnel& tunnel : store.tunnels()) {
        if (keep(tunnel)) out.push_back(TunnelEntity::from(tunnel));
    }
    return out;
}

// Folds for comparison, not for display. ICU's default folding can change the length (“ß” becomes
// “ss”), so positions in the result do not apply to the original text.
icu::UnicodeString folded(std::string_view value) {
    icu::UnicodeString u = unicode::fromUTF8(value);
    u.foldCase();
    return u;
}

}  // namespace

// Both sides are folded, then searched: “OFF” is found in “Home Office” at index 5, and “STRASSE”
// matches “Straße”. Diacritics still count.
bool containsIgnoringCase(std::string_view name, std::string_view text) {
    return folded(name).indexOf(folded(text)) >= 0;
}

std::string entityTypeName() {
    //: The name of the kind of thing the shortcuts act on.
    return backend::utf8(QCoreApplication::translate("Tulvo", "Tunnel"));
}

std::string parameterTitle() {
    //: The title of the shortcuts' one parameter, the tunnel to act on.
    return backend::utf8(QCoreApplication::translate("Tulvo", "Tunnel"));
}

// Translated on each call, so the texts follow the language installed at that time. The first and
// last string of an entry are fixed and not translated. {tunnel} and {applicationName} are not
// filled in here, so translations have to keep them as they are.
std::vector<ShortcutDescription> appShortcuts() {
    auto tr = [](const char* source) { return backend::utf8(QCoreApplication::translate("Tulvo", source)); };
    return {
        {"ConnectTunnel",
         tr("Connect Tunnel"),
         tr("Connect {tunnel}"),
         {tr("Connect {tunnel} with {applicationName}"), tr("Connect a tunnel with {applicationName}")},
         tr("Connect Tunnel"),
         "checkmark.circle"},
        {"DisconnectTunnel",
         tr("Disconnect Tunnel"),
         tr("Disconnect {tunnel}"),
         {tr("Disconnect {tunnel} with {applicationName}"), tr("Disconnect a tunnel with {applicationName}")},
         tr("Disconnect Tunnel"),
         "circle"},
        {"ToggleTunnel",
         tr("Toggle Tunnel"),
         tr("Toggle {tunnel}"),
         {tr("Toggle {tunnel} with {applicationName}")},
         tr("Toggle Tunnel"),
         "circle.lefthalf.filled"},
        {"GetTunnelStatus",
         tr("Get Tunnel Status"),
         tr("Get status of {tunnel}"),
         {tr("Get status of {tunnel} with {applicationName}")},
         tr("Tunnel Status"),
         "info.circle"},
    };
}

// The result follows the store's order, not that of `ids`. An id without a tunnel is left out, and
// one given twice still yields a single entity.
QCoro::Task<std::vector<TunnelEntity>> entities(std::shared_ptr<TunnelStore> store, std::vector<UUID> ids) {
    auto preparing = prepare(*store);
    co_await preparing;
    // Capturing `ids` by reference works because entitiesOf calls the lambda only before it
    // returns, while this frame still holds the vector.
    co_return entitiesOf(*store, [&ids](const backend::Tunnel& tunnel) {
        return std::find(ids.begin(), ids.end(), tunnel.id) != ids.end();
    });
}

QCoro::Task<std::vector<TunnelEntity>> suggestedEntities(std::shared_ptr<TunnelStore> store) {
    auto preparing = prepare(*store);
    co_await preparing;
    co_return entitiesOf(*store, [](const backend::Tunnel&) { return true; });
}

QCoro::Task<std::vector<TunnelEntity>> entitiesMatching(std::shared_ptr<TunnelStore> store,
                                                        std::string text) {
    auto preparing = prepare(*store);
    co_await preparing;
    co_return entitiesOf(*store, [&text](const backend::Tunnel& tunnel) {
        // Empty text has to be tested separately: ICU's indexOf returns -1 for an empty search
        // string, so no tunnel would match.
        return text.empty() || containsIgnoringCase(tunnel.name, text);
    });
}

// Returns the tunnel as it stands after the action. With `changesState` false, as for status,
// neither the policy nor a recorded error makes the call fail.
QCoro::Task<backend::Tunnel> runTunnelAction(std::shared_ptr<TunnelStore> store, UUID id, bool changesState,
                                             StoreAction action) {
    auto preparing = prepare(*store);
    co_await preparing;
    const ManagedPolicy policy = store->policy();
    // The store's actions stay silent when the policy refuses a toggle. Without this check the
    // shortcut would answer “Connecting” although nothing had been done.
    if (changesState && policy.isManaged && !policy.allowUserToggle) {
        throw TunnelIntentError::failed(onThisPlatform(backend::utf8(
            QCoreApplication::translate("Tulvo", "This Mac’s tunnels are managed by your organization."))));
    }
    if (!store->tunnel(id)) throw TunnelIntentError::notFound();
    auto acting = action(*store, id);
    co_await acting;
    // Read again because the tunnel can be removed while the action is suspended, and because a
    // failure is visible only in the fresh copy.
    const std::optional<backend::Tunnel> after = store->tunnel(id);
    if (!after) throw TunnelIntentError::notFound();
    // The actions do not throw but leave their failure in lastError; here it becomes an exception
    // the shortcut can show. For a status query an old error is no failure of the query, so it is
    // ignored.
    if (changesState && after->lastError) throw TunnelIntentError::failed(*after->lastError);
    co_return *after;
}

std::string connectingText(const std::string& name) {
    //: What a shortcut answers after it asked a tunnel to connect.
    return backend::utf8(QCoreApplication::translate("Tulvo", "Connecting %1.").arg(backend::qs(name)));
}

std::string disconnectingText(const std::string& name) {
    //: What a shortcut answers after it asked a tunnel to disconnect.
    return backend::utf8(QCoreApplication::translate("Tulvo", "Disconnecting %1.").arg(backend::qs(name)));
}

// The answer says “Connecting” because the action ends once the start was requested, not when the
// tunnel is up. The name comes from the copy read afterwards, so a rename in the meantime shows.
QCoro::Task<std::string> connect(std::shared_ptr<TunnelStore> store, UUID id) {
    auto running = runTunnelAction(store, id, true,
                                   [](TunnelStore& s, UUID tunnel) { return s.connect(tunnel, false); });
    const backend::Tunnel tunnel = co_await running;
    co_return connectingText(tunnel.name);
}

QCoro::Task<std::string> disconnect(std::shared_ptr<TunnelStore> store, UUID id) {
    auto running =
        runTunnelAction(store, id, true, [](TunnelStore& s, UUID tunnel) { return s.disconnect(tunnel); });
    const backend::Tunnel tunnel = co_await running;
    co_return disconnectingText(tunnel.name);
}

QCoro::Task<std::string> toggle(std::shared_ptr<TunnelStore> store, UUID id) {
    // What the toggle will do, noted just before it runs: an active tunnel is disconnected; one
    // that is disconnecting is left to finish, which is still a disconnect under way.
    auto noted = std::make_shared<bool>(false);
    // StoreAction holds its own copy of the lambda, so the flag is shared through a pointer to be
    // readable here afterwards. The returned tunnel could not tell, as its state may have moved
    // on: a connected tunnel sets the flag, and the answer is “Disconnecting” whatever state
    // follows.
    auto running = runTunnelAction(store, id, true, [noted](TunnelStore& s, UUID tunnel) {
        const auto current = s.tunnel(tunnel);
        *noted = current && (current->isActive() || current->state == TunnelSummary::State::disconnecting);
        return s.toggle(tunnel, false);
    });
    const backend::Tunnel tunnel = co_await running;
    co_return *noted ? disconnectingText(tunnel.name) : connectingText(tunnel.name);
}

// Refreshes the tunnel's details before reading its status, and returns the status both alone and
// after the name.
QCoro::Task<Status> status(std::shared_ptr<TunnelStore> store, UUID id) {
    auto running = runTunnelAction(store, id, false,
                                   [](TunnelStore& s, UUID tunnel) { return s.refreshDetails(tunnel); });
    // The two values go into one arg() call, which replaces both placeholders in a single pass, so
    // a tunnel name that itself contains “%2” stays as it is.
    const backend::Tunnel tunnel = co_await running;
    //: A shortcut's answer to the status question: the tunnel's name, then its status.
    co_return Status{tunnel.statusText(),
                     backend::utf8(QCoreApplication::translate("Tulvo", "%1: %2")
                                       .arg(backend::qs(tunnel.name), backend::qs(tunnel.statusText())))};
}

}  // namespace TunnelIntents

}  // namespace tulvo::appcore

/*
 * Saves, deletes and copies tunnels through the backend and works out names for them. An edit
 * first refreshes the policy and checks that the tunnel may be changed, then calls the backend,
 * then reloads the list if the store still exists. Duplicating is a save without an id, so it
 * passes the same checks as a new tunnel. Failures of saving and deleting reach the caller as
 * BackendError, while a failed on-demand setup after a successful save becomes the tunnel's last
 * error.
 */
#include "TunnelEditing.hpp"

#include <QCoreApplication>
#include <QPointer>
#include <set>

#include "Text.hpp"
#include "Tulvo/appcore/ProblemTexts.hpp"
#include "Tulvo/backend/Errors.hpp"
#include "Tulvo/unicode/Unicode.hpp"
#include "TulvoKit/ConfigChecks.hpp"
#include "TulvoKit/ImportCheck.hpp"

namespace tulvo::appcore {

TunnelEditing::TunnelEditing(QObject& owner, backend::TunnelBackend& backend, TunnelList& list,
                             PolicyWatch& policy, TunnelLoader& loader, TunnelActions& actions,
                             TunnelMessages& messages)
    : owner_(owner),
      backend_(backend),
      list_(list),
      policy_(policy),
      loader_(loader),
      actions_(actions),
      messages_(messages) {}

// Checks everything before the backend is called, so a refused edit leaves the stored tunnel
// untouched. An id that is not in the list is treated like a new tunnel that keeps that id.
QCoro::Task<UUID> TunnelEditing::save(std::optional<UUID> id, std::string name, std::string wgQuick,
                                      std::optional<TunnelPreferences> preferences, bool wait) {
    QPointer<QObject> self(&owner_);
    auto refreshing = policy_.refresh();
    co_await refreshing;
    if (!self) throw backend::CancellationError();
    if (policy_.policy().isManaged) throw backend::BackendError::managed();
    const std::optional<backend::Tunnel> existing = list_.tunnel(id);
    if (existing && existing->isProfileInstalled) throw backend::BackendError::managed();
    const ImportCheck check = TunnelConfig::importCheck(wgQuick, name, {});
    // Only the first problem is shown, even if the check found several.
    if (const auto errors = check.errors(); !errors.empty())
        throw backend::BackendError::message(displayText(errors.front()));
    // The tunnel's own id is excluded, so changing “Home” to “home” is not a clash with itself.
    if (auto taken = nameTakenMessage(name, id)) throw backend::BackendError::message(*taken);

    // The id is fixed before the save, so that the later steps and the result all refer to the
    // same tunnel.
    const UUID tunnelID = id.value_or(UUID());
    // Preferences passed in win, then those the tunnel already has, then the defaults.
    const TunnelPreferences chosen = preferences ? *preferences
                                     : existing  ? existing->preferences
                                                 : TunnelPreferences{};
    // Taken from the copy made before the save, since the list can change while the save is
    // suspended.
    const bool wasActive = existing && existing->isActive();
    const bool nameUnchanged = existing && existing->name == name;

    std::exception_ptr failure;
    try {
        auto saving = backend_.save(tunnelID, name, wgQuick, chosen);
        co_await saving;
    } catch (...) {
        failure = std::current_exception();
    }
    // Thrown before `self` is looked at, so the caller hears of a failed save even when the store
    // has gone. After a successful save the id is returned in that case too, and only the
    // follow-up is skipped.
    if (failure) {
        throw backend::BackendError::message(TunnelMessages::userFacingMessage(
            failure,
            backend::utf8(QCoreApplication::translate("Tulvo", "Couldn’t save the tunnel. Try again."))));
    }
    if (!self) co_return tunnelID;

    if (wasActive) {
        auto reloading = loader_.reload();
        co_await reloading;
        if (self && !nameUnchanged) {
            auto restarting = actions_.restart(tunnelID, wait);
            co_await restarting;
        }
        co_return tunnelID;
    }

    // Reached only by a tunnel that was not active when the save began. The configuration is
    // already stored, so a failure here does not fail the save; it is reported only if the user
    // wanted automatic connection and dropped otherwise.
    std::optional<std::string> message;
    try {
        auto applying = backend_.applyOnDemand(tunnelID, false);
        co_await applying;
    } catch (...) {
        if (chosen.onDemand) {
            message = TunnelMessages::userFacingMessage(
                std::current_exception(),
                backend::utf8(QCoreApplication::translate(
                    "Tulvo",
                    "Couldn’t turn on automatic connection for this tunnel. Connect "
                    "it once, then save it again.")));
        }
    }
    if (!self) co_return tunnelID;
    auto reloading = loader_.reload();
    co_await reloading;
    // Set after the reload, because a new tunnel may not be in the list before it.
    if (self && message) messages_.setLastError(message, tunnelID);
    co_return tunnelID;
}

// Returns a copy, so its state is that of this moment and can be out of date after the caller's
// next co_await.
QCoro::Task<backend::Tunnel> TunnelEditing::changeableTunnel(UUID id) {
    QPointer<QObject> self(&owner_);
    auto refreshing = policy_.refresh();
    co_await refreshing;
    if (!self) throw backend::CancellationError();
    const auto t = list_.tunnel(id);
    if (!t) throw backend::BackendError::tunnelNotFound();
    if (policy_.restricts(*t)) throw backend::BackendError::managed();
    co_return *t;
}

// An active tunnel is stopped before it is removed. Refusals from changeableTunnel pass through to
// the caller unchanged.
QCoro::Task<void> TunnelEditing::deleteTunnel(UUID id) {
    QPointer<QObject> self(&owner_);
    auto finding = changeableTunnel(id);
    const backend::Tunnel t = co_await finding;
    if (t.isActive()) {
        try {
            auto stopping = backend_.stop(id);
            co_await stopping;
        } catch (...) {
            // The tunnel is removed all the same.
        }
    }
    // The removal has not been asked for yet, so this ends as a cancellation rather than as a
    // finished delete.
    if (!self) throw backend::CancellationError();
    std::exception_ptr failure;
    try {
        auto removing = backend_.remove(id);
        co_await removing;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (failure) {
        throw backend::BackendError::message(TunnelMessages::userFacingMessage(
            failure,
            backend::utf8(QCoreApplication::translate("Tulvo", "Couldn’t delete the tunnel. Try again."))));
    }
    list_.resetLive(id);
    auto reloading = loader_.reload();
    co_await reloading;
}

// Needs no QPointer: changeableTunnel throws if the store has gone, and after the save only the
// local id is used.
QCoro::Task<UUID> TunnelEditing::duplicate(UUID id) {
    auto finding = changeableTunnel(id);
    const backend::Tunnel t = co_await finding;
    //: Name of a copy of a tunnel. The placeholder is the name of the tunnel that was copied.
    const std::string name =
        uniqueName(backend::utf8(QCoreApplication::translate("Tulvo", "%1 Copy").arg(backend::qs(t.name))),
                   std::nullopt);
    TunnelPreferences preferences = t.preferences;
    // Keeps the copy from connecting on its own beside the original.
    preferences.onDemand = false;
    auto saving = save(std::nullopt, name, t.wgQuick, preferences, true);
    const UUID copy = co_await saving;
    co_return copy;
}

// Returns the cleaned name itself if it is free, otherwise the first free one numbered from 2:
// with “Home” and “Home 2” taken, “Home” becomes “Home 3”. Both sides are lowercased, so “HOME”
// counts as taken as well.
std::string TunnelEditing::uniqueName(std::string_view name, const std::optional<UUID>& excluding) const {
    std::set<std::string> taken;
    for (const backend::Tunnel& t : list_.tunnels()) {
        if (excluding && t.id == *excluding) continue;
        taken.insert(unicode::lowercased(t.name));
    }
    // A name of nothing but whitespace falls back to the localised “Tunnel”.
    const std::string trimmed = trimmingWhitespaceAndNewlines(name);
    const std::string base = trimmed.empty() ? backend::utf8(QCoreApplication::translate("Tulvo", "Tunnel"))
                                             : TunnelConfig::sanitizedName(trimmed);
    if (!taken.count(unicode::lowercased(base))) return base;
    for (std::int64_t n = 2;; ++n) {
        const std::string suffix = " " + std::to_string(n);
        // The suffix is ASCII, so its bytes equal its characters: " 10" takes 3 from the maximum.
        // The base is cut to the rest by whole visible characters, and spaces left at the cut are
        // trimmed so that only one stands before the number.
        const std::size_t room = static_cast<std::size_t>(TunnelConfig::maximumNameLength) - suffix.size();
        const std::string candidate = trimmingWhitespace(prefixCharacters(base, room)) + suffix;
        if (!taken.count(unicode::lowercased(candidate))) return candidate;
    }
}

// Returns nullopt when the name is free. The text quotes the name as it was entered, not the
// spelling of the tunnel it clashes with.
std::optional<std::string> TunnelEditing::nameTakenMessage(std::string_view name,
                                                           const std::optional<UUID>& excluding) const {
    for (const backend::Tunnel& t : list_.tunnels()) {
        if (excluding && t.id == *excluding) continue;
        if (equalIgnoringCase(t.name, name)) {
            return backend::utf8(QCoreApplication::translate("Tulvo", "A tunnel named “%1” already exists.")
                                     .arg(backend::qs(name)));
        }
    }
    return std::nullopt;
}

}  // namespace tulvo::appcore

/*
 * Turns exceptions into one sentence for the user and sends announcements together with the hosts
 * and domains of the listed tunnels. An exception is first reduced to a domain, a code and a
 * description; known codes have their own answer, and the rest are logged with the description
 * redacted and answered with the caller's fallback. A tunnel's last error goes into the list
 * first, then the change is reported, and the announcement comes last.
 */
#include "TunnelMessages.hpp"

#include <QCoreApplication>
#include <cstdint>

#include "Text.hpp"
#include "Tulvo/appcore/Diagnostics.hpp"
#include "Tulvo/appcore/ProblemTexts.hpp"
#include "Tulvo/backend/Errors.hpp"
#include "TulvoKit/PlatformTexts.hpp"
#include "TulvoKit/Redactor.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"
#include "TulvoKit/WgQuickImport.hpp"
#include "platform/log/Logger.hpp"
#include "platform/netext/Types.hpp"

namespace tulvo::appcore {

namespace {

// Built on first use, and once even if several threads ask at the same time.
const platform::Logger& storeLog() {
    static const platform::Logger logger(TulvoIdentifiers::appBundleID, "store");
    return logger;
}

// The system's VPN configuration errors that have sentences of their own. tulvo-netd reports
// them with these codes.
constexpr std::int64_t configurationInvalidCode = 1;
constexpr std::int64_t configurationDisabledCode = 2;
constexpr std::int64_t configurationReadWriteFailedCode = 5;
// The assertions tie the numbers above to the enum: if either side is renumbered, the build stops
// instead of showing the wrong sentence.
static_assert(static_cast<std::int64_t>(netext::NetdErrorCode::configurationInvalid) ==
              configurationInvalidCode);
static_assert(static_cast<std::int64_t>(netext::NetdErrorCode::configurationDisabled) ==
              configurationDisabledCode);
// Code 5 has two names: permissionDenied in the enum, configurationReadWriteFailedCode here.
static_assert(static_cast<std::int64_t>(netext::NetdErrorCode::permissionDenied) ==
              configurationReadWriteFailedCode);

// What a failure is, in the manner of a platform error.
struct ErrorFacts {
    std::string domain;
    std::int64_t code = 0;
    std::string description;
};

}  // namespace

std::string TunnelMessages::userFacingMessage(const std::exception_ptr& error, const std::string& fallback) {
    // These values remain for a null pointer and for a thrown value that is no std::exception. A
    // plain std::exception replaces just the description and keeps this domain and code 0.
    ErrorFacts facts{"org.tulvo.Tulvo.error", 0, "unknown error"};
    try {
        // Rethrowing lets the handlers sort the error by type. The handler for std::exception has
        // to follow the specific ones, or it would take errors derived from it.
        if (error) std::rethrow_exception(error);
    } catch (const WgQuickError&) {
        return parseFailureMessage(error);
    } catch (const backend::LocalizedError& e) {
        const std::optional<std::string> description = e.errorDescription();
        // A user-facing error with a description is returned as it is, without a log entry. One
        // without a description goes on with what() as its text and may end at the fallback.
        if (dynamic_cast<const backend::UserFacingError*>(&e) && description) return *description;
        facts = {e.domain(), e.code(), description.value_or(e.what())};
    } catch (const std::exception& e) {
        facts.description = e.what();
    } catch (...) {
    }
    // Asked before the domain's own codes are looked at, so an access text takes precedence over
    // the sentences below.
    if (auto access = backend::netdAccessText(facts.domain, facts.code)) {
        // The socket's own answer goes to the log; the user reads what to do about it.
        storeLog().error("%{public}s %ld: %{public}s", facts.domain, facts.code,
                         Redactor::redact(facts.description));
        return *access;
    }
    if (facts.domain == netext::netdErrorDomain) {
        switch (facts.code) {
            case configurationReadWriteFailedCode:
                // tulvo-netd refuses for several reasons (a profile's configuration, another's
                // tunnel ID, an operation for root only) and says which: its reason is the sentence.
                return facts.description;
            case configurationDisabledCode:
                return onThisPlatform(backend::utf8(
                    QCoreApplication::translate("Tulvo",
                                                "This tunnel is turned off in System Settings. Turn it "
                                                "on under VPN, then connect again.")));
            case configurationInvalidCode:
                return onThisPlatform(backend::utf8(
                    QCoreApplication::translate("Tulvo",
                                                "macOS no longer has this tunnel’s VPN configuration. "
                                                "Edit the tunnel and save it again.")));
            // Other codes of this domain leave the switch and end in the log and the fallback,
            // like errors of other domains.
            default:
                break;
        }
    }
    // The description may quote configuration text: keys never reach the log.
    storeLog().error("%{public}s %ld: %{public}s", facts.domain, facts.code,
                     Redactor::redact(facts.description));
    return fallback;
}

std::string TunnelMessages::parseFailureMessage(const std::exception_ptr& error) {
    try {
        // A null pointer skips the rethrow and gets the general sentence, as does an error that is
        // no WgQuickError.
        if (error) std::rethrow_exception(error);
    } catch (const WgQuickError& e) {
        return displayText(e);
    } catch (...) {
    }
    return backend::utf8(
        QCoreApplication::translate("Tulvo", "This is not a valid WireGuard configuration."));
}

std::string TunnelMessages::invalidManagedText() {
    return backend::utf8(QCoreApplication::translate(
        "Tulvo", "This tunnel’s configuration is invalid. Contact your administrator."));
}

void TunnelMessages::setLastError(std::optional<std::string> message, const UUID& id) {
    backend::Tunnel* t = list_.find(id);
    // An unknown ID is ignored. The same message again changes nothing, so a failure that repeats
    // is not announced each time.
    if (!t || t->lastError == message) return;
    t->lastError = message;
    // Copied before changed(), whose listeners may replace the list and leave `t` dangling.
    const std::string name = t->name;
    list_.changed();
    // Clearing the error updates the list but is not spoken.
    if (message) announce(nameAndMessage(name, *message));
}

void TunnelMessages::announce(const std::string& message, std::vector<std::string> alsoHosts) const {
    const std::shared_ptr<Announcer> announcer = announcer_ ? announcer_ : sharedAnnouncer();
    announcer->announce(message, announcedNames(std::move(alsoHosts)));
}

AnnouncedNames TunnelMessages::announcedNames(std::vector<std::string> alsoHosts) const {
    // The given hosts come first, followed by those of the whole list, not just of the tunnel the
    // message is about. Repeats stay in: one given host and two tunnels with one host each make
    // three entries, even if all are equal.
    AnnouncedNames names{std::move(alsoHosts), {}};
    for (const backend::Tunnel& tunnel : list_.tunnels()) {
        for (std::string& host : endpointHosts(tunnel)) names.hosts.push_back(std::move(host));
        for (std::string& domain : searchDomains(tunnel)) names.domains.push_back(std::move(domain));
    }
    return names;
}

}  // namespace tulvo::appcore

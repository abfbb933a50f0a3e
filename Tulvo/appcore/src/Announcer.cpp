/*
 * Passes announcement messages to one replaceable announcer shared by the whole process, falling
 * back to one that redacts each message and writes it to the log.
 */
#include "Tulvo/appcore/Announcer.hpp"

#include "Tulvo/appcore/system/AddressRedaction.hpp"
#include "TulvoKit/Redactor.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"
#include "platform/log/Logger.hpp"

namespace tulvo::appcore {

namespace {

std::shared_ptr<Announcer>& installed() {
    static std::shared_ptr<Announcer> announcer;
    return announcer;
}

}  // namespace

void LoggingAnnouncer::announce(const std::string& message, const AnnouncedNames& names) {
    static const platform::Logger logger(TulvoIdentifiers::appBundleID, "announce");
    // The text is logged as public, so both redactions have to be applied before it reaches the
    // logger.
    logger.info("%{public}s", system::redactAddresses(Redactor::redact(message), names.hosts, names.domains));
}

std::shared_ptr<Announcer> sharedAnnouncer() {
    // Installing null makes the next use create the logging default again.
    if (!installed()) installed() = std::make_shared<LoggingAnnouncer>();
    return installed();
}

void setSharedAnnouncer(std::shared_ptr<Announcer> announcer) {
    installed() = std::move(announcer);
}

void announce(const std::string& message, const AnnouncedNames& names) {
    sharedAnnouncer()->announce(message, names);
}

}  // namespace tulvo::appcore

#pragma once
// Spoken announcements for assistive technologies: a tunnel that connects, fails or goes off is
// said aloud at low priority. The app core only produces the texts; the app installs an
// AccessibleAnnouncer (Tulvo/appcore/accessibility/AccessibleAnnouncer.hpp, on a view of its windows) as the
// shared announcer. Until then announcements are logged.

#include <memory>
#include <string>
#include <vector>

namespace tulvo::appcore {

// Names an announcement may hold that its log line must not: the log replaces them, and every IP
// address, with the diagnostics report's numbered placeholders (host-1, domain-1, ipv4-1, …).
struct AnnouncedNames {
    std::vector<std::string> hosts;    // endpoint host names, names looked up
    std::vector<std::string> domains;  // DNS search domains
};

class Announcer {
  public:
    virtual ~Announcer() = default;
    // Posts the text at once, at low priority. Main thread. What it logs of the text holds no key
    // and none of `names` or of the addresses in it.
    virtual void announce(const std::string& message, const AnnouncedNames& names) = 0;
    void announce(const std::string& message) { announce(message, AnnouncedNames{}); }
};

// Writes each announcement to the app's log (category "announce"), keys removed and names and
// addresses replaced.
class LoggingAnnouncer final : public Announcer {
  public:
    using Announcer::announce;
    void announce(const std::string& message, const AnnouncedNames& names) override;
};

// The process's announcer: a LoggingAnnouncer until another is installed.
std::shared_ptr<Announcer> sharedAnnouncer();
// Installs the process's announcer; none restores the logging one.
void setSharedAnnouncer(std::shared_ptr<Announcer> announcer);

// Announces through the shared announcer.
void announce(const std::string& message, const AnnouncedNames& names = {});

}  // namespace tulvo::appcore

#pragma once
// Spoken announcements for assistive technologies: a tunnel that connects, fails or goes off is
// said aloud at low priority. The app core only produces the texts; the app installs an
// AccessibleAnnouncer (Tulvo/AccessibleAnnouncer.hpp, on a view of its windows) as the shared
// announcer. Until then announcements are logged.

#include <memory>
#include <string>

namespace tulvo {

class Announcer {
  public:
    virtual ~Announcer() = default;
    // Posts the text at once, at low priority. Main thread.
    virtual void announce(const std::string& message) = 0;
};

// Writes each announcement to the app's log (category "announce"), keys removed.
class LoggingAnnouncer final : public Announcer {
  public:
    void announce(const std::string& message) override;
};

// The process's announcer: a LoggingAnnouncer until another is installed.
std::shared_ptr<Announcer> sharedAnnouncer();
// Installs the process's announcer; none restores the logging one.
void setSharedAnnouncer(std::shared_ptr<Announcer> announcer);

// Announces through the shared announcer.
void announce(const std::string& message);

}  // namespace tulvo

#pragma once
// The store's error texts and announcements: the one sentence for each kind of failure, a
// tunnel's last error, and what is spoken to assistive technologies with what its log hides.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TunnelList.hpp"

namespace tulvo::appcore {

class TunnelMessages {
  public:
    // `announcer` none: sharedAnnouncer() at each announcement.
    TunnelMessages(TunnelList& list, std::shared_ptr<Announcer> announcer)
        : list_(list), announcer_(std::move(announcer)) {}

    // TunnelStore::userFacingMessage and parseFailureMessage.
    static std::string userFacingMessage(const std::exception_ptr& error, const std::string& fallback);
    static std::string parseFailureMessage(const std::exception_ptr& error);
    // The text for a profile's tunnel whose configuration cannot be used.
    static std::string invalidManagedText();

    // TunnelStore::setLastError, announce and announcedNames.
    void setLastError(std::optional<std::string> message, const UUID& id);
    void announce(const std::string& message, std::vector<std::string> alsoHosts = {}) const;
    AnnouncedNames announcedNames(std::vector<std::string> alsoHosts = {}) const;

  private:
    TunnelList& list_;
    std::shared_ptr<Announcer> announcer_;
};

}  // namespace tulvo::appcore

#pragma once
// The announcer that reaches screen readers. Qt 6.4 has no announcement event, so the text becomes
// the accessible name of a view the app chooses (a live status line of its windows), and an alert
// is posted for that view; assistive technologies read it out, whole. Every text is also logged,
// as the LoggingAnnouncer does (without keys, names or addresses). Main thread.

#include <QObject>
#include <QPointer>
#include <string>

#include "Tulvo/appcore/Announcer.hpp"

namespace tulvo::appcore::accessibility {

class AccessibleAnnouncer final : public Announcer {
  public:
    explicit AccessibleAnnouncer(QObject* target = nullptr);

    // The view whose accessible name carries the announcements; none posts nothing.
    void setTarget(QObject* target);
    QObject* target() const { return target_; }

    using Announcer::announce;
    void announce(const std::string& message, const AnnouncedNames& names) override;

  private:
    QPointer<QObject> target_;
    LoggingAnnouncer log_;
};

}  // namespace tulvo::appcore::accessibility

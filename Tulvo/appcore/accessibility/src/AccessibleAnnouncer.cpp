/*
 * Logs each announcement before looking for a view, so the text is recorded even when nothing can
 * carry it, then renames the view and posts two events.
 */
#include "Tulvo/appcore/accessibility/AccessibleAnnouncer.hpp"

#include <QAccessible>

namespace tulvo::appcore::accessibility {

AccessibleAnnouncer::AccessibleAnnouncer(QObject* target) : target_(target) {}

void AccessibleAnnouncer::setTarget(QObject* target) {
    target_ = target;
}

void AccessibleAnnouncer::announce(const std::string& message, const AnnouncedNames& names) {
    log_.announce(message, names);
    // The QPointer turns null once the view is destroyed, which ends the call here.
    if (!target_) return;
    QAccessibleInterface* view = QAccessible::queryAccessibleInterface(target_);
    if (!view) return;
    // Set before the events, so a listener that reacts to them reads the new text.
    view->setText(QAccessible::Name, QString::fromStdString(message));
    // Posted only while an assistive technology listens (Qt drops them otherwise).
    QAccessibleEvent renamed(target_, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&renamed);
    QAccessibleEvent alert(target_, QAccessible::Alert);
    QAccessible::updateAccessibility(&alert);
}

}  // namespace tulvo::appcore::accessibility

/*
 * Swaps a control's accessible description for an error text while an error is set, and puts the
 * control's own description back when the error is cleared. Both the message and the saved
 * description live in dynamic properties on the control, so the getter and setter share no other
 * state.
 */
#include "Tulvo/components/ErrorAccessibility.hpp"

#include <QWidget>

#include "Tulvo/components/core/NoticeContent.hpp"

namespace tulvo::components {

namespace {
constexpr const char* errorProperty = "tulvo.a11y.error";
constexpr const char* ownDescriptionProperty = "tulvo.a11y.ownDescription";
}  // namespace

void accessibilityErrorContent(QWidget* control, const std::optional<QString>& message) {
    const std::optional<QString> current = accessibilityError(control);
    if (current == message) return;
    // The control's own description, kept while an error stands in for it.
    if (!current) control->setProperty(ownDescriptionProperty, control->accessibleDescription());
    if (message) {
        control->setProperty(errorProperty, *message);
        const auto description = core::accessibilityErrorDescription(message->toStdString());
        control->setAccessibleDescription(QString::fromStdString(*description));
    } else {
        // An invalid QVariant removes the dynamic property, so accessibilityError() returns
        // nullopt again, not an empty string.
        control->setProperty(errorProperty, QVariant());
        control->setAccessibleDescription(control->property(ownDescriptionProperty).toString());
    }
}

std::optional<QString> accessibilityError(const QWidget* control) {
    const QVariant value = control->property(errorProperty);
    if (!value.isValid()) return std::nullopt;
    return value.toString();
}

}  // namespace tulvo::components

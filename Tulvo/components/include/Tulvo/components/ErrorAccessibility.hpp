#pragma once
// How every control of the app announces its problem to assistive technologies. Qt's
// accessibility has no custom content, so the problem becomes the control's accessible
// description, "Error: " and the message; the description's change event tells a screen reader
// at once. Without a message the control's own description comes back and nothing is announced.

#include <QString>
#include <optional>

class QWidget;

namespace tulvo::components {

void accessibilityErrorContent(QWidget* control, const std::optional<QString>& message);

// The message a control announces now, if any.
std::optional<QString> accessibilityError(const QWidget* control);

}  // namespace tulvo::components

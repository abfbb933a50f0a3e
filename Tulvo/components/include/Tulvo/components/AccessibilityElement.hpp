#pragma once
// What Qt's accessibility lacks for the app's views: hiding a widget from assistive technologies
// (decorative symbols, focus rings, status marks that the text beside them already speaks), and
// making a widget one element that speaks for its children (a rate row, a notice label).
//
// Both take effect through the accessible interface the widget gets when it is first asked for
// one, so they are set when the widget is made, before it is shown; their values can change at
// any time afterwards.

#include <QAccessible>

class QWidget;

namespace tulvo::components {

// Assistive technologies skip a hidden widget and everything in it (it reports itself
// invisible).
void setAccessibilityHidden(QWidget* widget, bool hidden);
bool isAccessibilityHidden(const QWidget* widget);

// The widget is one element of the given role whose name (its accessible name) stands for its
// children, which assistive technologies then do not see.
void makeAccessibilityElement(QWidget* widget, QAccessible::Role role);

}  // namespace tulvo::components

#include "Tulvo/components/AccessibilityElement.hpp"

#include <QAccessibleWidget>
#include <QWidget>

namespace tulvo::components {

namespace {

constexpr const char* managedProperty = "tulvo.a11y.managed";
constexpr const char* hiddenProperty = "tulvo.a11y.hidden";
constexpr const char* roleProperty = "tulvo.a11y.role";

// The interface of a widget whose accessibility the app manages: it reads the widget's
// properties afresh at every question, so they can change after it was made.
class ManagedAccessible : public QAccessibleWidget {
  public:
    explicit ManagedAccessible(QWidget* widget) : QAccessibleWidget(widget) {}

    QAccessible::Role role() const override {
        const QVariant role = widget()->property(roleProperty);
        return role.isValid() ? static_cast<QAccessible::Role>(role.toInt()) : QAccessibleWidget::role();
    }

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        if (hidden()) state.invisible = true;
        return state;
    }

    int childCount() const override {
        return speaksForChildren() || hidden() ? 0 : QAccessibleWidget::childCount();
    }
    QAccessibleInterface* child(int index) const override {
        return speaksForChildren() || hidden() ? nullptr : QAccessibleWidget::child(index);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        return speaksForChildren() || hidden() ? -1 : QAccessibleWidget::indexOfChild(child);
    }

  private:
    bool hidden() const { return widget()->property(hiddenProperty).toBool(); }
    bool speaksForChildren() const { return widget()->property(roleProperty).isValid(); }
};

QAccessibleInterface* managedFactory(const QString&, QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (widget && widget->property(managedProperty).toBool()) return new ManagedAccessible(widget);
    return nullptr;
}

void manage(QWidget* widget) {
    static const bool installed = [] {
        QAccessible::installFactory(managedFactory);
        return true;
    }();
    (void)installed;
    if (widget->property(managedProperty).toBool()) return;
    widget->setProperty(managedProperty, true);
    // Qt's own widget classes (a QLabel, a QPushButton) get their interface from Qt's factory,
    // which is asked before ours: the widget's interface is replaced by ours in the cache, which
    // every later question reads.
    QAccessibleInterface* existing = QAccessible::queryAccessibleInterface(widget);
    if (existing && !dynamic_cast<ManagedAccessible*>(existing)) {
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(existing));
        QAccessible::registerAccessibleInterface(new ManagedAccessible(widget));
    }
}

}  // namespace

void setAccessibilityHidden(QWidget* widget, bool hidden) {
    manage(widget);
    widget->setProperty(hiddenProperty, hidden);
}

bool isAccessibilityHidden(const QWidget* widget) {
    for (const QWidget* w = widget; w; w = w->parentWidget())
        if (w->property(hiddenProperty).toBool()) return true;
    return false;
}

void makeAccessibilityElement(QWidget* widget, QAccessible::Role role) {
    manage(widget);
    widget->setProperty(roleProperty, static_cast<int>(role));
}

}  // namespace tulvo::components

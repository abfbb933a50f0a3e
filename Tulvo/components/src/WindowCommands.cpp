#include "Tulvo/components/WindowCommands.hpp"

#include <QApplication>
#include <QKeyEvent>
#include <QWidget>

namespace tulvo::components {

namespace {

class WindowCommandFilter : public QObject {
  public:
    using QObject::QObject;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) return false;
        auto* key = static_cast<QKeyEvent*>(event);
        if (!key->matches(QKeySequence::Close)) return false;
        auto* widget = qobject_cast<QWidget*>(watched);
        if (!widget) return false;
        // The key reaches the widget with the keyboard first: its window is the focused one.
        widget->window()->close();
        return true;
    }
};

}  // namespace

void installWindowCommands() {
    static WindowCommandFilter* filter = nullptr;
    if (filter || !qApp) return;
    filter = new WindowCommandFilter(qApp);
    qApp->installEventFilter(filter);
}

}  // namespace tulvo::components

#pragma once
// What the app core asks of the running application and its desktop, which it cannot reach
// itself without widgets: the app's place in the taskbar, coming to the front, whether an app
// window is in use, and the moment the app becomes the active one. The app installs its
// implementation at start-up; until then (and in processes without windows) there is none and
// the core skips what needs one. Main thread only.

#include <QObject>
#include <memory>
#include <optional>
#include <string>

namespace tulvo::appcore {

class ApplicationHost : public QObject {
    Q_OBJECT

  public:
    // Regular: windows with a taskbar entry and the app's menus; accessory: only the tray icon
    // and its panel, no taskbar entries.
    enum class ActivationPolicy { regular, accessory };

    virtual void setActivationPolicy(ActivationPolicy policy) = 0;
    // Brings the app's windows to the front.
    virtual void activate() = 0;
    // Whether a window of the app is visible, has a title bar and is not minimised.
    virtual bool hasVisibleTitledWindow() const = 0;

  Q_SIGNALS:
    // The app became the active application.
    void didBecomeActive();
};

// The text of the desktop's clipboard.
class Clipboard {
  public:
    virtual ~Clipboard() = default;
    // The plain text on the clipboard; none when it holds no text.
    virtual std::optional<std::string> text() const = 0;
    // Empties the clipboard and puts the text on it.
    virtual void setText(const std::string& text) = 0;
};

// The process's host and clipboard: none until the app installs them.
std::shared_ptr<ApplicationHost> sharedApplicationHost();
void setSharedApplicationHost(std::shared_ptr<ApplicationHost> host);
std::shared_ptr<Clipboard> sharedClipboard();
void setSharedClipboard(std::shared_ptr<Clipboard> clipboard);

}  // namespace tulvo::appcore

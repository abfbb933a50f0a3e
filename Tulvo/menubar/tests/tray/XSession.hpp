#pragma once
// A private X display for the tray test: an Xvfb server on a display number it picks itself and
// trayer as the system tray on it, both started here and ended (trayer first) when the session
// goes. Every wait polls under a generous deadline.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tulvo::testing {

class XSession {
  public:
    XSession() = default;
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;
    ~XSession();

    // Starts the server and, when asked, the tray; on failure says why in `error` and returns
    // false. Sets DISPLAY for this process and its children.
    bool start(bool withTray, std::string& error);
    // Ends the tray and the server and waits for both.
    void stop();

    // ":<number>", once started.
    const std::string& display() const noexcept { return display_; }

    // Runs a command of the X utilities on this display and returns its standard output;
    // `ok` tells whether it exited with 0.
    std::string run(const std::vector<std::string>& argv, bool& ok) const;

  private:
    pid_t server_ = -1;
    pid_t tray_ = -1;
    std::string display_;
};

// Ends a child: SIGTERM, then SIGKILL when it has not gone within the deadline; reaps it.
void endChild(pid_t& pid, std::chrono::milliseconds deadline = std::chrono::seconds(10));

}  // namespace tulvo::testing

// A virtual desktop for tests and the run command: an X server (Xvfb) only its user can use (an
// authorisation cookie of its own), and, as asked, a tray host (trayer), a session bus and an
// unlocked keyring (gnome-keyring, secrets only, its files in the desktop's folder), all running
// as the desktop's user. Every program of it ends when the desktop is dropped, and also when the
// process that made it dies (see ChildOptions). Every wait polls under a generous deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/process.hpp"

namespace tulvo::testsupport {

struct DesktopOptions {
    // Whose desktop it is; this process's user when none. Another user's programs get only
    // `environment` and the desktop's variables; this process's get its environment and those.
    std::optional<RunAs> user;
    std::vector<std::string> environment;
    // The folder of its files (the cookie, the bus's socket and configuration, the keyring),
    // made for the desktop's user; a temporary one, removed when the desktop goes, when empty.
    std::string dir;
    bool tray = true;
    bool sessionBus = true;
    bool keyring = true;  // needs the session bus
    // The bus starts the session's services (their standard folders) on demand, as a desktop's
    // does; those are the bus's children, not the desktop's.
    bool busActivation = false;
    // The tray's look: trayer's options after its place (the top right, as wide as its icons).
    std::vector<std::string> trayLook{"--height", "32", "--transparent", "false", "--tint", "0x2b2b2b"};
    std::string screen = "1280x800x24";
};

class VirtualDesktop {
  public:
    // The program the desktop asked for that is missing here, or nothing.
    static std::optional<std::string> unavailable(const DesktopOptions& options = {});

    // Starts everything; throws std::runtime_error saying what did not start (and ends what did).
    explicit VirtualDesktop(DesktopOptions options = {});
    ~VirtualDesktop();
    VirtualDesktop(const VirtualDesktop&) = delete;
    VirtualDesktop& operator=(const VirtualDesktop&) = delete;

    // ":<number>".
    const std::string& display() const { return display_; }
    // The cookie's file.
    std::string authority() const { return dir_ + "/Xauthority"; }
    const std::string& dir() const { return dir_; }
    std::string runtimeDir() const { return dir_ + "/runtime"; }
    // "unix:path=...", empty without a bus.
    const std::string& busAddress() const { return busAddress_; }
    // What the desktop's programs get: DISPLAY, XAUTHORITY, XDG_RUNTIME_DIR and, with a bus,
    // DBUS_SESSION_BUS_ADDRESS (NAME=value).
    std::vector<std::string> environment() const;

    // Runs a program on the display as this process (the cookie lets it in) and waits for it
    // (killed after `timeout`).
    CommandResult run(const std::vector<std::string>& argv,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

    // The desktop's programs ("Xvfb", "trayer", "dbus-daemon", "gnome-keyring-daemon") as started,
    // with their pids and what they wrote.
    struct Program {
        std::string name;
        pid_t pid;
        std::string output;
    };
    std::vector<Program> programs() const;

    // Ends the programs (the tray first, the server last) and removes a temporary folder.
    void stop();

  private:
    void startServer();
    void startBus();
    void startKeyring();
    void startTray();
    ChildOptions asDesktopUser(std::vector<std::string> extra = {}) const;
    void makeOwnDirectory(const std::string& path) const;

    DesktopOptions options_;
    std::string dir_;
    bool ownDir_ = false;
    std::string display_;
    std::string busAddress_;
    // In start order; ended in reverse.
    std::vector<std::pair<std::string, ChildProcess>> programs_;
};

}  // namespace tulvo::testsupport

// The whole system for one test, as a person's machine runs it: tulvo-netd with the real tunnel
// provider in a network namespace of its own, joined to a wireguard-go peer in another; a desktop
// user (nobody) with an X display (Xvfb) only they can use, a tray host (trayer), their session
// bus and their keyring; and the app, installed root-owned in a prefix of its own beside the
// control client, running as that user in tulvo-netd's namespace.
//
// The tests talk to the app as its user would: through its control socket (control_request, the
// control client library), its App Shortcuts on the session bus, and real X input (xdotool) aimed
// with the app's test probe (Tulvo/testprobe/TestProbe.hpp, a Qt plugin only these tests load). Everything is
// torn down when the object is dropped, also after a failure. Needs root, namespaces, wireguard-go, wg, Xvfb,
// trayer, xdotool, xauth, dbus-daemon and gnome-keyring-daemon (unavailable() says what is missing).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/desktop.hpp"
#include "tests/support/netd.hpp"
#include "tests/support/process.hpp"
#include "tests/support/wireguard_go.hpp"

namespace tulvo::e2e {

using testsupport::CommandResult;

struct Answer {
    int status = -1;          // control_request's exit status (0 answer, 1 failure answer, 2 none)
    nlohmann::json response;  // the answer, null when none came
    std::string output;       // everything control_request wrote
    // The answer's case ("ok", "tunnels", "diagnostics", "failure") and its text, if any.
    std::string kind() const;
    std::string message() const;
    // The tunnels of a "tunnels" answer (an empty array for any other).
    nlohmann::json tunnels() const;
};

class SystemUnderTest {
  public:
    // Why the system cannot run here, or nothing.
    static std::optional<std::string> unavailable();

    // Sets up everything and starts the app (unless `startApp` is false).
    explicit SystemUnderTest(bool startApp = true);
    ~SystemUnderTest();
    SystemUnderTest(const SystemUnderTest&) = delete;
    SystemUnderTest& operator=(const SystemUnderTest&) = delete;

    // ---- the pieces ----
    testsupport::NetdSession& netd() { return *netd_; }
    testsupport::VirtualDesktop& desktop() { return *desktop_; }
    testsupport::WireguardGoPeer& peer() { return *peer_; }
    const std::string& dir() const { return dir_; }
    uid_t userID() const { return uid_; }

    // ---- the tunnel of the run: wg-quick text for the peer, with a preshared key ----
    // `extra` lines go into the [Interface] section.
    std::string wgQuick(const std::string& extra = "") const;
    // The run's private and preshared keys, which nothing it wrote may hold.
    std::vector<std::string> secrets() const;
    // A ping from tulvo-netd's namespace to the peer's tunnel address.
    bool pings() const;
    // The tunnel devices (utun*) in tulvo-netd's namespace.
    std::vector<std::string> tunnelDevices() const;

    // ---- the app ----
    void startApp();
    // Ends the app with the signal and waits for it.
    void stopApp(int signal = SIGTERM);
    bool appRunning();
    // A control request as the user (control_request's arguments after its options); `input` is
    // written to a private file given as its standard input. `signedCheck`: accept only the
    // installed app (--signed), as a command-line client installed beside it does.
    Answer control(const std::vector<std::string>& arguments, const std::string& input = "",
                   bool signedCheck = true);
    // The same request sent as this process (root), another user than the app's.
    Answer controlAsRoot(const std::vector<std::string>& arguments);
    // The summary of the tunnel in a status answer, or null.
    nlohmann::json summary(const std::string& tunnel);
    // Waits until the summary satisfies `condition`; false at the deadline.
    bool waitForSummary(const std::string& tunnel,
                        const std::function<bool(const nlohmann::json&)>& condition,
                        std::chrono::seconds timeout = std::chrono::seconds(60));
    bool waitForState(const std::string& tunnel, const std::string& state,
                      std::chrono::seconds timeout = std::chrono::seconds(60));
    bool waitForHandshake(const std::string& tunnel, std::chrono::seconds timeout = std::chrono::seconds(60));

    // A method of the App Shortcuts on the user's session bus; its reply (or error) as
    // dbus-send prints it.
    CommandResult shortcut(const std::string& method, const std::vector<std::string>& arguments);

    // ---- the desktop ----
    // Whether the app's test probe answers (waits for it while the app runs).
    bool probeAnswers();
    // What the probe answers to `request` (null when it cannot be reached).
    nlohmann::json probe(const nlohmann::json& request);
    // The visible element with this accessible name (or containing it), or null.
    struct Query {
        Query(std::string name_, std::string window_ = "", bool contains_ = false)
            : name(std::move(name_)), window(std::move(window_)), contains(contains_) {}
        std::string name;
        std::string window;  // only in the windows with this title (any when empty)
        bool contains;       // a part of the name
    };
    nlohmann::json element(const Query& query);
    nlohmann::json waitForElement(const Query& query,
                                  std::chrono::seconds timeout = std::chrono::seconds(30));
    // xdotool on the user's display.
    CommandResult xdotool(const std::vector<std::string>& arguments) const;
    // A left click in the middle of an element the probe described, its window raised first.
    void click(const nlohmann::json& element) const;
    // A left click on the app's icon in the tray host.
    void clickTrayIcon() const;
    // A PNG of a rectangle of the screen (an element's), into `path`.
    bool screenshot(const std::string& path, const nlohmann::json& element) const;
    bool screenshot(const std::string& path) const;

    // ---- what the run wrote ----
    // Every output of every process so far (tulvo-netd and the provider, the app, the desktop's
    // programs, every control request's answer), the journal's lines of the run where a journal
    // runs, and the files under the run's folders, except the keyring's and the provider's
    // private stored copies; each with where it came from.
    std::vector<std::pair<std::string, std::string>> written();
    // Where any of the run's secrets (as base64 or hex) appears in what it wrote; empty when
    // nowhere. The secrets themselves are never part of the answer.
    std::vector<std::string> secretsFound();

  private:
    std::vector<std::string> asUser(const std::vector<std::string>& environment,
                                    const std::vector<std::string>& argv) const;
    std::vector<std::string> userEnvironment() const;
    void startDesktop();
    void tearDown();

    std::string dir_;
    std::string prefix_;
    std::string home_;
    std::string runtime_;
    uid_t uid_ = 65534;
    gid_t gid_ = 65534;
    std::string controlSocket_;
    std::string probeSocket_;
    std::unique_ptr<testsupport::NetdSession> netd_;
    testsupport::WgKeyPair clientKeys_, peerKeys_;
    std::string presharedKey_;
    std::unique_ptr<testsupport::WireguardGoPeer> peer_;
    std::unique_ptr<testsupport::VirtualDesktop> desktop_;
    std::unique_ptr<testsupport::ChildProcess> app_;
    std::string appOutputs_;
    std::vector<std::string> answers_;
    std::chrono::system_clock::time_point started_;
};

}  // namespace tulvo::e2e

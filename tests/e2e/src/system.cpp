/*
 * Builds a complete installation in a temporary folder for one test, drives the app in it, and
 * searches what the run left behind for its keys. The constructor works from the bottom up:
 * installed programs, the service's session, the WireGuard peer, the desktop, then the app.
 * tearDown() goes the other way and also serves a constructor that fails halfway. Waiting is done
 * by repeating fresh requests until one satisfies the caller. Output of ended apps and of requests
 * piles up in appOutputs_ and answers_, which written() gathers together with the files on disk.
 * stopApp() leaves the service and desktop up, so startApp() can follow it in the same test.
 */
#include "tests/e2e/system.hpp"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "TulvoKit/encoding/Base64.hpp"
#include "TulvoKit/encoding/Hex.hpp"
#include "tests/support/poll.hpp"
#include "tests/support/unix_socket.hpp"

namespace tulvo::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::pollUntil;

namespace {

// Runs argv with `inputPath` as its standard input and waits for it (killed after a minute).
CommandResult run(const std::vector<std::string>& argv, const std::string& inputPath = "/dev/null") {
    testsupport::ChildOptions options;
    options.inputPath = inputPath;
    return testsupport::runCommand(argv, options, 60s);
}

// Gives an empty string when the file cannot be opened, so a file that disappears while written()
// walks the folders does not end the walk.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& content, mode_t mode, uid_t uid = 0,
               gid_t gid = 0) {
    {
        // The block closes the stream, which flushes the content before the mode and owner are
        // changed.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out) throw std::runtime_error("cannot write " + path);
    }
    chmod(path.c_str(), mode);
    if (chown(path.c_str(), uid, gid) != 0) throw std::runtime_error("cannot chown " + path);
}

// Missing parents are created too, but mode and owner are set on the last directory only. A
// directory that exists already is accepted and gets them as well.
void makeDirectory(const std::string& path, mode_t mode, uid_t uid = 0, gid_t gid = 0) {
    fs::create_directories(path);
    chmod(path.c_str(), mode);
    if (chown(path.c_str(), uid, gid) != 0) throw std::runtime_error("cannot chown " + path);
}

}  // namespace

// An answer is an object with its case as the key: {"ok": {"message": "Connecting e2e"}} gives
// "ok" here and "Connecting e2e" from message(). The check for an empty object is needed because
// begin() would then be the end iterator, which has no key.
std::string Answer::kind() const {
    if (!response.is_object() || response.empty()) return {};
    return response.begin().key();
}

std::string Answer::message() const {
    if (!response.is_object() || response.empty()) return {};
    const auto& body = response.begin().value();
    if (!body.is_object()) return {};
    // The first of these keys that holds a string wins. In a "tunnels" answer "_0" is an array, so
    // it is passed over and the message is empty.
    for (const char* key : {"message", "report", "_0"}) {
        if (body.contains(key) && body[key].is_string()) return body[key];
    }
    return {};
}

nlohmann::json Answer::tunnels() const {
    // This check also guards the lookup below: operator[] on a const object requires the key to
    // exist.
    if (kind() != "tunnels") return nlohmann::json::array();
    return response["tunnels"].value("_0", nlohmann::json::array());
}

// Gives the first reason found, not a full list. The constructor asks again and throws with the
// same text, so the later steps can count on the programs and on the user nobody.
std::optional<std::string> SystemUnderTest::unavailable() {
    if (auto why = testsupport::NetdSession::unavailable()) return why;
    if (auto why = testsupport::VirtualDesktop::unavailable()) return why;
    const auto missing = testsupport::missingPrograms({"wireguard-go", "wg", "ping", "dbus-send", "setpriv"});
    if (!missing.empty()) return "needs " + missing.front();
    if (getpwnam("nobody") == nullptr) return "needs the user nobody";
    return std::nullopt;
}

SystemUnderTest::SystemUnderTest(bool startAppNow) {
    // Taken before anything is started, because written() asks the journal for lines from this
    // moment on.
    started_ = std::chrono::system_clock::now();
    if (auto why = unavailable()) throw std::runtime_error(*why);
    const passwd* nobody = getpwnam("nobody");
    uid_ = nobody->pw_uid;
    gid_ = nobody->pw_gid;

    char pattern[] = "/tmp/tulvo-e2e-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    // mkdtemp makes the folder for its owner alone. The app runs as nobody and has to pass through
    // it to reach its program, its home and the probe plugin.
    chmod(dir_.c_str(), 0755);
    try {
        // The installed app and the control client beside it, as a package lays them out.
        prefix_ = dir_ + "/prefix";
        makeDirectory(prefix_ + "/bin", 0755);
        makeDirectory(prefix_ + "/libexec/tulvo", 0755);
        testsupport::installProgram(TULVO_APP_PATH, prefix_ + "/bin/Tulvo");
        testsupport::installProgram(TULVO_CONTROL_REQUEST_PATH, prefix_ + "/libexec/tulvo/control_request");
        // The test probe, where only the app's environment in these tests points Qt at it.
        makeDirectory(prefix_ + "/lib/tulvo-test/generic", 0755);
        testsupport::installProgram(TULVO_TEST_PROBE_PATH,
                                    prefix_ + "/lib/tulvo-test/generic/libtulvoprobe.so");

        // The real provider, keeping its stored copies in the run's folder.
        makeDirectory(dir_ + "/provider-support", 0700);
        // The service is given a single path as its provider, so this script adds the provider's
        // own option. With exec the provider replaces the shell and keeps its process ID, so
        // signals sent to that process reach the provider.
        writeFile(dir_ + "/provider.sh",
                  "#!/bin/sh\nexec '" + std::string(TULVO_PROVIDER_PATH) + "' --application-support '" +
                      dir_ + "/provider-support'\n",
                  0755);

        testsupport::NetdOptions options;
        options.arguments = {"--provider", dir_ + "/provider.sh"};
        netd_ = std::make_unique<testsupport::NetdSession>(options);
        netd_->addPhysicalNetwork();

        clientKeys_ = testsupport::wgGenerateKeyPair();
        peerKeys_ = testsupport::wgGenerateKeyPair();
        presharedKey_ = testsupport::runChecked({"wg", "genpsk"});
        // wg genpsk ends its output with a newline. The key is later placed inside the wg-quick
        // text and searched for in the output, so it must be the bare base64.
        presharedKey_.erase(presharedKey_.find_last_not_of(" \n") + 1);
        peer_ = std::make_unique<testsupport::WireguardGoPeer>(netd_->peerNetns(), peerKeys_.privateKey,
                                                               51820, "10.99.0.1/24");
        // wg takes a preshared key as the name of a file, not as a value. The file is removed once
        // the peer has it; left in place, written() would read it and secretsFound() would report
        // it.
        writeFile(dir_ + "/peer-psk", presharedKey_ + "\n", 0600);
        peer_->setPeer(clientKeys_.publicKey,
                       {"allowed-ips", "10.99.0.2/32", "preshared-key", dir_ + "/peer-psk"});
        unlink((dir_ + "/peer-psk").c_str());

        startDesktop();
        if (startAppNow) startApp();
    } catch (...) {
        // A constructor that throws gets no destructor call, so whatever was started so far is
        // ended here.
        tearDown();
        throw;
    }
}

SystemUnderTest::~SystemUnderTest() {
    tearDown();
}

// Works on a half-built object, since each step allows for a part that was never created. The peer
// goes before netd_ because it runs in a namespace obtained from it, and the folder goes last,
// when its users have been ended.
void SystemUnderTest::tearDown() {
    if (app_) stopApp(SIGTERM);
    if (desktop_) desktop_->stop();
    peer_.reset();
    netd_.reset();
    if (!dir_.empty()) {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
        dir_.clear();
    }
}

std::vector<std::string> SystemUnderTest::asUser(const std::vector<std::string>& environment,
                                                 const std::vector<std::string>& argv) const {
    // The parent's death signal, which the change of user clears, set again.
    std::vector<std::string> out{"setpriv",
                                 "--pdeathsig=keep",
                                 "--reuid=" + std::to_string(uid_),
                                 "--regid=" + std::to_string(gid_),
                                 "--groups=" + std::to_string(gid_),
                                 "--",
                                 "env",
                                 "-i"};
    // The order matters: env reads NAME=value words up to the first other word and takes that as
    // the command. Because of -i the program sees these variables and none of root's.
    out.insert(out.end(), environment.begin(), environment.end());
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

// Usable only after startDesktop(), which sets home_ and runtime_ and creates the desktop that
// supplies the display, authority file and bus address.
std::vector<std::string> SystemUnderTest::userEnvironment() const {
    return {"HOME=" + home_,
            "USER=nobody",
            "LOGNAME=nobody",
            "PATH=/usr/local/bin:/usr/bin:/bin",
            "LANG=C.UTF-8",
            "XDG_RUNTIME_DIR=" + runtime_,
            "DISPLAY=" + desktop_->display(),
            "XAUTHORITY=" + desktop_->authority(),
            "DBUS_SESSION_BUS_ADDRESS=" + desktop_->busAddress()};
}

void SystemUnderTest::startDesktop() {
    // The user's display, tray host, session bus and unlocked keyring, as theirs only.
    const std::string user = dir_ + "/user";
    testsupport::DesktopOptions options;
    options.user = testsupport::RunAs{uid_, gid_};
    options.dir = user;
    home_ = user + "/home";
    // No display or bus address here: the desktop provides those itself, and userEnvironment()
    // adds them for programs started later.
    options.environment = {"HOME=" + home_, "USER=nobody", "LOGNAME=nobody",
                           "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8"};
    desktop_ = std::make_unique<testsupport::VirtualDesktop>(options);
    runtime_ = desktop_->runtimeDir();
    makeDirectory(home_, 0700, uid_, gid_);
    // This path is not passed to the app, which is only told its HOME, so it has to match the
    // place where the app puts its socket. The probe's path, in contrast, is handed over by
    // startApp().
    controlSocket_ = home_ + "/.local/share/org.tulvo.Tulvo/control/control.sock";
    probeSocket_ = runtime_ + "/probe.sock";
}

// `extra` needs no newline at its end: "MTU = 1380" is followed by the newline before [Peer]. The
// keepalive makes the client send without other traffic, so a handshake can complete before a test
// pings.
std::string SystemUnderTest::wgQuick(const std::string& extra) const {
    return "[Interface]\nPrivateKey = " + clientKeys_.privateKey + "\nAddress = 10.99.0.2/32\n" + extra +
           "\n[Peer]\nPublicKey = " + peerKeys_.publicKey + "\nPresharedKey = " + presharedKey_ +
           "\nAllowedIPs = 10.99.0.0/24\nEndpoint = 10.77.0.1:51820\nPersistentKeepalive = 5\n";
}

// The peer's private key is not listed, as the text given to the app holds only its public half.
std::vector<std::string> SystemUnderTest::secrets() const {
    return {clientKeys_.privateKey, presharedKey_};
}

// Sends one packet and waits a second at most, so a single false can be a lost packet or a tunnel
// still coming up. Poll it when the tunnel has just changed.
bool SystemUnderTest::pings() const {
    return netd_->netns().run({"ping", "-c", "1", "-W", "1", "10.99.0.1"}).ok();
}

std::vector<std::string> SystemUnderTest::tunnelDevices() const {
    std::vector<std::string> devices;
    std::istringstream lines(netd_->ip({"-o", "link", "show"}));
    for (std::string line; std::getline(lines, line);) {
        // Each line of ip -o describes one device. In "5: utun3: <...>" the match starts at 1 and
        // the next colon after the name is at 8, so the 5 characters from 3 on give "utun3".
        const auto start = line.find(": utun");
        if (start == std::string::npos) continue;
        const auto end = line.find(':', start + 2);
        devices.push_back(line.substr(start + 2, end - start - 2));
    }
    return devices;
}

void SystemUnderTest::startApp() {
    if (app_) throw std::logic_error("the app runs already");
    std::vector<std::string> environment = userEnvironment();
    environment.push_back("TULVO_NETD_SOCKET=" + netd_->socketPath());
    // Qt looks for plugins in a subfolder named after their type, so this is the parent of the
    // "generic" folder where the constructor put the probe. In the next variable, the part after
    // the colon is passed to the plugin, here its socket path.
    environment.push_back("QT_PLUGIN_PATH=" + prefix_ + "/lib/tulvo-test");
    environment.push_back("QT_QPA_GENERIC_PLUGINS=tulvoprobe:" + probeSocket_);
    environment.push_back("QT_QPA_PLATFORM=xcb");
    // Entering the namespace needs root, so its prefix comes before the setpriv that gives root
    // up.
    std::vector<std::string> argv = netd_->netns().execPrefix();
    const auto user = asUser(environment, {prefix_ + "/bin/Tulvo"});
    argv.insert(argv.end(), user.begin(), user.end());
    app_ = std::make_unique<ChildProcess>(argv);
    // The poll also ends when the process is gone, so a crash at start is reported at once instead
    // of after a minute. That is why a true result is not enough and running() is asked again
    // below.
    const bool up = pollUntil(
        60s, [&] { return control({"list"}).status == 0 || !app_->running(); }, 100ms);
    if (!up || !app_->running()) {
        const std::string output = app_->output();
        appOutputs_ += output;
        app_.reset();
        throw std::runtime_error("the app did not start: " + output);
    }
}

void SystemUnderTest::stopApp(int signal) {
    if (!app_) return;
    // Only other signals are sent here; SIGTERM is left to stop(), which is called in either case.
    if (signal != SIGTERM && app_->running()) kill(app_->pid(), signal);
    app_->stop(5s);
    // Read after the end, so the app's last lines are included, and before reset() discards them.
    // Clearing app_ is what lets startApp() run again, even for an app that ended by itself.
    appOutputs_ += app_->output();
    app_.reset();
}

bool SystemUnderTest::appRunning() {
    return app_ && app_->running();
}

Answer SystemUnderTest::control(const std::vector<std::string>& arguments, const std::string& input,
                                bool signedCheck) {
    std::string inputPath = "/dev/null";
    if (!input.empty()) {
        // The name is fixed, so requests with input must not overlap. The file belongs to the
        // user, who has to read it, and is removed right after the request because it can hold the
        // tunnel's keys, which written() would otherwise find.
        inputPath = dir_ + "/user/request-input";
        writeFile(inputPath, input, 0600, uid_, gid_);
    }
    std::vector<std::string> argv{prefix_ + "/libexec/tulvo/control_request", "--socket", controlSocket_};
    if (signedCheck) argv.push_back("--signed");
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const CommandResult result = run(asUser(userEnvironment(), argv), inputPath);
    if (!input.empty()) unlink(inputPath.c_str());
    Answer answer;
    answer.status = result.exitCode;
    answer.output = result.output;
    // Kept raw, before parsing, so that output which is no valid answer is searched for keys too.
    answers_.push_back(result.output);
    const auto line = result.output.substr(0, result.output.find('\n'));
    // Only the first line is the answer. Parsing without exceptions marks bad text as discarded;
    // that, and valid JSON that is no object, becomes null, so Answer's methods return empty
    // values.
    answer.response = nlohmann::json::parse(line, nullptr, false);
    if (answer.response.is_discarded() || !answer.response.is_object()) answer.response = nullptr;
    return answer;
}

// Started directly, without asUser(), so it keeps this process's user and environment. It uses the
// built client rather than the installed copy.
Answer SystemUnderTest::controlAsRoot(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{TULVO_CONTROL_REQUEST_PATH, "--socket", controlSocket_, "--any-server"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const CommandResult result = run(argv);
    Answer answer;
    answer.status = result.exitCode;
    answer.output = result.output;
    answers_.push_back(result.output);
    answer.response =
        nlohmann::json::parse(result.output.substr(0, result.output.find('\n')), nullptr, false);
    if (answer.response.is_discarded() || !answer.response.is_object()) answer.response = nullptr;
    return answer;
}

nlohmann::json SystemUnderTest::summary(const std::string& tunnel) {
    const Answer answer = control({"status", tunnel});
    for (const auto& t : answer.tunnels()) {
        // `tunnel` must be the exact name, not an ID. After a rename from "e2e" to "e2e-edited"
        // the old name gives null.
        if (t.value("name", "") == tunnel) return t;
    }
    return nullptr;
}

bool SystemUnderTest::waitForSummary(const std::string& tunnel,
                                     const std::function<bool(const nlohmann::json&)>& condition,
                                     std::chrono::seconds timeout) {
    return pollUntil(
        timeout,
        [&] {
            // Each round runs a new control request and adds its output to answers_. The condition
            // is not called while the tunnel has no summary, so it need not handle null.
            const auto s = summary(tunnel);
            return !s.is_null() && condition(s);
        },
        200ms);
}

bool SystemUnderTest::waitForState(const std::string& tunnel, const std::string& state,
                                   std::chrono::seconds timeout) {
    return waitForSummary(
        tunnel, [&](const nlohmann::json& s) { return s.value("state", "") == state; }, timeout);
}

bool SystemUnderTest::waitForHandshake(const std::string& tunnel, std::chrono::seconds timeout) {
    return waitForSummary(
        tunnel,
        [](const nlohmann::json& s) {
            // Both are required, and a missing hasCompletedHandshake counts as false, so
            // "connected" alone keeps the wait going.
            return s.value("state", "") == "connected" && s.value("hasCompletedHandshake", false);
        },
        timeout);
}

CommandResult SystemUnderTest::shortcut(const std::string& method,
                                        const std::vector<std::string>& arguments) {
    // Arguments use dbus-send's type:value form, such as "string:" and a tunnel's ID. The reply
    // timeout is 30000 ms, half the minute after which run() kills the command, so a service that
    // stays silent shows up as dbus-send's own error.
    std::vector<std::string> argv{"dbus-send",
                                  "--bus=" + desktop_->busAddress(),
                                  "--print-reply",
                                  "--reply-timeout=30000",
                                  "--dest=org.tulvo.Tulvo",
                                  "/org/tulvo/Tulvo/Shortcuts",
                                  "org.tulvo.Tulvo.Shortcuts." + method};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    CommandResult result = run(argv);
    answers_.push_back(result.output);
    return result;
}

bool SystemUnderTest::probeAnswers() {
    // The poll gives up early when the app ends, and is then true as well; the second appRunning()
    // tells that apart from an answer.
    return pollUntil(30s, [&] { return testsupport::unixSocketAnswers(probeSocket_) || !appRunning(); }) &&
           appRunning();
}

nlohmann::json SystemUnderTest::probe(const nlohmann::json& request) {
    // One request is one line: dump() without indentation escapes newlines inside strings, so the
    // one added here is the only one.
    const std::string reply = testsupport::exchangeLine(probeSocket_, request.dump() + "\n");
    auto parsed = nlohmann::json::parse(reply, nullptr, false);
    return parsed.is_discarded() ? nlohmann::json(nullptr) : parsed;
}

nlohmann::json SystemUnderTest::element(const Query& query) {
    // Query{"Throughput graph", "", true} becomes {"op": "find", "nameContains": "Throughput
    // graph"}; with contains false the key is "name", and a window title adds "window".
    nlohmann::json request{{"op", "find"}, {query.contains ? "nameContains" : "name", query.name}};
    if (!query.window.empty()) request["window"] = query.window;
    const auto found = probe(request);
    // An element that exists but is hidden counts as absent, so null can mean either closed or not
    // shown.
    if (!found.is_object() || !found.value("found", false) || !found.value("visible", false)) return nullptr;
    return found;
}

nlohmann::json SystemUnderTest::waitForElement(const Query& query, std::chrono::seconds timeout) {
    nlohmann::json found;
    // The poll's result is not needed: `found` holds the last attempt, which is null if the time
    // ran out. The position in it is that of the moment it was found.
    pollUntil(
        timeout,
        [&] {
            found = element(query);
            return !found.is_null();
        },
        100ms);
    return found;
}

CommandResult SystemUnderTest::xdotool(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return desktop_->run(argv);
}

void SystemUnderTest::click(const nlohmann::json& element) const {
    // A window manager brings a window to the front when it is clicked; this display has none.
    if (const std::string window = element.value("window", ""); !window.empty())
        xdotool({"windowraise", window});
    // Coordinates are absolute on the screen: x 100 and width 40 give 120. Halves round down, and
    // a missing field counts as 0.
    const int x = element.value("x", 0) + element.value("width", 0) / 2;
    const int y = element.value("y", 0) + element.value("height", 0) / 2;
    // --sync waits until the pointer has moved, so the click does not land at its old place.
    xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"});
}

void SystemUnderTest::clickTrayIcon() const {
    const CommandResult found = xdotool({"search", "--onlyvisible", "--class", "trayer"});
    // The search prints one window per line and the first is used. The point 16,16 counts from
    // that window's corner, where the icon is expected; nothing tells whether it was hit, so
    // callers look for the panel and click again.
    const std::string window = found.output.substr(0, found.output.find('\n'));
    xdotool({"mousemove", "--window", window, "--sync", "16", "16", "click", "1"});
}

bool SystemUnderTest::screenshot(const std::string& path, const nlohmann::json& element) const {
    return desktop_
        ->run({TULVO_SCREENSHOT_PATH, path, "--rect", std::to_string(element.value("x", 0)),
               std::to_string(element.value("y", 0)), std::to_string(element.value("width", 0)),
               std::to_string(element.value("height", 0))})
        .ok();
}

bool SystemUnderTest::screenshot(const std::string& path) const {
    return desktop_->run({TULVO_SCREENSHOT_PATH, path}).ok();
}

std::vector<std::pair<std::string, std::string>> SystemUnderTest::written() {
    std::vector<std::pair<std::string, std::string>> out;
    out.emplace_back("tulvo-netd and the provider", netd_->output());
    // appOutputs_ covers the runs that have ended and app_ the present one, so restarts lose
    // nothing.
    out.emplace_back("the app", appOutputs_ + (app_ ? app_->output() : std::string()));
    for (const auto& program : desktop_->programs()) out.emplace_back(program.name, program.output);
    for (std::size_t i = 0; i < answers_.size(); ++i)
        out.emplace_back("control or shortcut answer " + std::to_string(i + 1), answers_[i]);
    if (access("/run/systemd/journal/socket", F_OK) == 0) {
        // Cut to whole seconds, which can only move the start earlier: 12.9 becomes 12. The query
        // names no unit, so lines of other programs on the machine come along.
        const auto since =
            std::chrono::duration_cast<std::chrono::seconds>(started_.time_since_epoch()).count();
        out.emplace_back(
            "the journal",
            run({"journalctl", "--no-pager", "-q", "-o", "cat", "--since=@" + std::to_string(since)}).output);
    }
    const std::string keyring = dir_ + "/user/keyring";
    const std::string storedCopies = dir_ + "/provider-support";
    for (const std::string& root : {dir_, netd_->dir()}) {
        // The processes may still create and remove files during the walk, so errors are taken as
        // codes instead of exceptions. One from listing ends the walk of that root.
        std::error_code error;
        for (auto it =
                 fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, error);
             it != fs::recursive_directory_iterator(); it.increment(error)) {
            if (error) break;
            const std::string path = it->path().string();
            if (path.rfind(keyring, 0) == 0 || path.rfind(prefix_, 0) == 0) {
                // Without this the walk would still enter the folder; continue alone passes over
                // just its own entry.
                it.disable_recursion_pending();
                continue;
            }
            // The provider keeps each tunnel's text (keys and all) in a file only root may read.
            if (path.rfind(storedCopies, 0) == 0 && it->path().extension() == ".conf") {
                struct stat st {};
                // The file is left out only while it really is private: mode 0600 is skipped, but
                // 0640 has 0040 left after the mask, so its text is searched and its keys are
                // reported.
                if (lstat(path.c_str(), &st) == 0 && st.st_uid == 0 && (st.st_mode & 0077) == 0) continue;
            }
            // Sockets and pipes are passed over; opening a pipe that has no writer would block.
            if (it->is_regular_file(error)) out.emplace_back(path, readFile(path));
        }
    }
    return out;
}

std::vector<std::string> SystemUnderTest::secretsFound() {
    std::vector<std::string> forms;
    for (const std::string& secret : secrets()) {
        forms.push_back(secret);
        const auto bytes = base64Decode(secret).value_or(std::vector<std::uint8_t>());
        // wireguard-go's configuration protocol writes keys in hex, so base64 alone would miss
        // them there. As an example, "q80=" is the bytes ab cd and is searched for as "abcd" and
        // "ABCD" too.
        forms.push_back(hexEncode(bytes));
        forms.push_back(hexEncode(bytes, HexCase::upper));
    }
    std::vector<std::string> found;
    for (const auto& [where, text] : written()) {
        for (const std::string& form : forms) {
            if (text.find(form) != std::string::npos) {
                found.push_back(where);
                // One match is enough, so each source is named once even when several forms occur
                // in it.
                break;
            }
        }
    }
    return found;
}

}  // namespace tulvo::e2e

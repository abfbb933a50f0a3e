/*
 * Starts a private X display as child processes, and on request a session bus, a keyring and a
 * tray. The order is fixed: the server gives the display number and the bus its address, and
 * environment() hands both to whatever starts later. Each program is added to programs_ once it is
 * known to work, and stop() ends them in reverse order. Sockets, cookies and configuration live in
 * one directory, which is removed at the end only if it was made here.
 */
#include "tests/support/desktop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "TulvoKit/encoding/Hex.hpp"
#include "tests/support/poll.hpp"
#include "tests/support/session_bus.hpp"
#include "tests/support/unix_socket.hpp"

namespace tulvo::testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The first line that arrives on `fd` before its end or the deadline (without its line end).
std::string readLine(int fd, Clock::time_point deadline) {
    std::string text;
    while (text.find('\n') == std::string::npos && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Waits at least 1 ms: the remaining time is cut to whole milliseconds, and a negative
        // timeout would make poll wait for ever.
        const int ready = poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char buffer[256];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    const auto end = text.find('\n');
    // A line cut off by the end of input or the deadline counts as none, so a caller never gets
    // half a number. Anything read after the line end is dropped.
    return end == std::string::npos ? std::string() : text.substr(0, end);
}

std::string randomHex(std::size_t bytes) {
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::vector<std::uint8_t> raw(bytes);
    if (!random.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size())))
        throw std::runtime_error("cannot read /dev/urandom");
    return hexEncode(raw);
}

// A short write is treated as a failure, so no caller goes on with half a file.
void writePrivateFile(const std::string& path, const std::string& content) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        if (fd >= 0) close(fd);
        throw std::runtime_error("cannot write " + path);
    }
    close(fd);
}

}  // namespace

// The keyring needs the bus daemon even when no session bus was asked for. Only the first missing
// program is named.
std::optional<std::string> VirtualDesktop::unavailable(const DesktopOptions& options) {
    std::vector<std::string> needed{"Xvfb", "xauth", "xdotool"};
    if (options.tray) needed.push_back("trayer");
    if (options.sessionBus || options.keyring) needed.push_back("dbus-daemon");
    if (options.keyring) needed.push_back("gnome-keyring-daemon");
    if (const auto missing = missingPrograms(needed); !missing.empty()) return "needs " + missing.front();
    return std::nullopt;
}

VirtualDesktop::VirtualDesktop(DesktopOptions options) : options_(std::move(options)) {
    if (auto why = unavailable(options_)) throw std::runtime_error(*why);
    // The keyring is reached over the session bus, so asking for it turns the bus on before the
    // start-up steps below look at the option.
    if (options_.keyring) options_.sessionBus = true;
    dir_ = options_.dir;
    if (dir_.empty()) {
        char pattern[] = "/tmp/tulvo-desktop-XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        // Marks the directory for removal in stop(); one that the caller named is left in place.
        ownDir_ = true;
    }
    try {
        makeOwnDirectory(dir_);
        makeOwnDirectory(runtimeDir());
        startServer();
        if (options_.sessionBus) startBus();
        if (options_.keyring) startKeyring();
        if (options_.tray) startTray();
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the programs
        // already started have to be ended here.
        stop();
        throw;
    }
}

VirtualDesktop::~VirtualDesktop() {
    stop();
}

// Sets mode and owner on directories that exist already, too. The desktop's user, when there is
// one, must own them to create sockets and files inside.
void VirtualDesktop::makeOwnDirectory(const std::string& path) const {
    fs::create_directories(path);
    if (chmod(path.c_str(), 0700) != 0) throw std::runtime_error("cannot chmod " + path);
    if (options_.user && chown(path.c_str(), options_.user->uid, options_.user->gid) != 0)
        throw std::runtime_error("cannot chown " + path + ": " + std::strerror(errno));
}

std::vector<std::string> VirtualDesktop::environment() const {
    std::vector<std::string> out{"DISPLAY=" + display_, "XAUTHORITY=" + authority(),
                                 "XDG_RUNTIME_DIR=" + runtimeDir()};
    // Left out until the bus has started, so the X server runs without the variable while the
    // keyring and the tray get it.
    if (!busAddress_.empty()) out.push_back("DBUS_SESSION_BUS_ADDRESS=" + busAddress_);
    return out;
}

// For another user the child gets only the environment listed here, beginning with the caller's
// own entries. The display's variables come next and `extra` last.
ChildOptions VirtualDesktop::asDesktopUser(std::vector<std::string> extra) const {
    ChildOptions child;
    if (options_.user) {
        child.user = options_.user;
        child.ownEnvironmentOnly = true;
        child.environment = options_.environment;
    }
    const auto desktop = environment();
    child.environment.insert(child.environment.end(), desktop.begin(), desktop.end());
    child.environment.insert(child.environment.end(), extra.begin(), extra.end());
    return child;
}

// Unlike the desktop's programs, the command is not given the desktop's user; it reaches the
// display through the cookie file.
CommandResult VirtualDesktop::run(const std::vector<std::string>& argv,
                                  std::chrono::milliseconds timeout) const {
    ChildOptions child;
    child.environment = {"DISPLAY=" + display_, "XAUTHORITY=" + authority()};
    return runCommand(argv, child, timeout);
}

void VirtualDesktop::startServer() {
    // The server takes every cookie of its file; the display's own entry is added once its
    // number is known.
    const std::string cookie = randomHex(16);
    const std::string auth = authority();
    const auto addCookie = [&](const std::string& display) {
        runChecked({"xauth", "-q", "-f", auth, "add", display, "MIT-MAGIC-COOKIE-1", cookie});
        // Owner and mode are set after every xauth run, because xauth writes the file anew and the
        // server may run as another user who has to read it.
        if (options_.user && chown(auth.c_str(), options_.user->uid, options_.user->gid) != 0)
            throw std::runtime_error("cannot chown " + auth);
        chmod(auth.c_str(), 0600);
    };
    addCookie("localhost/unix:999");
    // Xvfb takes the first display number without a lock file; an X server elsewhere on this
    // machine that keeps none can answer on that number too, and lets anyone in. The display is
    // ours when it refuses a client without the cookie and takes one with it; otherwise the next
    // server starts while this one still holds its number.
    ChildProcess taken;
    for (int attempt = 1;; ++attempt) {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        ChildOptions child = asDesktopUser();
        // Both pipe ends are close-on-exec, so the write end is kept open for the server, which
        // writes its display number there.
        child.keep = {ready[1]};
        // Without -noreset the server resets whenever its last client goes (as the check below
        // does) and refuses whoever connects meanwhile.
        ChildProcess server({"Xvfb", "-displayfd", std::to_string(ready[1]), "-auth", auth, "-noreset",
                             "-nolisten", "tcp", "-screen", "0", options_.screen},
                            child);
        // This process must give up its copy of the write end: otherwise a server that dies early
        // would not end the input, and readLine would wait out its 30 seconds.
        close(ready[1]);
        const std::string number = readLine(ready[0], Clock::now() + 30s);
        close(ready[0]);
        if (number.empty()) throw std::runtime_error("Xvfb did not start: " + server.output());
        display_ = ":" + number;
        // Clients look a cookie up by display, so the entry under the real number has to exist
        // before run() can connect.
        addCookie(display_);
        ChildOptions stranger;
        stranger.environment = {"DISPLAY=" + display_, "XAUTHORITY=/dev/null"};
        const bool refusesStrangers = !runCommand({"xdotool", "getdisplaygeometry"}, stranger, 30s).ok();
        // Both checks are needed: a refusal alone could come from a server that does not know our
        // cookie, and an accepted cookie alone from one that lets everybody in.
        if (refusesStrangers && run({"xdotool", "getdisplaygeometry"}, 30s).ok()) {
            programs_.emplace_back("Xvfb", std::move(server));
            break;
        }
        // The fifth server that fails the checks ends the search.
        if (attempt == 5) throw std::runtime_error("no display of its own: another X server answers for it");
        taken.stop(3s);
        taken = std::move(server);
    }
    taken.stop(3s);
}

void VirtualDesktop::startBus() {
    const std::string socket = runtimeDir() + "/bus";
    const std::string config = dir_ + "/bus.conf";
    writePrivateFile(
        config, sessionBusConfig("unix:path=" + socket, options_.user.has_value(), options_.busActivation));
    // The file was written for its owner alone, but the bus may run as another user, who has to
    // read it.
    chmod(config.c_str(), 0644);
    ChildProcess bus = testsupport::startBus(config, socket, asDesktopUser());
    // Set only once the bus has started, so environment() never offers an address before then.
    busAddress_ = "unix:path=" + socket;
    programs_.emplace_back("dbus-daemon", std::move(bus));
}

void VirtualDesktop::startKeyring() {
    // A throwaway password (no line end: the keyring takes its whole input), read from a file only
    // this process may read, opened before the keyring's user takes over.
    const std::string password = dir_ + "/keyring-password";
    writePrivateFile(password, randomHex(16));
    makeOwnDirectory(dir_ + "/keyring");
    ChildOptions child = asDesktopUser({"XDG_DATA_HOME=" + dir_ + "/keyring"});
    child.inputPath = password;
    ChildProcess keyring({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, child);
    // The wait also ends when the daemon exits, which avoids sitting out the 30 seconds; that is
    // why running() is asked again below.
    const bool up =
        pollUntil(30s, [&] { return secretServiceAnswers(busAddress_, true) || !keyring.running(); });
    // Removed before the outcome is checked, so a daemon that failed to start leaves no password
    // behind either.
    unlink(password.c_str());
    if (!up || !keyring.running()) throw std::runtime_error("the keyring did not start: " + keyring.output());
    programs_.emplace_back("gnome-keyring-daemon", std::move(keyring));
}

void VirtualDesktop::startTray() {
    std::vector<std::string> argv{"trayer",      "--edge",  "top",           "--align", "right",
                                  "--widthtype", "request", "--SetDockType", "true"};
    argv.insert(argv.end(), options_.trayLook.begin(), options_.trayLook.end());
    ChildProcess tray(argv, asDesktopUser());
    // The tray counts as up once a window of its class can be found on the display. As with the
    // keyring, an early exit ends the wait and is told apart afterwards.
    if (!pollUntil(30s,
                   [&] {
                       return run({"xdotool", "search", "--class", "trayer"}, 30s).ok() || !tray.running();
                   }) ||
        !tray.running())
        throw std::runtime_error("trayer did not start: " + tray.output());
    programs_.emplace_back("trayer", std::move(tray));
}

// A snapshot: the output is what each program has written up to this call.
std::vector<VirtualDesktop::Program> VirtualDesktop::programs() const {
    std::vector<Program> out;
    for (const auto& [name, process] : programs_) out.push_back({name, process.pid(), process.output()});
    return out;
}

void VirtualDesktop::stop() {
    // Last started, first stopped, so the tray and the keyring go before the bus and the X server
    // they depend on.
    for (auto it = programs_.rbegin(); it != programs_.rend(); ++it) it->second.stop(3s);
    if (ownDir_ && !dir_.empty()) {
        // Errors of the removal are dropped, because this also runs from the destructor, which
        // must not throw.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
        ownDir_ = false;
    }
}

}  // namespace tulvo::testsupport

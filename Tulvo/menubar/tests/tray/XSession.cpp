#include "XSession.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tulvo::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// argv as the exec calls want it; the strings stay with the caller.
std::vector<char*> argvOf(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Starts `args` with its standard input on /dev/null and its standard output on `out` (or
// /dev/null); `keep` stays open in the child. Between fork and exec only async-signal-safe calls.
pid_t spawn(const std::vector<std::string>& args, int out, int keep) {
    std::vector<char*> argv = argvOf(args);
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // The display and the tray end with the test even when it crashes, and hold none of its
    // output streams open (ctest waits for those to close).
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(out >= 0 ? out : null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    if (keep >= 0) {
        const int flags = ::fcntl(keep, F_GETFD);
        ::fcntl(keep, F_SETFD, flags & ~FD_CLOEXEC);
    }
    ::execvp(argv[0], argv.data());
    ::_exit(127);
}

// Reads what arrives on `fd` until its end or the deadline.
std::string readAll(int fd, Clock::time_point deadline, bool stopAtNewline) {
    std::string text;
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (stopAtNewline && text.find('\n') != std::string::npos) break;
    }
    return text;
}

// Waits for a child to end within the deadline; its exit status, or -1 when it still runs.
int reap(pid_t pid, Clock::time_point deadline) {
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done < 0 && errno != EINTR) return 0;
        if (Clock::now() >= deadline) return -1;
        // Polls the child's state; a signal from it cuts the pause short.
        ::poll(nullptr, 0, 10);
    }
}

}  // namespace

void endChild(pid_t& pid, std::chrono::milliseconds deadline) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (reap(pid, Clock::now() + deadline) == -1) {
        ::kill(pid, SIGKILL);
        reap(pid, Clock::now() + deadline);
    }
    pid = -1;
}

XSession::~XSession() {
    stop();
}

bool XSession::start(bool withTray, std::string& error) {
    // The server writes its display number to this pipe once it takes connections.
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    server_ = spawn({"Xvfb", "-displayfd", std::to_string(ready[1]), "-screen", "0", "1280x800x24",
                     "-nolisten", "tcp", "-noreset"},
                    -1, ready[1]);
    ::close(ready[1]);
    const std::string number = readAll(ready[0], Clock::now() + 30s, true);
    ::close(ready[0]);
    const auto end = number.find('\n');
    if (server_ < 0 || end == std::string::npos || end == 0) {
        error = "Xvfb did not report a display";
        stop();
        return false;
    }
    display_ = ":" + number.substr(0, end);
    ::setenv("DISPLAY", display_.c_str(), 1);

    if (!withTray) return true;
    tray_ = spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24",
                   "--SetDockType", "true", "--SetPartialStrut", "true", "--transparent", "false"},
                  -1, -1);
    if (tray_ < 0) {
        error = "trayer did not start";
        stop();
        return false;
    }
    return true;
}

void XSession::stop() {
    endChild(tray_);
    endChild(server_);
}

std::string XSession::run(const std::vector<std::string>& argv, bool& ok) const {
    ok = false;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    pid_t pid = spawn(argv, out[1], -1);
    ::close(out[1]);
    const Clock::time_point deadline = Clock::now() + 30s;
    std::string text = readAll(out[0], deadline, false);
    ::close(out[0]);
    if (pid < 0) return text;
    const int status = reap(pid, deadline);
    if (status == -1) {
        endChild(pid);
        return text;
    }
    ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return text;
}

}  // namespace tulvo::testing

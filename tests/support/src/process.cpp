/*
 * Starts child processes for tests, gathers their output and reads process details from /proc.
 * Each start goes through forkWith, which prepares the child's process group, signals, descriptors
 * and user; spawnWith then runs a program in it, and runInChild a function. One-shot commands
 * write to a pipe that collect() reads to its end before it reaps the child. ChildProcess holds a
 * longer-lived child, which writes to a log file or talks through two pipes. Its reaped_ flag
 * makes sure that the child is waited for once and that its pid is not signalled afterwards, when
 * the system may have given it to another process.
 */
#include "tests/support/process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tulvo::testsupport {

namespace {

// Where a child's standard streams come from: -1 for input is `inputPath`, for errors `errorPath`,
// else the output.
struct Streams {
    // Descriptors passed in here stay the caller's to close; forkWith closes only those it opened
    // itself.
    int input = -1;
    int output = -1;
    int errors = -1;
};

// Forks a child set up as `options` says and runs `inChild` in it, which must not return; gives the
// child's pid or -1. Until `inChild` only async-signal-safe calls.
pid_t forkWith(const ChildOptions& options, Streams streams, const std::function<void()>& inChild) {
    // Built and sorted before the fork, because the child may not allocate memory there. The order
    // matters to the loop that closes the gaps. The standard streams are left out, as dup2 sets
    // them.
    std::vector<int> keep;
    for (int fd : options.keep)
        if (fd > STDERR_FILENO) keep.push_back(fd);
    std::sort(keep.begin(), keep.end());
    const pid_t parent = getpid();
    int input = -1;
    if (streams.input < 0) {
        input = open(options.inputPath.c_str(), O_RDONLY | O_CLOEXEC);
        // Input that cannot be opened is no failure: the child gets /dev/null. An error file that
        // cannot be opened is one, and gives -1 below.
        if (input < 0) input = open("/dev/null", O_RDONLY | O_CLOEXEC);
        streams.input = input;
    }
    const int errors = streams.errors >= 0 || options.errorPath.empty()
                           ? -1
                           : open(options.errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto closeOwn = [&] {
        if (input >= 0) close(input);
        if (errors >= 0) close(errors);
    };
    if (errors < 0 && streams.errors < 0 && !options.errorPath.empty()) {
        closeOwn();
        return -1;
    }
    if (streams.errors < 0) streams.errors = errors >= 0 ? errors : streams.output;
    pid_t pid = fork();
    if (pid == 0) {
        // A process group of its own lets collect() kill the command together with the children it
        // started.
        setpgid(0, 0);
        // A signal this process blocks or ignores (a program that waits for SIGTERM with sigwait)
        // reaches the child, its parent's death signal among them.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) sigaction(signal, &byDefault, nullptr);
        // The copies made by dup2 do not carry close-on-exec, so they survive the exec while the
        // originals are closed.
        dup2(streams.input, STDIN_FILENO);
        dup2(streams.output, STDOUT_FILENO);
        dup2(streams.errors, STDERR_FILENO);
        // Nothing of this process stays open in the child: no lock, no pipe whose end a waiting
        // reader (ctest, flock) would otherwise wait for.
        unsigned next = STDERR_FILENO + 1;
        // Closes the gaps between the kept descriptors. With 5 and 9 kept, it closes 3 to 4 and 6
        // to 8, and the call after the loop closes everything from 10 up. Kept descriptors lose
        // close-on-exec so that the program inherits them.
        for (int fd : keep) {
            if (static_cast<unsigned>(fd) > next) close_range(next, static_cast<unsigned>(fd) - 1, 0);
            fcntl(fd, F_SETFD, 0);
            next = static_cast<unsigned>(fd) + 1;
        }
        close_range(next, ~0U, 0);
        if (options.user) {
            const gid_t gid = options.user->gid;
            // The groups go before the user id, because a process that has given up root may no
            // longer change them. _exit is used throughout so that the parent's exit handlers do
            // not run in the child. The code tells the step that failed: 126 the user, 125 a
            // vanished parent, 127 the directory or the program.
            if (setgroups(1, &gid) != 0 || setresgid(gid, gid, gid) != 0 ||
                setresuid(options.user->uid, options.user->uid, options.user->uid) != 0)
                _exit(126);
        }
        // After the change of user, which clears it; a parent gone before it was set is seen here.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(125);
        if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) _exit(127);
        inChild();
        // Reached only if inChild came back, which in spawnWith means that execvpe failed.
        _exit(127);
    }
    closeOwn();
    return pid;
}

// fork + exec as `options` says; gives the child's pid or -1.
pid_t spawnWith(const std::vector<std::string>& argv, const ChildOptions& options, Streams streams) {
    // The pointers lead into argv and envStore, which live until forkWith has returned. All of it
    // is built before the fork, for the same reason as the list of kept descriptors.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envStore =
        options.ownEnvironmentOnly ? options.environment : environmentWith(options.environment);
    std::vector<char*> env;
    for (auto& e : envStore) env.push_back(e.data());
    env.push_back(nullptr);
    // execvpe looks the program up in this process's PATH; a PATH in options.environment reaches
    // the program but does not change where it is found.
    return forkWith(options, streams, [&] { execvpe(args[0], args.data(), env.data()); });
}

// Reads the child's output from `fd` until its end (killing the child's process group once
// `timeout` has passed), reaps the child and closes `fd`.
CommandResult collect(pid_t pid, int fd, std::optional<std::chrono::milliseconds> timeout) {
    CommandResult result;
    const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
    bool killed = false;
    char buf[4096];
    for (;;) {
        if (timeout && !killed) {
            pollfd p{fd, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // Time left is held at 0 or above, because a negative value would make poll wait
            // without limit: 20 ms past the deadline becomes 0, not -20.
            const int ready = poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0)));
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) {
                // The command's own children may hold the pipe open; they end with it.
                kill(-pid, SIGKILL);
                // The child is also killed by its own pid, in case it has not yet made its group.
                // After that the loop reads without poll, to take what is still in the pipe.
                kill(pid, SIGKILL);
                killed = true;
                continue;
            }
        }
        // The end comes only when every copy of the write end is closed, so callers must close
        // theirs before calling collect().
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            result.output.append(buf, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    close(fd);
    // Reaped only after reading: a child that fills the pipe would block, and waiting for it first
    // would never end.
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Gives -1 for a child ended by a signal and for any run past the timeout, even if the child
    // itself had exited with 0 while one of its own children held the pipe.
    result.exitCode = WIFEXITED(status) && !killed ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace

std::optional<std::string> processStatus(pid_t pid, const std::string& field, pid_t thread) {
    std::ifstream status("/proc/" + std::to_string(pid) +
                         (thread != 0 ? "/task/" + std::to_string(thread) : std::string()) + "/status");
    for (std::string line; std::getline(status, line);) {
        // The colon must follow the name directly, so "Vm" does not match "VmPeak:". For "PPid",
        // the line "PPid:" with a tab and 42 gives "42". A field without a value gives an empty
        // string, a missing field or a process that is gone nullopt.
        if (line.size() <= field.size() || line.compare(0, field.size(), field) != 0 ||
            line[field.size()] != ':')
            continue;
        const auto begin = line.find_first_not_of(" \t", field.size() + 1);
        const auto end = line.find_last_not_of(" \t");
        return begin == std::string::npos ? std::string() : line.substr(begin, end - begin + 1);
    }
    return std::nullopt;
}

namespace {

std::vector<pid_t> numberedEntries(const std::string& folder) {
    std::vector<pid_t> out;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
        const std::string name = entry.path().filename().string();
        // Only names made of digits alone are process or thread ids; /proc holds others, such as
        // "self".
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
            out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

}  // namespace

std::vector<pid_t> childProcesses(pid_t pid) {
    std::vector<pid_t> out;
    // Finds direct children only. A process that ends between the listing and this read gives
    // nullopt, which equals no string, so it drops out.
    for (pid_t candidate : numberedEntries("/proc"))
        if (processStatus(candidate, "PPid") == std::to_string(pid)) out.push_back(candidate);
    return out;
}

std::vector<pid_t> processThreads(pid_t pid) {
    return numberedEntries("/proc/" + std::to_string(pid) + "/task");
}

std::vector<std::string> environmentWith(const std::vector<std::string>& overrides) {
    auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        // Compares the whole name up to the "=", so PATH does not replace PATHS. HOME=/root and
        // LANG=C with the override HOME=/tmp give LANG=C, HOME=/tmp.
        for (const auto& o : overrides) replaced = replaced || nameOf(o) == nameOf(entry);
        if (!replaced) out.push_back(entry);
    }
    out.insert(out.end(), overrides.begin(), overrides.end());
    return out;
}

// Nothing is quoted, so the result suits messages and not a shell.
std::string joinCommand(const std::vector<std::string>& argv) {
    std::string s;
    for (auto& a : argv) {
        if (!s.empty()) s += ' ';
        s += a;
    }
    return s;
}

CommandResult runCommand(const std::vector<std::string>& argv) {
    return runCommand(argv, ChildOptions{});
}

CommandResult runCommand(const std::vector<std::string>& argv, const ChildOptions& options,
                         std::optional<std::chrono::milliseconds> timeout) {
    int pipes[2];
    // An empty argv is refused because there would be no program name to run; this and a failed
    // pipe or fork give a default CommandResult.
    if (argv.empty() || pipe2(pipes, O_CLOEXEC) != 0) return {};
    const pid_t pid = spawnWith(argv, options, {-1, pipes[1], -1});
    // With this copy left open, the read in collect() would never come to its end.
    close(pipes[1]);
    if (pid < 0) {
        close(pipes[0]);
        return {};
    }
    return collect(pid, pipes[0], timeout);
}

// Runs the body in a forked copy, so what it changes, such as memory or the namespace, does not
// reach this process. Only the calling thread exists in the child, so a lock held by another
// thread at that moment stays locked there.
CommandResult runInChild(const std::function<int()>& body, const ChildOptions& options,
                         std::optional<std::chrono::milliseconds> timeout) {
    int pipes[2];
    if (pipe2(pipes, O_CLOEXEC) != 0) return {};
    // What this process has buffered would otherwise be written twice.
    std::fflush(nullptr);
    const pid_t pid = forkWith(options, {-1, pipes[1], -1}, [&] {
        // Stays 1 when the body throws; the message goes to the child's error stream, which is the
        // collected output unless errorPath is set.
        int code = 1;
        try {
            code = body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "an exception that is not a std::exception\n");
        }
        std::fflush(nullptr);
        // Leaves without running exit handlers or static destructors copied from the parent. _exit
        // does not flush, hence the fflush before it.
        _exit(code);
    });
    close(pipes[1]);
    if (pid < 0) {
        close(pipes[0]);
        return {};
    }
    return collect(pid, pipes[0], timeout);
}

std::string runChecked(const std::vector<std::string>& argv) {
    auto r = runCommand(argv);
    if (!r.ok()) {
        throw std::runtime_error("command failed (" + std::to_string(r.exitCode) + "): " + joinCommand(argv) +
                                 "\n" + r.output);
    }
    return r.output;
}

void installProgram(const std::string& from, const std::string& to) {
    // A hard link spares the copying but fails across file systems or when the target exists; then
    // the file is copied over the target. With a link, the chmod below applies to the source too,
    // as both names are one file.
    if (link(from.c_str(), to.c_str()) != 0)
        std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    if (chmod(to.c_str(), 0755) != 0)
        throw std::runtime_error("cannot chmod " + to + ": " + std::strerror(errno));
}

std::vector<std::string> missingPrograms(const std::vector<std::string>& names) {
    std::vector<std::string> missing;
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
    for (auto& name : names) {
        bool found = false;
        std::stringstream ss(p);
        std::string dir;
        while (std::getline(ss, dir, ':')) {
            // Empty PATH entries, which a shell would take as the current directory, are skipped.
            if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) {
                found = true;
                break;
            }
        }
        if (!found) missing.push_back(name);
    }
    return missing;
}

std::optional<std::string> netnsUnavailable() {
    if (geteuid() != 0) return "needs root";
    if (!missingPrograms({"ip"}).empty()) return "needs ip (iproute2)";
    return std::nullopt;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                           const std::string& inputPath)
    : ChildProcess(argv, [&] {
          ChildOptions options;
          options.environment = environment;
          options.inputPath = inputPath;
          return options;
      }()) {}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options) {
    if (options.pipes) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            throw std::runtime_error("pipe failed");
        }
        // Without an error path the child shares this process's error stream; with one, -1 lets
        // forkWith open the file.
        pid_ = spawnWith(argv, options, {in[0], out[1], options.errorPath.empty() ? STDERR_FILENO : -1});
        close(in[0]);
        // The child's end is closed here, so that reading fromChild_ ends once the child has
        // closed its output.
        close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
        if (pid_ < 0) {
            // The destructor does not run after a throw here, so the pipes are closed first.
            closePipes();
            throw std::runtime_error("could not start " + joinCommand(argv));
        }
    } else {
        char path[] = "/tmp/tulvo-child-XXXXXX";
        int fd = mkostemp(path, O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("mkstemp failed");
        logPath_ = path;
        // Output and errors share one open file and thus one position, so they follow each other
        // in the log and do not overwrite one another.
        pid_ = spawnWith(argv, options, {-1, fd, -1});
        close(fd);
        if (pid_ < 0) throw std::runtime_error("could not start " + joinCommand(argv));
    }
    // Only from here on is there a child to wait for.
    reaped_ = false;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_),
      status_(other.status_),
      reaped_(other.reaped_),
      logPath_(std::move(other.logPath_)),
      toChild_(other.toChild_),
      fromChild_(other.fromChild_) {
    // The emptied object counts as reaped and has no file or pipes, so its destructor does
    // nothing.
    other.pid_ = -1;
    other.reaped_ = true;
    other.logPath_.clear();
    other.toChild_ = other.fromChild_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // These members are the only record of the current child, its pipes and its log, so all
        // are dealt with before being overwritten. This can block for as long as stop() takes.
        stop();
        closePipes();
        if (!logPath_.empty()) unlink(logPath_.c_str());
        pid_ = other.pid_;
        status_ = other.status_;
        reaped_ = other.reaped_;
        logPath_ = std::move(other.logPath_);
        toChild_ = other.toChild_;
        fromChild_ = other.fromChild_;
        other.pid_ = -1;
        other.reaped_ = true;
        other.logPath_.clear();
        other.toChild_ = other.fromChild_ = -1;
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    stop();
    closePipes();
    if (!logPath_.empty()) unlink(logPath_.c_str());
}

void ChildProcess::closeInput() {
    // Closing gives the child the end of its input. The -1 keeps a second call from closing a
    // descriptor number that has since been reused.
    if (toChild_ >= 0) close(toChild_);
    toChild_ = -1;
}

void ChildProcess::closePipes() {
    closeInput();
    if (fromChild_ >= 0) close(fromChild_);
    fromChild_ = -1;
}

// Waits without limit and gives the raw wait status, to be read with WIFEXITED and the like; later
// calls give the stored one.
int ChildProcess::wait() {
    if (reaped_) return status_;
    while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status_;
}

bool ChildProcess::running() {
    if (reaped_) return false;
    // Asking also reaps: when the child has ended, its status is stored here for a later wait() or
    // stop() to return.
    pid_t r = waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) reaped_ = true;
    return !reaped_;
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
    if (reaped_) return status_;
    // Signals the child alone, not its group. Until it is reaped its pid cannot be reused, so
    // neither kill here can reach another process.
    kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid_, &status_, WNOHANG) == pid_) {
            reaped_ = true;
            return status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The child did not end within the grace period. SIGKILL cannot be caught, so the wait below
    // needs no limit.
    kill(pid_, SIGKILL);
    while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status_;
}

std::string ChildProcess::output() const {
    if (logPath_.empty()) return {};
    // Reads the log from its start on each call, so a running child's output so far can be had at
    // any time. A child with pipes has no log and gives an empty string.
    std::ifstream in(logPath_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace tulvo::testsupport

/*
 * Starts child programs with fork and exec, giving them a fixed environment, default signal
 * handling and no descriptors but the standard ones and, if given, a channel on 3. The two
 * starting functions first build the argument and environment arrays and then fork; the child runs
 * through execChild, which either becomes the program or exits with 127. One function returns the
 * pid at once and leaves the reaping to its caller, while the other feeds standard input, waits
 * with a deadline and reaps the child itself. A separate check judges whether a file and the
 * folders above it can be changed by anyone but root.
 */
#include "Process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace tulvo::netd {

namespace {

// Group or world write access is accepted only on a sticky directory, where other users can add
// entries but cannot rename or remove root's. A root-owned directory of mode 1777 passes; a
// root-owned file of mode 0664 does not.
bool onlyRootMayChange(const struct stat& st) {
    if (st.st_uid != 0) return false;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
    return S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
}

// Built from nothing rather than copied, so variables of the daemon's own environment do not leak
// into the child, apart from the sanitizer settings below.
std::vector<std::string> baseEnvironment() {
    std::vector<std::string> env{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
    // Sanitizer settings of a test build reach the programs it starts.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    return env;
}

// The argument and environment vectors execve takes, built before fork (the child may not allocate).
struct ExecVectors {
    // The arrays point into the caller's path and args and into this object's own env, so those
    // strings must stay alive and unchanged until the child has called execve.
    ExecVectors(const std::string& path, const std::vector<std::string>& args,
                std::vector<std::string> environment)
        : env(std::move(environment)) {
        // By convention argv[0] is the program itself, so args holds just what follows it; both
        // arrays end with a null pointer, as execve requires.
        argv.push_back(const_cast<char*>(path.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }
    std::vector<std::string> env;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

// In the child, between fork and exec: async-signal-safe calls only.
[[noreturn]] void execChild(const char* path, char* const* argv, char* const* envp, int channelFD,
                            int stdinFD) {
    if (stdinFD >= 0) {
        dup2(stdinFD, 0);
    } else {
        // Without input the child reads end-of-file from /dev/null instead of sharing the daemon's
        // standard input. If descriptor 0 was closed, open returns 0 itself and no copy is needed.
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0 && null != 0) {
            dup2(null, 0);
        }
    }
    if (channelFD >= 0) {
        // dup2 onto the same number does nothing and would leave close-on-exec set, so the flag is
        // cleared by hand. For another number the copy made by dup2 has the flag cleared already.
        if (channelFD == 3) {
            fcntl(3, F_SETFD, 0);
        } else if (dup2(channelFD, 3) < 0) {
            _exit(127);
        }
    }
    // Closes everything from 4 up when there is a channel, otherwise from 3 up. Standard output
    // and error stay shared with the daemon.
    syscall(SYS_close_range, channelFD >= 0 ? 4U : 3U, ~0U, 0U);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Ignored signals and the blocked mask survive execve, so both are reset here. The calls that
    // fail, as for SIGKILL, do no harm.
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(path, argv, envp);
    // Reached only when execve failed. _exit skips the exit handlers and stream buffers inherited
    // from the parent.
    _exit(127);
}

}  // namespace

std::string unsafeExecutableReason(const std::string& path) {
    char resolved[PATH_MAX];
    // Symbolic links are resolved first, so the checks below look at the real file and the real
    // folders above it.
    if (realpath(path.c_str(), resolved) == nullptr) return "it does not exist";
    struct stat st {};
    if (stat(resolved, &st) != 0 || !S_ISREG(st.st_mode)) return "it is not a regular file";
    if ((st.st_mode & S_IXUSR) == 0) return "it is not executable";
    if (!onlyRootMayChange(st) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "it is not owned by root or others may write it";
    std::string dir = resolved;
    while (true) {
        // Climbs one folder per round: /usr/lib/x leads to /usr/lib, /usr and finally /, which is
        // checked too before the loop ends.
        auto slash = dir.rfind('/');
        if (slash == std::string::npos) break;
        dir = slash == 0 ? "/" : dir.substr(0, slash);
        if (stat(dir.c_str(), &st) != 0 || !onlyRootMayChange(st))
            return "a folder on its path may be changed by others";
        if (dir == "/") break;
    }
    return {};
}

pid_t spawnProgram(const std::string& path, const std::vector<std::string>& args,
                   const std::vector<std::string>& extraEnvironment, int channelFD, std::string* error) {
    std::vector<std::string> env = baseEnvironment();
    env.insert(env.end(), extraEnvironment.begin(), extraEnvironment.end());
    ExecVectors exec(path, args, std::move(env));
    // The pid tells only that fork succeeded. When the program cannot be executed, the caller
    // still gets a pid and sees that child end with status 127.
    pid_t pid = fork();
    if (pid < 0) {
        if (error) *error = std::strerror(errno);
        return -1;
    }
    if (pid == 0) execChild(path.c_str(), exec.argv.data(), exec.envp.data(), channelFD, -1);
    return pid;
}

std::optional<int> runProgram(const std::string& path, const std::vector<std::string>& args,
                              const std::string& input, std::chrono::milliseconds timeout) {
    int pipeFDs[2];
    // Close-on-exec keeps both ends out of other programs; the child's copy on descriptor 0 is
    // made by dup2 and stays open.
    if (pipe2(pipeFDs, O_CLOEXEC) != 0) return std::nullopt;
    ExecVectors exec(path, args, baseEnvironment());
    pid_t pid = fork();
    if (pid < 0) {
        close(pipeFDs[0]);
        close(pipeFDs[1]);
        return std::nullopt;
    }
    if (pid == 0) execChild(path.c_str(), exec.argv.data(), exec.envp.data(), -1, pipeFDs[0]);
    close(pipeFDs[0]);
    // Small inputs fit the pipe buffer; a child that does not read cannot block us past it.
    fcntl(pipeFDs[1], F_SETFL, O_NONBLOCK);
    std::size_t written = 0;
    while (written < input.size()) {
        ssize_t n = write(pipeFDs[1], input.data() + written, input.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    // Gives the child end-of-file; a program that reads its input to the end would otherwise wait
    // until the time-out.
    close(pipeFDs[1]);
    // Wait for the end, but never past the time-out.
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // A pidfd becomes readable when the process ends, so poll wakes at once. Where the call fails,
    // the loop below looks again every 10 ms instead.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            // A killed child must still be reaped, or it would remain as a zombie.
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            if (pidfd >= 0) close(pidfd);
            return std::nullopt;
        }
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            poll(&p, 1, static_cast<int>(left.count()));
        } else {
            usleep(10'000);
        }
    }
    if (pidfd >= 0) close(pidfd);
    // A child ended by a signal has no exit status and gives nullopt, just as a time-out does.
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return std::nullopt;
}

}  // namespace tulvo::netd

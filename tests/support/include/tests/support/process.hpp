// Running commands and child processes from cross-process tests.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tulvo::testsupport {

struct CommandResult {
    int exitCode = -1;   // -1 when the command could not be started or was killed
    std::string output;  // standard output and standard error together
    bool ok() const { return exitCode == 0; }
};

// A user a child runs as (its only group is `gid`).
struct RunAs {
    uid_t uid = 0;
    gid_t gid = 0;
};

// How a child is started. Every child runs in a process group of its own, gets SIGTERM when the
// thread that started it ends (also when this process is killed; set again after a change of user,
// which clears it), and holds no descriptor of this process but its standard streams and `keep`.
struct ChildOptions {
    // NAME=value, replacing variables of the same names in this process's environment (or, with
    // `ownEnvironmentOnly`, the child's whole environment).
    std::vector<std::string> environment;
    bool ownEnvironmentOnly = false;
    // Standard input; opened before the child changes user.
    std::string inputPath = "/dev/null";
    // The user the child runs as, this process's when none.
    std::optional<RunAs> user;
    // Descriptors the child keeps under the same numbers.
    std::vector<int> keep;
    // When set, standard error goes to this file (created or emptied, mode 0600) instead of along
    // with standard output; opened before the child changes user.
    std::string errorPath;
    // The folder the child works in, this process's when empty; a child that cannot enter it ends
    // with 127, as one whose program is missing does.
    std::string workingDirectory;
    // For a ChildProcess: its standard input and output are pipes whose other ends it holds
    // (toChild(), fromChild()), in place of `inputPath` and the output file, and its standard
    // error is this process's, so that what it reports shows among the test's own output.
    bool pipes = false;
};

// Runs argv[0] (looked up in PATH) and waits for it.
CommandResult runCommand(const std::vector<std::string>& argv);
// The same, started as `options` says; killed (exit code -1) when it has not ended within `timeout`.
CommandResult runCommand(const std::vector<std::string>& argv, const ChildOptions& options,
                         std::optional<std::chrono::milliseconds> timeout = std::nullopt);
// Runs it and throws std::runtime_error with the command and its output unless it exits with 0.
std::string runChecked(const std::vector<std::string>& argv);

// Runs `body` in a forked child of this process, started as ChildOptions says for a program (but
// for `environment`, `ownEnvironmentOnly` and `pipes`, which do not apply), and waits for it; killed
// (exit code -1) when it has not ended within `timeout`. The exit code is what `body` returns (126
// when the change of user failed; an exception escaping it is written to standard error and gives
// 1), the output what the child wrote to its standard output and error. The child starts with a
// copy of this process's memory, and nothing it does reaches back: a test's assertions inside
// `body` are not counted, so it reports through its exit code and output.
CommandResult runInChild(const std::function<int()>& body, const ChildOptions& options = {},
                         std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// "a b c" for messages.
std::string joinCommand(const std::vector<std::string>& argv);

// Makes the program at `from` runnable at `to`: a hard link where the file system allows it, else a
// copy, with mode 0755. For running it as another user, who may not reach the build folder.
void installProgram(const std::string& from, const std::string& to);

// The named programs that are not in PATH.
std::vector<std::string> missingPrograms(const std::vector<std::string>& names);

// Why namespace tests cannot run here (not root, no `ip`, namespaces refused), or nullopt.
std::optional<std::string> netnsUnavailable();

// A field of /proc/PID/status (or of thread `thread`'s, /proc/PID/task/TID/status), as written
// after its colon without the white space around it ("VmRSS" gives "1234 kB", "CapEff" its 16 hex
// digits); none when the process or the field is not there.
std::optional<std::string> processStatus(pid_t pid, const std::string& field, pid_t thread = 0);
// The processes whose parent is `pid`, and the threads of `pid`.
std::vector<pid_t> childProcesses(pid_t pid);
std::vector<pid_t> processThreads(pid_t pid);

// The environment of this process with `overrides` (NAME=value) in place of the variables of
// the same names.
std::vector<std::string> environmentWith(const std::vector<std::string>& overrides);

// A child process that is killed (SIGTERM, then SIGKILL after 2 s) and reaped when dropped, started
// as ChildOptions says (by default with this process's environment and `environment`, NAME=value
// replacing variables of the same names, its standard input from `inputPath`). Its output goes to a
// temporary file that output() reads, or, with `pipes`, through a pipe that fromChild() reads.
class ChildProcess {
  public:
    ChildProcess() = default;
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {},
                 const std::string& inputPath = "/dev/null");
    ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options);
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    bool running();
    // Sends SIGTERM and waits (SIGKILL after `grace`); returns the exit status as from waitpid.
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(2));
    // Waits for it to end by itself; its exit status as from waitpid.
    int wait();
    std::string output() const;

    // With `pipes`: this process's ends of the child's standard input and output (-1 without, and
    // the input's once closed). Closing the input is how the child is told that no more comes.
    int toChild() const { return toChild_; }
    int fromChild() const { return fromChild_; }
    void closeInput();

  private:
    void closePipes();

    pid_t pid_ = -1;
    int status_ = 0;
    bool reaped_ = true;
    std::string logPath_;
    int toChild_ = -1;
    int fromChild_ = -1;
};

}  // namespace tulvo::testsupport

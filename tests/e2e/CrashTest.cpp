// An end-to-end test killed outright in the middle of its run (SIGKILL: none of its own clean-up
// runs) leaves none of its programs running: its desktop's (Xvfb, trayer, the session bus, the
// keyring), the app, tulvo-netd and the peer all end with it. What it had no chance to remove
// (its namespaces, folders and output files) this test removes.
#include <gmock/gmock.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "tests/e2e/system.hpp"
#include "tests/support/poll.hpp"
#include "tests/support/process.hpp"

namespace tulvo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ChildProcess;

// A child of the killed test as it ran.
struct Program {
    pid_t pid = 0;
    std::string name;                  // as the kernel names it (15 characters at most)
    std::vector<std::string> command;  // its arguments
    std::string netns;                 // the named network namespace it runs in, if any
    std::string output;                // the file its standard output goes to
};

std::vector<Program> childrenOf(pid_t parent) {
    std::vector<Program> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pidText = entry.path().filename();
        if (pidText.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream statFile(entry.path() / "stat");
        std::string stat;
        std::getline(statFile, stat);
        // pid (name) state ppid ...; the name may hold spaces and parentheses.
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid != parent) continue;
        Program program;
        program.pid = static_cast<pid_t>(std::stol(pidText));
        program.name = stat.substr(open + 1, close - open - 1);
        std::ifstream commandFile(entry.path() / "cmdline");
        for (std::string argument; std::getline(commandFile, argument, '\0');)
            program.command.push_back(argument);
        std::error_code error;
        program.output = fs::read_symlink(entry.path() / "fd" / "1", error).string();
        program.netns = testsupport::runCommand({"ip", "netns", "identify", pidText}).output;
        program.netns.erase(program.netns.find_last_not_of("\n") + 1);
        out.push_back(program);
    }
    return out;
}

// The argument after `option` in the command, or "".
std::string argumentAfter(const Program& program, const std::string& option) {
    for (std::size_t i = 0; i + 1 < program.command.size(); ++i)
        if (program.command[i] == option) return program.command[i + 1];
    return {};
}

bool gone(pid_t pid) {
    waitpid(pid, nullptr, WNOHANG);
    return kill(pid, 0) != 0 && errno == ESRCH;
}

TEST(KilledMidRun, AnEndToEndTestLeavesNoProgramOfItsOwnRunning) {
    if (auto why = SystemUnderTest::unavailable()) GTEST_SKIP() << *why;
    // The killed test's programs come to this process when it is gone, so that it can tell an
    // ended one from one that still runs.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    ChildProcess test({self, "--gtest_filter=UserInterface.*"});

    const std::set<std::string> expected{"Xvfb",  "trayer",     "dbus-daemon", "gnome-keyring-d",
                                         "Tulvo", "tulvo-netd", "wireguard-go"};
    std::vector<Program> programs;
    const bool midRun = testsupport::pollUntil(
        120s,
        [&] {
            programs = childrenOf(test.pid());
            std::set<std::string> names;
            for (const auto& program : programs) names.insert(program.name);
            return std::includes(names.begin(), names.end(), expected.begin(), expected.end()) ||
                   !test.running();
        },
        50ms);
    ASSERT_TRUE(midRun && test.running()) << "the test did not get as far as its app:\n" << test.output();
    ASSERT_EQ(kill(test.pid(), SIGKILL), 0);
    test.stop();

    for (const auto& program : programs)
        EXPECT_TRUE(testsupport::pollUntil(30s, [&] { return gone(program.pid); }))
            << program.name << " (" << program.pid << ") outlived the killed test";
    prctl(PR_SET_CHILD_SUBREAPER, 0);

    // What the killed test left: its namespaces, its folders (the desktop's cookie lies in the
    // run's, the service's socket in the service's) and its programs' output files.
    std::set<std::string> namespaces;
    std::error_code ignored;
    for (const auto& program : programs) {
        if (!program.netns.empty()) namespaces.insert(program.netns);
        if (program.output.rfind("/tmp/tulvo-child-", 0) == 0) fs::remove(program.output, ignored);
        if (program.name == "Xvfb") {
            const fs::path cookie = argumentAfter(program, "-auth");  // <run>/user/Xauthority
            if (cookie.string().rfind("/tmp/tulvo-e2e-", 0) == 0)
                fs::remove_all(cookie.parent_path().parent_path(), ignored);
        }
        if (program.name == "tulvo-netd") {
            const fs::path socket = argumentAfter(program, "--socket");
            if (socket.string().rfind("/tmp/tulvo-netd-", 0) == 0)
                fs::remove_all(socket.parent_path(), ignored);
        }
    }
    for (const auto& name : namespaces) testsupport::runCommand({"ip", "netns", "del", name});
}

}  // namespace
}  // namespace tulvo::e2e

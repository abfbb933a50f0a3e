// The virtual desktop, for this process's user and for another: each program runs as the
// desktop's user, the display lets in only the cookie's holders, the keyring answers on the bus
// and the tray on the display, and nothing of it outlives the desktop, nor the process that made
// it when that process is killed.
#include "tests/support/desktop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "tests/support/poll.hpp"
#include "tests/support/process.hpp"

using namespace tulvo::testsupport;
using namespace std::chrono_literals;

namespace {

// The real user id of a running process, or -1.
long uidOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Uid:", 0) == 0) return std::stol(line.substr(4));
    return -1;
}

// Whether the process is gone (reaped when it was this process's child).
bool gone(pid_t pid) {
    waitpid(pid, nullptr, WNOHANG);
    return kill(pid, 0) != 0 && errno == ESRCH;
}

struct Case {
    const char* name;
    std::optional<RunAs> user;
};

class Desktop : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        if (auto why = VirtualDesktop::unavailable()) GTEST_SKIP() << *why;
        if (GetParam().user && geteuid() != 0) GTEST_SKIP() << "needs root";
    }
    DesktopOptions options() const {
        DesktopOptions options;
        options.user = GetParam().user;
        if (options.user) options.environment = {"HOME=/nonexistent", "PATH=/usr/local/bin:/usr/bin:/bin"};
        return options;
    }
    uid_t user() const { return GetParam().user ? GetParam().user->uid : geteuid(); }
};

TEST_P(Desktop, RunsAsItsUserLetsOnlyTheCookieInAndLeavesNothing) {
    std::string dir;
    std::vector<VirtualDesktop::Program> programs;
    {
        VirtualDesktop desktop(options());
        dir = desktop.dir();
        programs = desktop.programs();
        std::vector<std::string> names;
        for (const auto& program : programs) {
            names.push_back(program.name);
            EXPECT_EQ(uidOf(program.pid), static_cast<long>(user())) << program.name;
        }
        EXPECT_THAT(names,
                    ::testing::UnorderedElementsAre("Xvfb", "trayer", "dbus-daemon", "gnome-keyring-daemon"));
        struct stat st {};
        ASSERT_EQ(stat(desktop.authority().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, user());
        EXPECT_EQ(st.st_mode & 0077, 0u);

        EXPECT_TRUE(desktop.run({"xdotool", "search", "--class", "trayer"}).ok());
        ChildOptions stranger;
        stranger.environment = {"DISPLAY=" + desktop.display(), "XAUTHORITY=/dev/null"};
        EXPECT_FALSE(runCommand({"xdotool", "getdisplaygeometry"}, stranger, 30s).ok());
        // The desktop's programs find the keyring on its bus, as the desktop's user.
        ChildOptions asUser;
        asUser.user = GetParam().user;
        asUser.environment = desktop.environment();
        EXPECT_TRUE(runCommand({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                "/org/freedesktop/DBus", "org.freedesktop.DBus.GetNameOwner",
                                "string:org.freedesktop.secrets"},
                               asUser, 30s)
                        .ok());
    }
    for (const auto& program : programs) EXPECT_TRUE(gone(program.pid)) << program.name;
    EXPECT_FALSE(std::filesystem::exists(dir));
}

// The run command's tool killed outright: each program of its desktop ends anyway.
TEST_P(Desktop, NothingOutlivesTheProcessThatMadeItWhenItIsKilled) {
    // The desktop's programs come to this process once their parent is gone, so that it can
    // tell an ended one from one that still runs.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    char pattern[] = "/tmp/tulvo-desktop-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    chmod(pattern, 0755);  // the desktop's user reaches its folder
    std::vector<std::string> argv{TULVO_VIRTUAL_DESKTOP_PATH, "--dir", dir + "/desktop"};
    if (GetParam().user) argv.insert(argv.end(), {"--user", "nobody"});
    ChildProcess tool(argv);
    ASSERT_TRUE(pollUntil(60s, [&] {
        return tool.output().find("ready\n") != std::string::npos || !tool.running();
    })) << tool.output();
    ASSERT_TRUE(tool.running()) << tool.output();
    std::map<std::string, pid_t> programs;
    std::istringstream lines(tool.output());
    for (std::string word; lines >> word;) {
        if (word != "program") continue;
        std::string name;
        pid_t pid = 0;
        lines >> name >> pid;
        programs[name] = pid;
    }
    ASSERT_THAT(programs, ::testing::SizeIs(4)) << tool.output();
    for (const auto& [name, pid] : programs) EXPECT_EQ(uidOf(pid), static_cast<long>(user())) << name;

    // The killed tool cannot remove its programs' output files: this test does, once they end.
    std::vector<std::filesystem::path> outputs;
    for (const auto& [name, pid] : programs) {
        std::error_code unreadable;
        auto output = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/1", unreadable);
        if (!unreadable && output.string().rfind("/tmp/tulvo-child-", 0) == 0) outputs.push_back(output);
    }

    kill(tool.pid(), SIGKILL);
    tool.stop();
    for (const auto& [name, pid] : programs) EXPECT_TRUE(pollUntil(30s, [&] { return gone(pid); })) << name;
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    std::error_code ignored;
    for (const auto& output : outputs) std::filesystem::remove(output, ignored);
    std::filesystem::remove_all(dir, ignored);
}

INSTANTIATE_TEST_SUITE_P(Users, Desktop,
                         ::testing::Values(Case{"ThisProcesssUser", std::nullopt},
                                           Case{"AnotherUser", RunAs{65534, 65534}}),
                         [](const auto& parameter) { return std::string(parameter.param.name); });

}  // namespace

/*
 * Tests the helpers that other tests rest on: starting and stopping child processes, running
 * functions in a child, unique names, network namespaces with veth pairs, and wireguard-go peers.
 * Many tests end an object's scope or close a descriptor on purpose and then look from outside at
 * what is left. Tests that need root or certain programs are skipped where these are absent, so a
 * passing run does not show that they ran.
 */
#include "tests/support/netns.hpp"
#include "tests/support/poll.hpp"
#include "tests/support/process.hpp"
#include "tests/support/wireguard_go.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>

#include <iterator>
#include <sstream>
#include <stdexcept>

using namespace tulvo::testsupport;
using namespace std::chrono_literals;

namespace {

// GTEST_SKIP returns from the function it stands in, so the macro works only directly in a test's
// body. The caller's semicolon ends its last statement.
#define SKIP_WITHOUT_NETNS()                                 \
    if (auto why = netnsUnavailable()) GTEST_SKIP() << *why; \
    if (!missingPrograms({"ping"}).empty()) GTEST_SKIP() << "no ping"

TEST(Process, ReportsExitCodeAndOutput) {
    auto r = runCommand({"sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(r.output.find("out"), std::string::npos);
    EXPECT_NE(r.output.find("err"), std::string::npos);
    // A program that cannot be started gives exit code 127, as a shell would, and no exception.
    // Only runChecked turns a failing exit code into a throw.
    EXPECT_EQ(runCommand({"/nonexistent/program"}).exitCode, 127);
    EXPECT_THROW(runChecked({"false"}), std::runtime_error);
}

TEST(Process, ChildIsStoppedWhenDropped) {
    pid_t pid;
    {
        ChildProcess child({"sleep", "60"});
        pid = child.pid();
        EXPECT_TRUE(child.running());
    }
    // Signal 0 sends nothing and just looks the process up. A child that had ended without being
    // waited for would still be found, so this also shows that the destructor reaped it.
    EXPECT_NE(kill(pid, 0), 0);  // reaped and gone
}

TEST(Process, TheChildsEnvironmentReplacesVariablesOfTheSameName) {
    // Set here first, so the child's list meets an inherited variable of the same name. Had both
    // been passed on, the child might see "outer".
    setenv("TULVO_SUPPORT_TEST_SET", "outer", 1);
    ChildProcess child({"sh", "-c", "echo \"$TULVO_SUPPORT_TEST_SET/$TULVO_SUPPORT_TEST_NEW\""},
                       {"TULVO_SUPPORT_TEST_SET=inner", "TULVO_SUPPORT_TEST_NEW=added"});
    unsetenv("TULVO_SUPPORT_TEST_SET");
    // Only after the child has ended is its output sure to be complete for the exact comparison.
    ASSERT_TRUE(pollUntil(10s, [&] { return !child.running(); })) << child.output();
    EXPECT_EQ(child.output(), "inner/added\n");
}

// The child's standard input, environment, working folder and time limit as asked.
TEST(Process, CommandsTakeTheirInputEnvironmentFolderAndTimeLimit) {
    char path[] = "/tmp/tulvo-support-input-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "from the file", 13), 13);
    close(fd);
    ChildOptions input;
    input.inputPath = path;
    EXPECT_EQ(runCommand({"cat"}, input).output, "from the file");
    unlink(path);

    ChildOptions own;
    own.environment = {"ONLY=this"};
    own.ownEnvironmentOnly = true;
    // The output is compared whole, so one inherited variable would fail it. The full path is used
    // because this child's environment has no PATH.
    EXPECT_EQ(runCommand({"/usr/bin/env"}, own).output, "ONLY=this\n");

    ChildOptions elsewhere;
    elsewhere.workingDirectory = "/usr";
    EXPECT_EQ(runCommand({"pwd"}, elsewhere).output, "/usr\n");
    // A folder that cannot be entered ends like a program that cannot be started, with 127.
    elsewhere.workingDirectory = "/nonexistent/folder";
    EXPECT_EQ(runCommand({"pwd"}, elsewhere).exitCode, 127);

    const auto started = std::chrono::steady_clock::now();
    // The shell leaves a second sleep in the background, which outlives it if only the shell is
    // killed. Waiting for that one would take the full 60 seconds and break the 30-second bound
    // below.
    const auto slow = runCommand({"sh", "-c", "sleep 60 & sleep 60"}, {}, 200ms);
    EXPECT_EQ(slow.exitCode, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

// A child keeps none of this process's descriptors but those it is given: a pipe's write end
// left open in it would keep the pipe's reader from ever seeing its end.
TEST(Process, ChildHoldsOnlyTheDescriptorsItIsGiven) {
    int inherited[2], kept[2];
    ASSERT_EQ(pipe(kept), 0);
    // Made second, its descriptors have higher numbers than the kept one, so closing must carry on
    // past a descriptor that is spared.
    ASSERT_EQ(pipe(inherited), 0);  // not close-on-exec, above the kept one
    ChildOptions options;
    options.keep = {kept[1]};
    // The shell lists its own descriptors, since $$ is its process id. The exec then turns the
    // same process into sleep, which holds on to them while the checks below run.
    ChildProcess child(
        {"sh", "-c", "ls /proc/$$/fd; echo kept >&" + std::to_string(kept[1]) + "; exec sleep 60"}, options);
    // This process's own write end must be closed first, or it would itself keep the pipe open and
    // the hang-up would not come.
    close(inherited[1]);
    close(kept[1]);
    // The end of the pipe it did not get, while it runs.
    pollfd end{inherited[0], POLLIN, 0};
    ASSERT_EQ(poll(&end, 1, 10000), 1);
    EXPECT_TRUE(end.revents & POLLHUP);
    // Zero-filled, so the five bytes read below form a terminated string.
    char buffer[16] = {};
    ASSERT_TRUE(pollUntil(10s, [&] { return child.output().find('\n') != std::string::npos; }));
    // This read blocks until the shell writes "kept", which it does after ls has finished, so the
    // listing examined next is complete.
    EXPECT_EQ(read(kept[0], buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer), "kept\n");
    std::istringstream listing(child.output());
    std::vector<std::string> open(std::istream_iterator<std::string>(listing), {});
    EXPECT_THAT(open, ::testing::Contains(std::to_string(kept[1])));
    EXPECT_THAT(open, ::testing::Not(::testing::Contains(std::to_string(inherited[1]))));
    EXPECT_TRUE(child.running());
    close(inherited[0]);
    close(kept[0]);
}

TEST(Process, ChildRunsAsTheUserItIsGiven) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    ChildOptions options;
    options.user = RunAs{65534, 65534};
    // The third line lists the group memberships: a lone 65534 shows that root's supplementary
    // groups were dropped too.
    EXPECT_EQ(runCommand({"sh", "-c", "id -u; id -g; id -G"}, options).output, "65534\n65534\n65534\n");
}

// A child with pipes takes its input and gives its output while it runs, and ends when its input
// does.
TEST(Process, AChildWithPipesIsTalkedToWhileItRuns) {
    ChildOptions options;
    options.pipes = true;
    ChildProcess child({"sh", "-c", "while read line; do echo \"got $line\"; done; echo done; exit 4"},
                       options);
    std::string received;
    // Text gathers in received across calls, so a search also sees what came earlier. The poll
    // inside does not wait; pollUntil repeats it until the text is there or 10 seconds have
    // passed.
    auto readUntil = [&](const std::string& text) {
        return pollUntil(10s, [&] {
            pollfd p{child.fromChild(), POLLIN, 0};
            char buffer[256];
            if (poll(&p, 1, 0) == 1) {
                const ssize_t n = read(child.fromChild(), buffer, sizeof buffer);
                if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
            }
            return received.find(text) != std::string::npos;
        });
    };
    ASSERT_EQ(write(child.toChild(), "one\n", 4), 4);
    ASSERT_TRUE(readUntil("got one\n")) << received;
    EXPECT_TRUE(child.running());
    ASSERT_EQ(write(child.toChild(), "two\n", 4), 4);
    ASSERT_TRUE(readUntil("got two\n")) << received;
    // The end of input makes the shell's read fail, which ends its loop and leads to "done" and
    // exit code 4.
    child.closeInput();
    EXPECT_EQ(child.toChild(), -1);
    ASSERT_TRUE(readUntil("done\n")) << received;
    // This is the raw wait status, so the exit code has to be taken out with the macros.
    const int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 4);
    EXPECT_EQ(received, "got one\ngot two\ndone\n");
    // With pipes the output goes to fromChild(), and output() stays empty.
    EXPECT_EQ(child.output(), "");
}

// What a function run in a child gives back: its exit code, what it wrote, what it threw, and -1
// when it outlasts its time limit.
TEST(Process, AFunctionInAChildGivesItsExitCodeAndOutput) {
    // Without a line end it is still buffered here; the child must not write it a second time.
    std::printf("written before the child started");
    const auto wrote = runInChild([] {
        std::printf("out ");
        std::fprintf(stderr, "err");
        return 3;
    });
    std::printf("\n");
    EXPECT_EQ(wrote.exitCode, 3);
    // The function writes "out " first, but that waits in the standard output buffer until the
    // child ends, so "err" comes before it.
    EXPECT_EQ(wrote.output, "err" + std::string("out "));  // standard error is unbuffered

    const auto threw = runInChild([]() -> int { throw std::runtime_error("thrown in the child"); });
    // An exception does not cross into this process: the child prints its message with a line end
    // and exits with 1.
    EXPECT_EQ(threw.exitCode, 1);
    EXPECT_EQ(threw.output, "thrown in the child\n");

    const auto started = std::chrono::steady_clock::now();
    const auto slow = runInChild(
        [] {
            // Sleeps until a signal comes, so only the time limit can end this child.
            pause();
            return 0;
        },
        {}, 200ms);
    EXPECT_EQ(slow.exitCode, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

// A function's child is set up as a program's is: no descriptor of this process but those it is
// given, no signal blocked, the parent's death signal, the user it is given.
TEST(Process, AFunctionsChildIsSetUpAsAProgramsIs) {
    int inherited[2], kept[2];
    ASSERT_EQ(pipe(kept), 0);
    ASSERT_EQ(pipe(inherited), 0);  // not close-on-exec
    sigset_t usr1, previous;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    // A blocked signal stays blocked in a forked child, so the second case fails unless the
    // child's setup clears the mask.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &previous), 0);
    struct Case {
        const char* what;
        bool needsRoot;
        ChildOptions options;
        // Runs in the child and looks at the child's own state. References to this test's
        // variables still work there, as the child has a copy of its memory.
        std::function<bool()> holds;
    };
    ChildOptions keeping;
    keeping.keep = {kept[1]};
    ChildOptions nobody;
    nobody.user = RunAs{65534, 65534};
    const std::vector<Case> cases = {
        {"only the descriptors it is given", false, keeping,
         [&] { return fcntl(inherited[1], F_GETFD) < 0 && fcntl(kept[1], F_GETFD) == 0; }},
        {"no signal blocked",
         false,
         {},
         [] {
             sigset_t blocked;
             return sigprocmask(SIG_BLOCK, nullptr, &blocked) == 0 && !sigismember(&blocked, SIGUSR1);
         }},
        {"the parent's death signal",
         false,
         {},
         [] {
             int signal = 0;
             return prctl(PR_GET_PDEATHSIG, &signal) == 0 && signal == SIGTERM;
         }},
        {"another user, with the death signal", true, nobody,
         [] {
             int signal = 0;
             // Linux clears the death signal when a process changes its user, so it has to be set
             // after the change to be found here.
             return getuid() == 65534 && getgid() == 65534 && prctl(PR_GET_PDEATHSIG, &signal) == 0 &&
                    signal == SIGTERM;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Passes over one case without ending the test, so the remaining cases are still checked.
        if (c.needsRoot && geteuid() != 0) continue;
        // A failed expectation inside the child would not reach this process, so the verdict
        // travels as the exit code.
        EXPECT_EQ(runInChild([&] { return c.holds() ? 0 : 1; }, c.options).exitCode, 0);
    }
    // The mask belongs to this thread and would otherwise carry over into later tests.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    for (int fd : {inherited[0], inherited[1], kept[0], kept[1]}) close(fd);
}

TEST(Names, AreUniqueAndFitInterfaceNames) {
    // The prefix has 19 characters and an interface name may have 15, so it must be cut while the
    // part that makes the name unique is kept.
    auto a = uniqueName("averyverylongprefix");
    auto b = uniqueName("averyverylongprefix");
    EXPECT_NE(a, b);
    EXPECT_LE(a.size(), 15u);
}

TEST(NetNamespace, VethPairCarriesPingsAndEverythingIsRemoved) {
    SKIP_WITHOUT_NETNS();
    // Declared outside the block, so the names can still be looked up after the objects are
    // destroyed.
    std::string nsName, vethName;
    {
        NetNamespace a("tsa"), b("tsb");
        nsName = a.name();
        VethPair veth(a, "10.231.0.1/24", b, "10.231.0.2/24");
        vethName = veth.nameA();
        EXPECT_TRUE(a.run({"ping", "-c", "1", "-W", "5", "10.231.0.2"}).ok());
        // A thread that entered the namespace sees its devices.
        bool sawVeth = false;
        // if_nametoindex gives 0 for a name unknown in the calling thread's namespace, so a
        // nonzero index shows that the function ran inside a.
        a.enter([&] { sawVeth = if_nametoindex(veth.nameA().c_str()) != 0; });
        EXPECT_TRUE(sawVeth);
    }
    EXPECT_FALSE(runCommand({"ip", "netns", "exec", nsName, "true"}).ok());
    // Looks in this process's own namespace, so an end of the pair left behind there would be
    // found.
    EXPECT_FALSE(runCommand({"ip", "link", "show", vethName}).ok());
}

TEST(WireguardGoPeer, TwoPeersHandshakeAndOneRestarts) {
    SKIP_WITHOUT_NETNS();
    if (!missingPrograms({"wireguard-go", "wg"}).empty()) GTEST_SKIP() << "needs wireguard-go and wg";
    NetNamespace a("tsa"), b("tsb");
    // The 10.232.0.x addresses carry the encrypted traffic between the namespaces, and the peers'
    // 10.233.0.x addresses exist only inside the tunnel.
    VethPair veth(a, "10.232.0.1/24", b, "10.232.0.2/24");
    auto ka = wgGenerateKeyPair(), kb = wgGenerateKeyPair();
    WireguardGoPeer pa(a, ka.privateKey, 40001, "10.233.0.1/24");
    WireguardGoPeer pb(b, kb.privateKey, 40002, "10.233.0.2/24");
    EXPECT_NE(pa.interfaceName(), pb.interfaceName());
    pa.setPeer(kb.publicKey, {"allowed-ips", "10.233.0.2/32", "endpoint", "10.232.0.2:40002"});
    // pb gets no endpoint and learns it from pa's handshake, so the first ping must start in a.
    pb.setPeer(ka.publicKey, {"allowed-ips", "10.233.0.1/32"});
    EXPECT_TRUE(a.run({"ping", "-c", "1", "-W", "5", "10.233.0.2"}).ok()) << pa.log();
    auto seen = pb.peer(ka.publicKey);
    ASSERT_TRUE(seen);
    EXPECT_GT(seen->latestHandshake, 0);
    // The veth address and listen port of pa, which pb was not told and took from the packets it
    // received.
    EXPECT_EQ(seen->endpoint, "10.232.0.1:40001");
    pb.restart();
    // The restarted process knows its key and port but no peers, so the dump holds just the
    // interface line, which dump() leaves out.
    EXPECT_TRUE(pb.dump().empty());
}

}  // namespace

#include "tests/support/netns.hpp"
#include "tests/support/poll.hpp"
#include "tests/support/process.hpp"
#include "tests/support/wireguard_go.hpp"

#include <gtest/gtest.h>

#include <gmock/gmock.h>
#include <net/if.h>
#include <poll.h>
#include <unistd.h>

#include <iterator>
#include <sstream>

using namespace tulvo::testsupport;
using namespace std::chrono_literals;

namespace {

#define SKIP_WITHOUT_NETNS()                                 \
    if (auto why = netnsUnavailable()) GTEST_SKIP() << *why; \
    if (!missingPrograms({"ping"}).empty()) GTEST_SKIP() << "no ping"

TEST(Process, ReportsExitCodeAndOutput) {
    auto r = runCommand({"sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(r.output.find("out"), std::string::npos);
    EXPECT_NE(r.output.find("err"), std::string::npos);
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
    EXPECT_NE(kill(pid, 0), 0);  // reaped and gone
}

TEST(Process, TheChildsEnvironmentReplacesVariablesOfTheSameName) {
    setenv("TULVO_SUPPORT_TEST_SET", "outer", 1);
    ChildProcess child({"sh", "-c", "echo \"$TULVO_SUPPORT_TEST_SET/$TULVO_SUPPORT_TEST_NEW\""},
                       {"TULVO_SUPPORT_TEST_SET=inner", "TULVO_SUPPORT_TEST_NEW=added"});
    unsetenv("TULVO_SUPPORT_TEST_SET");
    ASSERT_TRUE(pollUntil(10s, [&] { return !child.running(); })) << child.output();
    EXPECT_EQ(child.output(), "inner/added\n");
}

// The child's standard input, environment and time limit as asked.
TEST(Process, CommandsTakeTheirInputEnvironmentAndTimeLimit) {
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
    EXPECT_EQ(runCommand({"/usr/bin/env"}, own).output, "ONLY=this\n");

    const auto started = std::chrono::steady_clock::now();
    const auto slow = runCommand({"sh", "-c", "sleep 60 & sleep 60"}, {}, 200ms);
    EXPECT_EQ(slow.exitCode, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

// A child keeps none of this process's descriptors but those it is given: a pipe's write end
// left open in it would keep the pipe's reader from ever seeing its end.
TEST(Process, ChildHoldsOnlyTheDescriptorsItIsGiven) {
    int inherited[2], kept[2];
    ASSERT_EQ(pipe(kept), 0);
    ASSERT_EQ(pipe(inherited), 0);  // not close-on-exec, above the kept one
    ChildOptions options;
    options.keep = {kept[1]};
    ChildProcess child(
        {"sh", "-c", "ls /proc/$$/fd; echo kept >&" + std::to_string(kept[1]) + "; exec sleep 60"}, options);
    close(inherited[1]);
    close(kept[1]);
    // The end of the pipe it did not get, while it runs.
    pollfd end{inherited[0], POLLIN, 0};
    ASSERT_EQ(poll(&end, 1, 10000), 1);
    EXPECT_TRUE(end.revents & POLLHUP);
    char buffer[16] = {};
    ASSERT_TRUE(pollUntil(10s, [&] { return child.output().find('\n') != std::string::npos; }));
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
    EXPECT_EQ(runCommand({"sh", "-c", "id -u; id -g; id -G"}, options).output, "65534\n65534\n65534\n");
}

TEST(Names, AreUniqueAndFitInterfaceNames) {
    auto a = uniqueName("averyverylongprefix");
    auto b = uniqueName("averyverylongprefix");
    EXPECT_NE(a, b);
    EXPECT_LE(a.size(), 15u);
}

TEST(NetNamespace, VethPairCarriesPingsAndEverythingIsRemoved) {
    SKIP_WITHOUT_NETNS();
    std::string nsName, vethName;
    {
        NetNamespace a("tsa"), b("tsb");
        nsName = a.name();
        VethPair veth(a, "10.231.0.1/24", b, "10.231.0.2/24");
        vethName = veth.nameA();
        EXPECT_TRUE(a.run({"ping", "-c", "1", "-W", "5", "10.231.0.2"}).ok());
        // A thread that entered the namespace sees its devices.
        bool sawVeth = false;
        a.enter([&] { sawVeth = if_nametoindex(veth.nameA().c_str()) != 0; });
        EXPECT_TRUE(sawVeth);
    }
    EXPECT_FALSE(runCommand({"ip", "netns", "exec", nsName, "true"}).ok());
    EXPECT_FALSE(runCommand({"ip", "link", "show", vethName}).ok());
}

TEST(WireguardGoPeer, TwoPeersHandshakeAndOneRestarts) {
    SKIP_WITHOUT_NETNS();
    if (!missingPrograms({"wireguard-go", "wg"}).empty()) GTEST_SKIP() << "needs wireguard-go and wg";
    NetNamespace a("tsa"), b("tsb");
    VethPair veth(a, "10.232.0.1/24", b, "10.232.0.2/24");
    auto ka = wgGenerateKeyPair(), kb = wgGenerateKeyPair();
    WireguardGoPeer pa(a, ka.privateKey, 40001, "10.233.0.1/24");
    WireguardGoPeer pb(b, kb.privateKey, 40002, "10.233.0.2/24");
    EXPECT_NE(pa.interfaceName(), pb.interfaceName());
    pa.setPeer(kb.publicKey, {"allowed-ips", "10.233.0.2/32", "endpoint", "10.232.0.2:40002"});
    pb.setPeer(ka.publicKey, {"allowed-ips", "10.233.0.1/32"});
    EXPECT_TRUE(a.run({"ping", "-c", "1", "-W", "5", "10.233.0.2"}).ok()) << pa.log();
    auto seen = pb.peer(ka.publicKey);
    ASSERT_TRUE(seen);
    EXPECT_GT(seen->latestHandshake, 0);
    EXPECT_EQ(seen->endpoint, "10.232.0.1:40001");
    pb.restart();
    EXPECT_TRUE(pb.dump().empty());
}

}  // namespace

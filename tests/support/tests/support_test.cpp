/*
 * Exercises the test support helpers against real processes, network namespaces and WireGuard
 * peers. The process and name tests need no special rights, while the namespace tests first check
 * for what they need and skip otherwise. Cleanup hangs on object lifetime, so some tests copy a
 * pid or a name out of an inner scope and then look for it after the scope has closed. The last
 * test builds from the bottom up: namespaces, a veth pair, then two peers that reach each other
 * across it.
 */
#include "tests/support/netns.hpp"
#include "tests/support/poll.hpp"
#include "tests/support/process.hpp"
#include "tests/support/wireguard_go.hpp"

#include <gtest/gtest.h>

#include <net/if.h>
#include <unistd.h>

using namespace tulvo::testsupport;
using namespace std::chrono_literals;

namespace {

// GTEST_SKIP returns from the enclosing function, so this belongs directly in a test body; inside
// a helper the test would carry on.
#define SKIP_WITHOUT_NETNS()                                 \
    if (auto why = netnsUnavailable()) GTEST_SKIP() << *why; \
    if (!missingPrograms({"ping"}).empty()) GTEST_SKIP() << "no ping"

TEST(Process, ReportsExitCodeAndOutput) {
    auto r = runCommand({"sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(r.output.find("out"), std::string::npos);
    EXPECT_NE(r.output.find("err"), std::string::npos);
    // 127 is the shell's convention for a command not found, kept apart from the program's own
    // codes such as the 3 above.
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
    // Signal 0 delivers nothing and just tests for existence. A zombie would still be found, so
    // failure here means the child was waited for too.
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

TEST(Names, AreUniqueAndFitInterfaceNames) {
    auto a = uniqueName("averyverylongprefix");
    auto b = uniqueName("averyverylongprefix");
    EXPECT_NE(a, b);
    // Linux interface names hold 15 characters plus the terminating zero.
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

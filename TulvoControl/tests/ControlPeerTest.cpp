/*
 * Exercises the peer checks in two stages: pure functions that map executable paths to install
 * prefixes and back, then the checks themselves on connected sockets. The socket tests run a
 * helper executable in child processes, since who a peer is depends on its process, its user and
 * the file it runs. The fixture copies that helper to the places an installed app and client would
 * have, starts one copy as server and another as checker, and compares the line the checker
 * prints. Tests that need a second user or files owned by root skip themselves without root.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "ControlTestSupport.hpp"
#include "TulvoControl/ControlPeer.hpp"
#include "TulvoControl/ControlTransport.hpp"

namespace tulvo {
namespace {

using testing::Child;
using testing::Fd;
using testing::TempDir;

const std::string peerHelper = TULVO_CONTROL_TEST_PEER;

// Turns a check that throws into a yes or no. A refusal has to be exactly untrustedPeer: another
// ControlTransportError still gives false but also fails the test, so a broken socket can't pass
// for a refusal.
bool accepts(void (*check)(int), int fd) {
    try {
        check(fd);
        return true;
    } catch (const ControlTransportError& e) {
        EXPECT_EQ(e, ControlTransportError::untrustedPeer());
        return false;
    }
}

TEST(ControlPeer, InstallPrefixOfAnExecutable) {
    // The prefix is what stands before bin/<name> or libexec/tulvo/<name>. So /usr/libexec/tulvo
    // has none, being one level short of the second layout, and /bin/tulvo gives "/" rather than
    // an empty string.
    const struct {
        const char* path;
        std::optional<std::string> prefix;
    } cases[] = {
        {"/usr/bin/Tulvo", "/usr"},
        {"/opt/tulvo/libexec/tulvo/tulvo", "/opt/tulvo"},
        {"/bin/tulvo", "/"},
        {"/home/me/build/tulvo", std::nullopt},
        {"/usr/libexec/tulvo", std::nullopt},
        {"tulvo", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ControlPeer::installPrefixOf(c.path), c.prefix) << c.path;
}

TEST(ControlPeer, RequirementOnlyFromAPlainAbsolutePrefix) {
    const auto usr = ControlPeer::appRequirement("/usr");
    ASSERT_TRUE(usr);
    EXPECT_EQ(usr->executablePath, "/usr/bin/Tulvo");
    // The team identifier is the prefix itself.
    EXPECT_EQ(usr->teamIdentifier, "/usr");
    const auto root = ControlPeer::appRequirement("/");
    ASSERT_TRUE(root);
    // The root prefix already ends in a slash, so joining must not give "//bin/Tulvo".
    EXPECT_EQ(root->executablePath, "/bin/Tulvo");
    ASSERT_TRUE(ControlPeer::appRequirement("/opt/tulvo-1.0_x+y"));
    // Refused are empty and relative prefixes, a trailing slash, empty or dot components, and
    // characters beyond the plain set, such as a space, a quote, a newline, a non-ASCII letter or
    // an asterisk.
    for (const char* bad :
         {"", "usr", "/usr/", "/a//b", "/a/../b", "/a/./b", "/a b", "/a\"b", "/a\nb", "/caf\xc3\xa9", "/a*"})
        EXPECT_FALSE(ControlPeer::appRequirement(bad)) << bad;
}

TEST(ControlPeer, SameUserInAnUninstalledProcess) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const Fd a(fds[0]), b(fds[1]);
    // This process made both ends of the pair, so the peer's user is its own.
    EXPECT_TRUE(accepts(ControlPeer::requireSameUser, a.get()));
    // This test runs from a build tree, which is no install prefix: no peer is the app then,
    // not even this very process.
    EXPECT_FALSE(ControlPeer::ownTeamIdentifier());
    EXPECT_FALSE(accepts(ControlPeer::requireSignedApp, a.get()));
}

TEST(ControlPeer, AnotherUserIsRefusedByBothChecks) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as nobody";
    TempDir dir;
    // The child runs as uid 65534 and must be able to pass through this directory to reach both
    // the helper and the socket.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string helper = dir / "peer";
    testing::copyExecutable(peerHelper, helper, 0755);
    const std::string path = dir / "open.sock";
    Fd listener = testing::listenAt(path);
    // Connecting to a Unix socket needs write permission on its file, so without this the child
    // would fail before either check could run.
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);

    Child nobody({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", helper, "exchange",
                  path, "{}"});
    ASSERT_TRUE(nobody.started());
    // Waiting at most 20 seconds makes a child that never connects fail the test instead of
    // blocking accept4 forever.
    pollfd p{listener.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    const Fd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(peer.get(), 0);
    EXPECT_FALSE(accepts(ControlPeer::requireSameUser, peer.get()));
    EXPECT_FALSE(accepts(ControlPeer::requireSignedApp, peer.get()));
}

// Installed copies of the helper play the app and the command-line client.
class InstalledPeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: installed executables are owned by root";
        ASSERT_EQ(::chmod(prefix.path().c_str(), 0755), 0);
        ASSERT_EQ(::chmod(other.path().c_str(), 0755), 0);
        testing::copyExecutable(peerHelper, app, 0755);
        testing::copyExecutable(peerHelper, client, 0755);
    }

    // What the client at clientPath, with the given check, makes of a server run as `server`
    // (its arguments after the executable; "{socket}" stands for the socket's path).
    std::string verdict(std::vector<std::string> server, const std::string& clientPath, const char* check) {
        // A new name for each run, s1.sock, s2.sock and so on, keeps one server's socket file out
        // of the next run's way.
        const std::string socket = prefix / ("s" + std::to_string(++count) + ".sock");
        for (auto& argument : server)
            if (argument == "{socket}") argument = socket;
        Child serving(server);
        // The helper prints this only once its socket is listening, so the checker can't connect
        // too early. In impostor mode the app prints it after the exec, so the process has already
        // changed by then.
        EXPECT_EQ(serving.readLine(), "ready");
        Child checker({clientPath, "check", check, socket});
        const std::string line = checker.readLine();
        checker.finish();
        // The server ends after the verdict is read, so it is still running while the checker
        // inspects it.
        serving.finish();
        return line;
    }
    std::string verdict(const std::string& serverPath, const std::string& clientPath, const char* check) {
        return verdict({serverPath, "listen", "{socket}"}, clientPath, check);
    }

    // Stays above app and client, whose initialisers use it: members are initialised in the order
    // of declaration.
    TempDir prefix{"prefix"};
    TempDir other{"other"};
    const std::string app = prefix / "bin/Tulvo";
    const std::string client = prefix / "libexec/tulvo/tulvo";
    int count = 0;
};

TEST_F(InstalledPeerTest, OnlyTheInstalledAppPassesTheAppCheck) {
    const std::string refused = "refused: " + ControlTransportError::untrustedPeer().errorDescription();
    const std::string impostor = prefix / "bin/Impostor";
    testing::copyExecutable(peerHelper, impostor, 0755);
    const std::string otherApp = other / "bin/Tulvo";
    testing::copyExecutable(peerHelper, otherApp, 0755);
    const std::string loose = prefix / "libexec/tulvo/loose";
    // Mode 0775 adds write permission for the group to the 0755 of the regular client.
    testing::copyExecutable(peerHelper, loose, 0775);

    // Every process here runs as root, so the same-user check accepts each row. Only the
    // signed-app column tells the app from the others.
    const struct {
        const char* name;
        std::vector<std::string> server;
        std::string client;
        std::string sameUser, signedApp;
    } cases[] = {
        {"theApp", {app, "listen", "{socket}"}, client, "accepted", "accepted"},
        {"impostorOutsideThePrefix", {peerHelper, "listen", "{socket}"}, client, "accepted", refused},
        {"impostorInThePrefix", {impostor, "listen", "{socket}"}, client, "accepted", refused},
        {"appOfAnotherPrefix", {otherApp, "listen", "{socket}"}, client, "accepted", refused},
        {"clientNotInstalled", {app, "listen", "{socket}"}, peerHelper, "accepted", refused},
        {"clientWritableByItsGroup", {app, "listen", "{socket}"}, loose, "accepted", refused},
        // The impostor called listen() and so is the process the credentials name; it then ran the
        // real app in that process while a child of its own serves the connections.
        {"impostorThatBecameTheApp", {impostor, "impostor", "{socket}", app}, client, "accepted", refused},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(verdict(c.server, c.client, "same-user"), c.sameUser) << c.name;
        EXPECT_EQ(verdict(c.server, c.client, "signed-app"), c.signedApp) << c.name;
    }
    // An app executable that others may change is no longer the app.
    ASSERT_EQ(::chmod(app.c_str(), 0757), 0);
    // Comes after the table because its rows need the app at mode 0755.
    EXPECT_EQ(verdict(app, client, "signed-app"), refused);
}

}  // namespace
}  // namespace tulvo

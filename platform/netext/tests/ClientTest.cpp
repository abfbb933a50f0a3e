// The app-side client on its own, against a plain listening socket that stands in for tulvo-netd.
#include "platform/netext/Client.hpp"
#include "tests/support/process.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace tulvo::netext {
namespace {

// A socket that takes connections into its backlog and never answers, as a busy daemon would.
class SilentListener {
  public:
    explicit SilentListener(const std::string& path) : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              listen(fd_, 64) == 0;
    }
    ~SilentListener() {
        if (fd_ >= 0) close(fd_);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    bool ok() const { return ok_; }

  private:
    int fd_;
    bool ok_ = false;
};

// A client told to end while a reconnect is due must not connect any more: a connection it opened
// after that kept its I/O thread busy, and its destructor waited for that thread for good. The
// service coming back just as the client is dropped (a daemon restarted under a test or an app
// quitting) is when it happens; a reconnect delay of zero keeps an attempt due nearly all the time.
TEST(Client, EndsAtOnceWhileAReconnectIsDue) {
    char pattern[] = "/tmp/tulvo-client-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string path = dir + "/s" + std::to_string(round);
        ClientOptions options;
        options.socketPath = path;
        options.reconnectDelay = std::chrono::milliseconds(0);
        auto client = std::make_unique<Client>(nullptr, options);
        auto listener = std::make_shared<std::unique_ptr<SilentListener>>();
        auto ended = std::make_shared<std::promise<bool>>();
        auto endedFuture = ended->get_future();
        // The service appears and the client is dropped right after, on a thread of its own so
        // that a destructor that never returns fails the test instead of hanging it.
        std::thread([raw = client.release(), path, listener, ended] {
            *listener = std::make_unique<SilentListener>(path);
            const bool listening = (*listener)->ok();
            delete raw;
            ended->set_value(listening);
        }).detach();
        if (endedFuture.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // The thread still holds the client; both are left to the end of the process.
            std::filesystem::remove_all(dir);
            FAIL() << "the client's destructor did not return within 20 s (it connected after it was told "
                      "to end)";
        }
        ASSERT_TRUE(endedFuture.get()) << "cannot listen on " << path;
        listener->reset();
        unlink(path.c_str());
    }
    std::filesystem::remove_all(dir);
}

// What a request answers when no connection can be made: the socket's answer decides whether the
// user may not use tulvo-netd yet or it does not run.
std::optional<Error> unreachableAnswer(const std::string& path) {
    ClientOptions options;
    options.socketPath = path;
    Client client(nullptr, options);
    std::promise<std::optional<Error>> answer;
    client.removeConfiguration("none", [&](std::optional<Error> e) { answer.set_value(e); });
    auto future = answer.get_future();
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return std::nullopt;
    return future.get();
}

TEST(Client, AServiceThatIsNotThereIsNotRunning) {
    char pattern[] = "/tmp/tulvo-client-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    // No socket at all, and a socket file that no one listens on any more.
    const std::string stale = dir + "/stale.sock";
    {
        SilentListener gone(stale);
        ASSERT_TRUE(gone.ok());
    }
    for (const std::string& path : {dir + "/missing.sock", stale}) {
        const std::optional<Error> e = unreachableAnswer(path);
        ASSERT_TRUE(e) << path;
        EXPECT_EQ(e->domain, netdErrorDomain);
        EXPECT_EQ(e->code, static_cast<std::int64_t>(NetdErrorCode::notRunning)) << path;
        EXPECT_EQ(e->localizedDescription, "tulvo-netd is not running: nothing listens on " + path + ".");
    }
    std::filesystem::remove_all(dir);
}

// The app of a user outside the socket's group (one who has not logged in again since joining
// it): the socket refuses the connection.
TEST(Client, ASocketThatRefusesTheUserSaysSo) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the client as another user";
    char pattern[] = "/tmp/tulvo-client-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    const std::string path = dir + "/netd.sock";
    SilentListener root(path);
    ASSERT_TRUE(root.ok());
    ASSERT_EQ(chmod(path.c_str(), 0660), 0);  // root and its group
    // A copy the other user reaches, wherever the build folder is.
    const std::string client = dir + "/netext_test_client";
    testsupport::installProgram(TULVO_TEST_CLIENT_PATH, client);
    const std::string output = testsupport::runCommand({"setpriv", "--reuid=65534", "--regid=65534",
                                                        "--clear-groups", client, path, "remove", "none"})
                                   .output;
    EXPECT_NE(output.find("\"code\":15"), std::string::npos) << output;
    EXPECT_NE(output.find("tulvo-netd refused the connection: this user may not use " + path + "."),
              std::string::npos)
        << output;
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tulvo::netext

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "ControlServerTestSupport.hpp"
#include "TulvoControl/ControlClient.hpp"
#include "TulvoControl/ControlLine.hpp"
#include "TulvoControl/ControlPeer.hpp"

namespace tulvo {
namespace {

using namespace std::chrono_literals;
using testing::errorOf;
using testing::Fd;
using testing::ServerSettings;
using testing::ServerTest;
using testing::TempDir;
using testing::TestHandler;

void acceptAnyPeer(int) {}

ControlClient clientFor(const std::string& path, double responseTimeout = 20) {
    return ControlClient{path, 5, responseTimeout, acceptAnyPeer};
}

// A server of the test's own that answers one connection with the given bytes.
class ScriptedServer {
  public:
    ScriptedServer(const std::string& path, std::string answer)
        : listener_(testing::listenAt(path)), thread_([this, answer = std::move(answer)] {
              Fd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
              std::string request;
              char chunk[4096];
              ssize_t n;
              while ((n = ::read(fd.get(), chunk, sizeof chunk)) > 0) request.append(chunk, n);
              received_ = request;
              testing::writeBlocking(fd.get(), answer);
          }) {}
    ~ScriptedServer() { thread_.join(); }
    // What the client sent (valid once the exchange is over).
    const std::string& received() const { return received_; }

  private:
    Fd listener_;
    std::string received_;
    std::thread thread_;
};

TEST(ControlClient, MissingOrStaleSocketIsUnavailable) {
    TempDir dir;
    const std::string stale = dir / "stale.sock";
    { Fd old = testing::listenAt(stale); }
    for (const auto& [path, code] :
         {std::pair{dir / "missing.sock", ENOENT}, std::pair{stale, ECONNREFUSED}}) {
        const auto error = errorOf([&] { clientFor(path).send(testing::listRequest()); });
        ASSERT_TRUE(error) << path;
        EXPECT_EQ(*error, ControlTransportError::socketUnavailable(path, code));
        EXPECT_TRUE(error->isSocketUnavailable());
    }
}

TEST(ControlClient, ReadsAnAnswerWithoutNewlineAndRefusesAMalformedOne) {
    TempDir dir;
    const std::string path = dir / "s.sock";
    {
        ScriptedServer server(path, testing::lineOf(testing::okResponse("fine")));
        EXPECT_EQ(clientFor(path).send(testing::upRequest("home")), testing::okResponse("fine"));
        EXPECT_EQ(server.received(), encodeControlLine(testing::upRequest("home")));
    }
    ::unlink(path.c_str());
    {
        ScriptedServer server(path, "{\"ok\":{}}\n");
        const auto error = errorOf([&] { clientFor(path).send(testing::listRequest()); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), ControlTransportError::Case::malformedResponse);
    }
    ::unlink(path.c_str());
    {
        ScriptedServer server(path, std::string(ControlLimits::maxResponseBytes + 1, ' '));
        EXPECT_EQ(errorOf([&] { clientFor(path).send(testing::listRequest()); }),
                  ControlTransportError::messageTooLarge());
    }
}

TEST(ControlClient, PeerCheckRunsBeforeAnythingIsSent) {
    TempDir dir;
    const std::string path = dir / "s.sock";
    ScriptedServer server(path, "");
    ControlClient client = clientFor(path);
    client.peerCheck = ControlPeer::requireSignedApp;  // this build tree is no installed app
    EXPECT_EQ(errorOf([&] { client.send(testing::listRequest()); }), ControlTransportError::untrustedPeer());
    // An empty check refuses as well.
    ::unlink(path.c_str());
    ScriptedServer second(path, "");
    client.peerCheck = nullptr;
    EXPECT_EQ(errorOf([&] { client.send(testing::listRequest()); }), ControlTransportError::untrustedPeer());
    // Neither server heard a byte (the destructors join after their connection closed).
    EXPECT_TRUE(server.received().empty());
}

TEST_F(ServerTest, ClientGetsTheRefusalOfATooLargeRequest) {
    // The server answers before reading everything; the client's write then meets a
    // closed connection, yet the answer is still there to read.
    startServer(ServerSettings().requestLimit(1024));
    const auto answer = clientFor(path).send(testing::statusRequest(std::string(900000, 'n')));
    EXPECT_EQ(answer, testing::failureResponse(ControlSocketServer::tooLargeText()));
}

TEST_F(ServerTest, ClientRefusesAnOversizedRequestItself) {
    startServer();
    const std::size_t overhead = encodeControlLine(testing::statusRequest("")).size();
    const std::string longest(ControlLimits::maxRequestBytes + 1 - overhead, 't');
    ASSERT_EQ(encodeControlLine(testing::statusRequest(longest)).size(), ControlLimits::maxRequestBytes + 1);
    EXPECT_EQ(clientFor(path).send(testing::statusRequest(longest)),
              TestHandler::answerFor(testing::statusRequest(longest)));
    // One byte more is refused before connecting: the server would have answered instead.
    EXPECT_EQ(errorOf([&] { clientFor(path).send(testing::statusRequest(longest + "t")); }),
              ControlTransportError::messageTooLarge());
    EXPECT_EQ(handler->received(), 1);
}

TEST_F(ServerTest, ClientTimeOuts) {
    startServer(ServerSettings().idle(0.5));
    // A peer check slower than the server's idle time-out: the server has given up.
    ControlClient slowCheck = clientFor(path);
    slowCheck.peerCheck = [](int) { std::this_thread::sleep_for(2s); };
    EXPECT_EQ(errorOf([&] { slowCheck.send(testing::listRequest()); }),
              ControlTransportError::connectionClosed());

    // A handler slower than the client's patience.
    handler->setMode(TestHandler::Mode::hold);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(errorOf([&] { clientFor(path, 0.2).send(testing::listRequest()); }),
              ControlTransportError::timedOut("waiting for a response"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

}  // namespace
}  // namespace tulvo

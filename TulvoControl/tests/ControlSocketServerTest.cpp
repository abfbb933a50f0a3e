/*
 * Runs a real server inside the test process and talks to it over its socket. The fixture's server
 * passes each decoded request to a TestHandler, which answers, holds, drops or throws as its mode
 * says, so a test decides how long a connection keeps its slot. Connections are served
 * concurrently with the test, so tests wait on the handler's counters before they change the mode,
 * release replies or stop the server. Clients are either a whole exchange or split into
 * sendRequest and answerOn, which lets many of them be open at once.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "ControlServerTestSupport.hpp"
#include "TulvoControl/ControlClient.hpp"
#include "TulvoControl/ControlLine.hpp"
#include "TulvoControl/ControlPeer.hpp"
#include "TulvoControl/ControlSocketLocation.hpp"

namespace tulvo {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::errorOf;
using testing::eventually;
using testing::Fd;
using testing::rawExchange;
using testing::ServerSettings;
using testing::ServerTest;
using testing::TestHandler;
using Clock = std::chrono::steady_clock;

// The exact line a client reads for a failure, without its newline, to compare with rawExchange
// and answerOn.
std::string failureLine(const std::string& text) {
    return testing::lineOf(testing::failureResponse(text));
}

// Checks only for the same user, since the server here is the test process, which is not an
// installed app.
ControlClient clientFor(const std::string& path) {
    return ControlClient{path, 5, 20, ControlPeer::requireSameUser};
}

// A connection that has sent nothing yet.
Fd connectSilently(const std::string& path) {
    return Fd(connectControlSocket(path, 20));
}

// Reads what the server sends on fd: its answer, or absent when it closes without one.
std::optional<std::string> answerOn(int fd) {
    // The 30 seconds outlast the server's default time-outs of 20, so a silent connection is
    // closed by the server first. Running into this deadline is a different error and fails the
    // expectation.
    try {
        return readControlLine(fd, ControlLimits::maxResponseBytes, controlDeadline(30), "waiting");
    } catch (const ControlTransportError& e) {
        EXPECT_EQ(e, ControlTransportError::connectionClosed());
        return std::nullopt;
    }
}

// A connection that has sent a whole request and waits for its answer.
Fd sendRequest(const std::string& path, const ControlRequest& request) {
    // The half-close ends only the sending side, and the answer can still be read. The caller must
    // keep the returned descriptor open for as long as it wants that answer.
    Fd fd(connectControlSocket(path, 20));
    writeAll(encodeControlLine(request), fd.get(), controlDeadline(20), "sending");
    ::shutdown(fd.get(), SHUT_WR);
    return fd;
}

TEST_F(ServerTest, AnswersOneRequestPerConnection) {
    startServer();
    const ControlResponse answer = clientFor(path).send(testing::statusRequest("home"));
    // The answer's text names the request, so a match shows that it arrived with its content.
    EXPECT_EQ(answer, TestHandler::answerFor(testing::statusRequest("home")));
    ASSERT_EQ(handler->requests().size(), 1u);
    EXPECT_EQ(handler->requests()[0], testing::statusRequest("home"));

    // Without a newline, ended by a half-close.
    std::string line = encodeControlLine(testing::listRequest());
    line.pop_back();
    EXPECT_EQ(rawExchange(path, line), testing::lineOf(TestHandler::answerFor(testing::listRequest())));

    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::lstat((path + ".lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::lstat(directory.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ServerTest, RefusesLinesItCannotServe) {
    constexpr std::size_t limit = 64;
    startServer(ServerSettings().requestLimit(limit));
    std::string list = encodeControlLine(testing::listRequest());
    list.pop_back();
    // The limit doesn't count the newline: the request is padded with spaces to 64 bytes and is
    // served, while one more space makes 65 and is refused. The request must be shorter than the
    // limit, or the unsigned subtraction would wrap.
    const std::string exact = list + std::string(limit - list.size(), ' ');
    const std::string served = testing::lineOf(TestHandler::answerFor(testing::listRequest()));
    const std::string tooMuch = failureLine(ControlSocketServer::tooLargeText());
    const std::string misunderstood = failureLine(ControlSocketServer::misunderstoodRequestText());
    const struct {
        const char* name;
        std::string bytes;
        std::string answer;
    } cases[] = {
        {"exactLimit", exact + "\n", served},
        {"oneByteOver", exact + " \n", tooMuch},
        {"oneByteOverUnterminated", exact + " ", tooMuch},
        {"farOver", std::string(1 << 20, ' ') + "\n", tooMuch},
        {"emptyLine", "\n", misunderstood},
        {"notJSON", "hello\n", misunderstood},
        {"unknownCase", "{\"nope\":{}}\n", misunderstood},
        {"missingField", "{\"up\":{}}\n", misunderstood},
    };
    // In the farOver case the server may answer before it has taken the whole megabyte.
    // rawExchange therefore ignores a failed write and reads the answer anyway.
    for (const auto& c : cases) EXPECT_EQ(rawExchange(path, c.bytes), c.answer) << c.name;
    // Of the eight lines only exactLimit reaches the handler.
    EXPECT_EQ(handler->received(), 1);
    // The texts are spelled out here because the table above takes them from the server itself and
    // would accept any wording.
    EXPECT_EQ(
        misunderstood,
        failureLine("Tulvo didn't understand the request. Update Tulvo and tulvo so their versions match."));
    EXPECT_EQ(tooMuch, failureLine("That is too much to send to Tulvo at once. Use a smaller file."));
}

TEST_F(ServerTest, SilenceAndStalledRequestsAreClosedWithoutAnswer) {
    // The two limits differ so that each can be seen: 0.5 seconds for a connection that sends
    // nothing, 1 second for a request that has begun.
    startServer(ServerSettings().io(1).idle(0.5));
    auto start = Clock::now();
    Fd silent = connectSilently(path);
    EXPECT_EQ(answerOn(silent.get()), std::nullopt);
    EXPECT_GE(Clock::now() - start, 500ms);

    Fd partial = connectSilently(path);
    // There is no newline and no half-close, so the server can't take this as a finished request
    // and has to time out.
    ASSERT_TRUE(testing::writeBlocking(partial.get(), "{\"li"));
    start = Clock::now();
    EXPECT_EQ(answerOn(partial.get()), std::nullopt);
    EXPECT_GE(Clock::now() - start, 1000ms);
    EXPECT_EQ(handler->received(), 0);
}

TEST_F(ServerTest, StaleSocketOfACrashedInstanceIsReplaced) {
    // No server has started yet, so the directory for the leftover socket has to be made here.
    ensurePrivateDirectory(directory);
    { Fd old = testing::listenAt(path); }  // its owner is gone; the file stays
    startServer();
    EXPECT_NO_THROW(clientFor(path).send(testing::listRequest()));
}

TEST_F(ServerTest, SecondServerOnThePathIsAlreadyRunning) {
    startServer();
    auto second = makeServer();
    EXPECT_EQ(errorOf([&] { second->start(); }), ControlTransportError::alreadyRunning(path));
    // Destroying the server that failed to start must not remove the socket of the running one,
    // which the next request shows.
    second.reset();
    EXPECT_NO_THROW(clientFor(path).send(testing::listRequest()));
}

TEST_F(ServerTest, RegularFileInTheWayIsLeftAlone) {
    ensurePrivateDirectory(directory);
    { std::ofstream(path) << "keep me"; }
    // Kept in the fixture, since the same object has to start successfully further down.
    server = makeServer();
    EXPECT_EQ(errorOf([&] { server->start(); }), ControlTransportError::io("bind", EEXIST));
    std::ifstream in(path);
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "keep me");
    // The failed start released the lock: another server can start once the file is gone.
    ::unlink(path.c_str());
    EXPECT_NO_THROW(server->start());
}

TEST_F(ServerTest, StartAndStopAreIdempotentAndRestartable) {
    startServer();
    // A second start on a running server does nothing; in particular it doesn't report its own
    // socket as alreadyRunning.
    EXPECT_NO_THROW(server->start());
    EXPECT_NO_THROW(clientFor(path).send(testing::listRequest()));
    server->stop();
    server->stop();
    struct stat st {};
    EXPECT_NE(::lstat(path.c_str(), &st), 0);
    // Stopping removes the socket but leaves the lock file in place.
    EXPECT_EQ(::lstat((path + ".lock").c_str(), &st), 0);
    const auto gone = errorOf([&] { clientFor(path).send(testing::listRequest()); });
    ASSERT_TRUE(gone);
    EXPECT_EQ(*gone, ControlTransportError::socketUnavailable(path, ENOENT));
    server->start();
    EXPECT_NO_THROW(clientFor(path).send(testing::listRequest()));
}

TEST_F(ServerTest, StopLeavesASocketSomeoneElseBoundAlone) {
    startServer();
    // Puts a different socket at the same path while the server still runs, so the path alone no
    // longer tells whose it is.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    Fd theirs = testing::listenAt(path);
    struct stat before {
    }, after{};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    server->stop();
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    // The same inode means the file is the very one bound above, not merely something at that
    // path.
    EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(ServerTest, StartRefusesAnUnsafeOrTooLongPath) {
    // The directory exists before the start, with read and search permission for others, and start
    // must refuse it rather than tighten it.
    ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0);
    server = makeServer();
    EXPECT_EQ(errorOf([&] { server->start(); }), ControlTransportError::insecureDirectory(directory));

    // The part after home alone has 114 bytes, more than the 108 that a Unix socket address holds
    // on Linux.
    const std::string longPath = home.path() + "/" + std::string(100, 'd') + "/control.sock";
    auto longServer = ControlSocketServer::create(longPath, 1024, 1, 1, ::geteuid(), 1, handler);
    EXPECT_EQ(errorOf([&] { longServer->start(); }), ControlTransportError::pathTooLong(longPath));
}

TEST_F(ServerTest, ConnectionLimitParksOneAndShutsDownTheOldestSilent) {
    startServer(ServerSettings().connections(32));
    handler->setMode(TestHandler::Mode::hold);
    std::map<std::string, Fd> waiting;  // by tunnel name
    auto send = [&](const std::string& name) {
        waiting[name] = sendRequest(path, testing::statusRequest(name));
    };
    // Answers the oldest held request and checks that its own client got the answer.
    auto releaseAndCheck = [&] {
        // Requests may reach the handler in another order than they were sent, so the client is
        // looked up by the name in the request.
        const auto request = handler->releaseOne();
        ASSERT_TRUE(request);
        const std::string name = testing::tunnelOf(*request);
        EXPECT_EQ(answerOn(waiting.at(name).get()), testing::lineOf(TestHandler::answerFor(*request)));
        waiting.erase(name);
    };
    // Fills 31 of the 32 slots with held requests and leaves one for the silent connection.
    for (int i = 0; i < 31; ++i) send(std::to_string(i));
    ASSERT_TRUE(eventually([&] { return handler->received() == 31; }));

    // The 32nd is silent; the 33rd finds the server full, so the silent one is shut down
    // without an answer and the 33rd takes its place.
    Fd silent = connectSilently(path);
    send("33rd");
    EXPECT_EQ(answerOn(silent.get()), std::nullopt);
    // These are the first 31 and the 33rd; the silent connection never sent a request.
    ASSERT_TRUE(eventually([&] { return handler->received() == 32; }));

    // With nobody silent, the 34th waits parked and the 35th in the backlog until slots free.
    send("34th");
    send("35th");
    // That nothing happens can't be waited for, so the test gives the server some time and then
    // checks that the count stood still.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(handler->received(), 32);
    // Each release frees one slot, which lets exactly one more request in: the 34th here, the 35th
    // after the next.
    releaseAndCheck();
    ASSERT_TRUE(eventually([&] { return handler->received() == 33; }));
    releaseAndCheck();
    ASSERT_TRUE(eventually([&] { return handler->received() == 34; }));

    while (handler->heldCount() > 0) releaseAndCheck();
    EXPECT_TRUE(waiting.empty());
    // There were 35 connections, and all but the silent one were served.
    EXPECT_EQ(handler->received(), 34);
}

TEST_F(ServerTest, BurstBeyondTheLimitLosesNoAnswer) {
    // Clients that have sent their request are not silent, even before their flow reads it.
    startServer(ServerSettings().connections(4));
    for (int round = 0; round < 5; ++round) {
        std::vector<Fd> clients;
        // All 24 requests are sent before any answer is read, six times as many as there are
        // slots. A client wrongly taken for silent would find its connection closed below.
        for (int i = 0; i < 24; ++i) clients.push_back(sendRequest(path, testing::listRequest()));
        for (auto& fd : clients)
            EXPECT_EQ(answerOn(fd.get()), testing::lineOf(TestHandler::answerFor(testing::listRequest())));
    }
}

TEST_F(ServerTest, StopClosesTheParkedConnectionButAnswersThoseInFlight) {
    startServer(ServerSettings().connections(2));
    handler->setMode(TestHandler::Mode::hold);
    Fd first = sendRequest(path, testing::upRequest("a"));
    Fd second = sendRequest(path, testing::upRequest("b"));
    // Both slots must be taken before the third client connects, or that one could get a slot
    // instead of being parked.
    ASSERT_TRUE(eventually([&] { return handler->received() == 2; }));
    Fd parked = sendRequest(path, testing::upRequest("c"));
    std::this_thread::sleep_for(50ms);  // let the accept pass park it

    server->stop();
    EXPECT_EQ(answerOn(parked.get()), std::nullopt);
    // The replies are given only after stop has returned, so connections in flight must outlive
    // it.
    handler->releaseAll();
    EXPECT_EQ(answerOn(first.get()), testing::lineOf(TestHandler::answerFor(testing::upRequest("a"))));
    EXPECT_EQ(answerOn(second.get()), testing::lineOf(TestHandler::answerFor(testing::upRequest("b"))));
    // The parked request never reached the handler.
    EXPECT_EQ(handler->received(), 2);
}

TEST_F(ServerTest, SlotsAreNeverLost) {
    // With two slots and three rounds, an ending that lost one slot each time would have used up
    // both by the second round. The short time-outs keep the rounds brief.
    startServer(ServerSettings().io(1).idle(0.5).connections(2).requestLimit(128));
    const std::string list = encodeControlLine(testing::listRequest());
    // Every way a connection can end without an answer from the handler.
    for (int round = 0; round < 3; ++round) {
        { Fd gone = connectSilently(path); }  // closes at once
        {
            Fd silent = connectSilently(path);
            EXPECT_FALSE(answerOn(silent.get()));
        }  // idle time-out
        {
            Fd stalled = connectSilently(path);
            testing::writeBlocking(stalled.get(), "{");
            EXPECT_FALSE(answerOn(stalled.get()));
        }
        // This and the next are answered by the server itself, without the handler: 4096 bytes
        // exceed the limit of 128, and the other line is not valid JSON.
        EXPECT_TRUE(rawExchange(path, std::string(4096, 'x')));  // too large
        EXPECT_TRUE(rawExchange(path, "}{\n"));                  // misunderstood
        {
            const int received = handler->received();
            {
                Fd leaves = connectSilently(path);  // sends and leaves before the answer
                testing::writeBlocking(leaves.get(), list);
            }
            // Its flow may be scheduled late; let it reach the handler before the modes change.
            EXPECT_TRUE(eventually([&] { return handler->received() == received + 1; }));
        }
        handler->setMode(TestHandler::Mode::drop);
        // The handler lets go of the reply without calling it, and the server must then close the
        // connection. The throwing handler below has to end the same way.
        EXPECT_EQ(rawExchange(path, list), std::nullopt);
        handler->setMode(TestHandler::Mode::fail);
        EXPECT_EQ(rawExchange(path, list), std::nullopt);
        handler->setMode(TestHandler::Mode::answer);
    }
    // Both slots are free again: two requests are in the handler at once.
    handler->setMode(TestHandler::Mode::hold);
    const int before = handler->received();
    Fd a = sendRequest(path, testing::listRequest());
    Fd b = sendRequest(path, testing::listRequest());
    // Held requests keep their slots, so if one slot had been lost the count would stop at before
    // + 1.
    EXPECT_TRUE(eventually([&] { return handler->received() == before + 2; }));
    handler->releaseAll();
    EXPECT_TRUE(answerOn(a.get()));
    EXPECT_TRUE(answerOn(b.get()));
}

TEST_F(ServerTest, AnswersItCannotSendAreReplaced) {
    startServer();
    handler->setMode(TestHandler::Mode::hold);
    // The size of an answer with empty text, newline included. The limit doesn't count the
    // newline, hence the + 1 below: with a limit of 1000 and an overhead of 20, 981 letters make a
    // line of 1000 bytes and its newline.
    const std::size_t overhead = encodeControlLine(testing::okResponse("")).size();
    const std::string longest(ControlLimits::maxResponseBytes + 1 - overhead, 'r');
    const auto largest = testing::okResponse(longest);
    const struct {
        const char* name;
        ControlResponse response;
        std::string answer;
    } cases[] = {
        {"largestThatFits", largest, testing::lineOf(largest)},
        {"oneByteLarger", testing::okResponse(longest + "r"),
         failureLine("Tulvo's answer is larger than tulvo accepts.")},
    };
    for (const auto& c : cases) {
        Fd fd = sendRequest(path, testing::listRequest());
        // releaseOne does nothing when no request is held, so the request has to arrive first.
        ASSERT_TRUE(eventually([&] { return handler->heldCount() == 1; }));
        handler->releaseOne(c.response);
        const auto answer = answerOn(fd.get());
        ASSERT_TRUE(answer) << c.name;
        // Compares inside EXPECT_TRUE and prints 120 characters, because EXPECT_EQ would print
        // both huge lines on a failure.
        EXPECT_TRUE(*answer == c.answer) << c.name << ": " << answer->substr(0, 120);
    }
}

TEST_F(ServerTest, PeerOfAnotherUidIsRefused) {
    // Allowing only a uid that isn't the test's own makes the test itself the foreign user, so
    // this needs no root.
    startServer(ServerSettings().uid(::geteuid() + 1));
    EXPECT_EQ(rawExchange(path, encodeControlLine(testing::listRequest())),
              failureLine("Only the user who is running Tulvo can control it."));
    EXPECT_EQ(handler->received(), 0);
}

TEST_F(ServerTest, ClientRunningAsNobodyIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as nobody";
    startServer();
    // Open the way to the socket so that another user can reach it at all.
    ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
    // Mode 0711 lets others pass through without listing. It is set after the start, which refuses
    // a directory that isn't private.
    ASSERT_EQ(::chmod(directory.c_str(), 0711), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    const std::string helper = home / "peer";
    testing::copyExecutable(TULVO_CONTROL_TEST_PEER, helper, 0755);
    std::string line = encodeControlLine(testing::listRequest());
    // The helper adds the newline itself.
    line.pop_back();
    Child nobody({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", helper, "exchange",
                  path, line});
    // With the file permissions opened, the refusal comes from the server's own check of the user.
    EXPECT_EQ(nobody.readLine(), failureLine(ControlSocketServer::otherUserText()));
    nobody.finish();
    EXPECT_EQ(handler->received(), 0);
}

}  // namespace
}  // namespace tulvo

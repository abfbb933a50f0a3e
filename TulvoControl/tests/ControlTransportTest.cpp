/*
 * Runs the control socket transport over real Unix sockets: line framing, full writes, deadline
 * arithmetic, connecting, and the texts and equality of its error type. A failing call goes
 * through errorOf, which turns the thrown error into an optional that is then compared with an
 * expected value. Reads and writes take an absolute deadline made by controlDeadline, while
 * connectControlSocket takes a relative time-out in seconds. Where one end would stall without the
 * other, a second thread drives the far end and is joined before the results are checked.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <optional>
#include <thread>

#include "ControlTestSupport.hpp"
#include "TulvoControl/ControlTransport.hpp"

namespace tulvo {
namespace {

using testing::errorOf;
using testing::Fd;
using testing::TempDir;
using Case = ControlTransportError::Case;

// The same value controlDeadline gives for an infinite time-out, so a test using it fails on
// framing or on the peer and not on time.
constexpr std::uint64_t farDeadline() {
    return std::numeric_limits<std::uint64_t>::max();
}

// One exchange: the bytes sent, whether the sender then ends the stream, the limit given to the
// reader, and the line or error that must come out.
struct LineCase {
    const char* name;
    std::string sent;
    bool closeAfter;
    std::size_t limit;
    // When set, error is not looked at. An empty string here means a successful empty line, which
    // is different from nullopt.
    std::optional<std::string> line;  // expected line, or
    Case error = Case::messageTooLarge;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LineCase; failures then show the case name and not up to 400000 bytes of input.
void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(ReadLineTest, FramesOneLine) {
    const LineCase& c = GetParam();
    auto pair = testing::makeSocketPair();
    // A writer of its own: long lines do not fit in the socket buffer.
    std::thread writer([&] {
        testing::writeBlocking(pair.writer.get(), c.sent);
        // Ends only the sending direction, so the reader gets the bytes and then end of stream.
        // Without it the stream stays open, and the reader must stop at the newline or the limit
        // by itself.
        if (c.closeAfter) ::shutdown(pair.writer.get(), SHUT_WR);
    });
    std::optional<std::string> line;
    auto error =
        errorOf([&] { line = readControlLine(pair.reader.get(), c.limit, farDeadline(), "reading"); });
    pair.reader.reset();  // unblocks a writer that is still sending the rest
    // Joined ahead of the assertions: a failed ASSERT returns from the test, and destroying a
    // thread that is still joinable terminates the process.
    writer.join();
    if (c.line) {
        ASSERT_FALSE(error) << error->what();
        EXPECT_EQ(*line, *c.line);
    } else {
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), c.error);
    }
}

// Its own size serves as the limit in the cases with many reads, so the single extra byte of big +
// "y" is enough to go over.
const std::string big(200000, 'x');

// The limit counts the bytes before the newline: with limit 10, ten 'a' and a newline pass, eleven
// fail. At end of stream the bytes so far count as a line ("abc"), but no bytes at all is
// connectionClosed. Only '\n' ends a line, so '\r' remains part of it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadLineTest,
    ::testing::Values(LineCase{"ExactLimit", std::string(10, 'a') + "\n", false, 10, std::string(10, 'a')},
                      LineCase{"OneOverWithNewline", std::string(11, 'a') + "\n", false, 10, std::nullopt},
                      LineCase{"OneOverWithoutNewline", std::string(11, 'a'), true, 10, std::nullopt},
                      LineCase{"EndWithData", "abc", true, 10, std::string("abc")},
                      LineCase{"EndWithoutData", "", true, 10, std::nullopt, Case::connectionClosed},
                      LineCase{"LoneNewline", "\n", false, 10, std::string()},
                      LineCase{"RestDropped", "abc\ndef\n", false, 10, std::string("abc")},
                      LineCase{"CarriageReturnKept", "ab\r\n", false, 10, std::string("ab\r")},
                      LineCase{"ManyReadsExactLimit", big + "\n", false, big.size(), big},
                      LineCase{"ManyReadsOverLimit", big + "y\n", false, big.size(), std::nullopt},
                      LineCase{"ManyReadsOverLimitOpenEnded", big + big, false, big.size(), std::nullopt}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(ControlTransport, ExpiredDeadlineFailsEvenWhenReady) {
    auto pair = testing::makeSocketPair();
    // The line is in the socket buffer before the first read, so a time-out below shows that the
    // deadline takes precedence over available data.
    ASSERT_TRUE(testing::writeBlocking(pair.writer.get(), "ready\n"));
    // Each of these has to become a deadline that has already passed when the call looks at it,
    // NaN included.
    for (const double timeout : {0.0, -1.0, std::nan(""), -std::numeric_limits<double>::infinity()}) {
        auto error =
            errorOf([&] { readControlLine(pair.reader.get(), 100, controlDeadline(timeout), "words"); });
        ASSERT_TRUE(error) << timeout;
        // The phrase passed to the call is part of the error, so equality also checks that it was
        // carried through.
        EXPECT_EQ(*error, ControlTransportError::timedOut("words"));
        error = errorOf([&] { writeAll("x", pair.writer.get(), controlDeadline(timeout), "writing"); });
        ASSERT_TRUE(error) << timeout;
        EXPECT_EQ(*error, ControlTransportError::timedOut("writing"));
    }
    // Nothing to write returns at once, deadline or not.
    EXPECT_FALSE(errorOf([&] { writeAll("", pair.writer.get(), controlDeadline(0), "writing"); }));
}

TEST(ControlTransport, SilentPeerTimesOutAtTheDeadline) {
    auto pair = testing::makeSocketPair();
    // Taken before the deadline is computed, so the measured wait covers the whole 50 ms.
    const auto start = std::chrono::steady_clock::now();
    auto error = errorOf([&] { readControlLine(pair.reader.get(), 100, controlDeadline(0.05), "waiting"); });
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, ControlTransportError::timedOut("waiting"));
    // Only a lower bound, because a busy machine may wake the reader later than asked.
    EXPECT_GE(waited, std::chrono::milliseconds(50));
}

TEST(ControlTransport, DeadlineClampsUnrepresentableTimeOuts) {
    constexpr auto maxDeadline = std::numeric_limits<std::uint64_t>::max();
    // Deadlines count nanoseconds in 64 bits; a time-out too large for that must become the
    // maximum and not wrap to an early deadline.
    EXPECT_EQ(controlDeadline(std::numeric_limits<double>::infinity()), maxDeadline);
    EXPECT_EQ(controlDeadline(1e300), maxDeadline);
    EXPECT_EQ(controlDeadline(18446744073.709553), maxDeadline);  // just above 2^64 ns
    // Clock readings around the calls give bounds that hold however slowly the test runs: 1.5 s
    // adds 1500000000 ns, to no less than this reading and no more than one taken afterwards.
    const std::uint64_t before = controlClockNow();
    const std::uint64_t nanDeadline = controlDeadline(std::nan(""));
    EXPECT_LE(nanDeadline, controlClockNow());
    const std::uint64_t soon = controlDeadline(1.5);
    EXPECT_GE(soon, before + 1500000000ull);
    EXPECT_LE(soon, controlClockNow() + 1500000000ull);
}

TEST(ControlTransport, WriteToClosedPeerFailsWithoutSignal) {
    auto pair = testing::makeSocketPair();
    pair.reader.reset();
    // With SIGPIPE at its default action a raised signal would end the test process.
    auto error = errorOf([&] { writeAll("hello\n", pair.writer.get(), farDeadline(), "sending"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, ControlTransportError::io("write", EPIPE));
}

TEST(ControlTransport, WriteAllDeliversMoreThanTheSocketBuffer) {
    auto pair = testing::makeSocketPair();
    // At 3 MiB the data needs many partial writes, with writeAll waiting for the reader in
    // between. The newline is the last byte, so the line is one byte shorter than the limit passed
    // to the reader.
    std::string data(3 * 1024 * 1024, '\0');
    // The repeating alphabet makes a lost or repeated piece shift the letters that follow, unless
    // its length is a multiple of 26.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    data.back() = '\n';
    std::string received;
    std::thread reader(
        [&] { received = readControlLine(pair.reader.get(), data.size(), controlDeadline(60), "reading"); });
    writeAll(data, pair.writer.get(), controlDeadline(60), "sending");
    // received is written by the other thread and may be read only after this join.
    reader.join();
    EXPECT_EQ(received, data.substr(0, data.size() - 1));
}

TEST(ControlTransportError, TextsAndEquality) {
    const struct {
        ControlTransportError error;
        std::string text;
    } cases[] = {
        {ControlTransportError::socketUnavailable("/s", ENOENT),
         "nothing is listening on /s (No such file or directory)"},
        {ControlTransportError::pathTooLong("/p"),
         "socket path is longer than the 103 bytes a Unix socket allows: /p"},
        {ControlTransportError::insecureDirectory("/d"),
         "/d is not a private directory (mode 0700) owned by the current user"},
        {ControlTransportError::alreadyRunning("/s"), "another process is already serving /s"},
        {ControlTransportError::timedOut("connecting"), "timed out while connecting"},
        {ControlTransportError::io("write", EPIPE), "write failed: Broken pipe"},
        {ControlTransportError::malformedResponse("bad key"), "malformed response: bad key"},
        {ControlTransportError::connectionClosed(),
         "the connection was closed before a complete message arrived"},
        {ControlTransportError::messageTooLarge(), "message exceeds 1048576 bytes"},
        {ControlTransportError::untrustedPeer(),
         "the process on the other end of the socket could not be verified"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.errorDescription(), c.text);
        EXPECT_STREQ(c.error.what(), c.text.c_str());
        // The predicate must hold for the socketUnavailable row and for no other.
        EXPECT_EQ(c.error.isSocketUnavailable(), c.error.errorCase() == Case::socketUnavailable);
    }
    // Equality covers the details as well as the case: a different errno, path, phrase or
    // operation name makes two errors unequal.
    EXPECT_EQ(ControlTransportError::socketUnavailable("/s", ENOENT),
              ControlTransportError::socketUnavailable("/s", ENOENT));
    EXPECT_FALSE(ControlTransportError::socketUnavailable("/s", ENOENT) ==
                 ControlTransportError::socketUnavailable("/s", ECONNREFUSED));
    EXPECT_FALSE(ControlTransportError::socketUnavailable("/s", ENOENT) ==
                 ControlTransportError::socketUnavailable("/t", ENOENT));
    EXPECT_FALSE(ControlTransportError::timedOut("a") == ControlTransportError::timedOut("b"));
    EXPECT_FALSE(ControlTransportError::io("read", EIO) == ControlTransportError::io("write", EIO));
}

TEST(ConnectControlSocket, RefusalsNameThePathAndTheCause) {
    TempDir dir;
    const std::string stale = dir / "stale.sock";
    { Fd listener = testing::listenAt(stale); }  // closed: the file stays without a listener
    const std::string regular = dir / "file";
    // The temporary Fd closes the descriptor at the end of the statement, leaving an empty regular
    // file.
    Fd(::open(regular.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    // Each path fails for its own reason: no such file, a socket file that outlived its listener,
    // and a regular file used as a directory.
    const struct {
        std::string path;
        int code;
    } cases[] = {{dir / "missing.sock", ENOENT}, {stale, ECONNREFUSED}, {regular + "/x.sock", ENOTDIR}};
    for (const auto& c : cases) {
        // The returned descriptor belongs to the caller; close is reached only if the connection
        // unexpectedly succeeds.
        auto error = errorOf([&] { ::close(connectControlSocket(c.path, 1)); });
        ASSERT_TRUE(error) << c.path;
        EXPECT_EQ(*error, ControlTransportError::socketUnavailable(c.path, c.code));
        EXPECT_TRUE(error->isSocketUnavailable());
        EXPECT_EQ(error->errorDescription(),
                  "nothing is listening on " + c.path + " (" + systemErrorText(c.code) + ")");
    }
    // An empty name would reach the abstract namespace instead of a file.
    auto error = errorOf([&] { ::close(connectControlSocket("", 1)); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, ControlTransportError::io("connect", EINVAL));
}

TEST(ConnectControlSocket, PathLengthLimit) {
    TempDir dir;
    std::string path = dir.path() + "/";
    // Pads the path to exactly 103 bytes, 5 of them for ".sock": after a 28-byte prefix, 103 - 28
    // - 5 = 70 letters are added.
    path += std::string(103 - path.size() - 5, 'p') + ".sock";
    ASSERT_EQ(path.size(), 103u);
    Fd listener = testing::listenAt(path);
    Fd connected(connectControlSocket(path, 1));
    EXPECT_GE(connected.get(), 0);
    // The descriptor is handed over non-blocking and close-on-exec, so callers must expect EAGAIN
    // and programs they start do not inherit it.
    EXPECT_TRUE(::fcntl(connected.get(), F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(connected.get(), F_GETFD) & FD_CLOEXEC);

    // At 104 bytes the path must be refused for its length, although nothing listens there either.
    const std::string longer = path + "x";
    auto error = errorOf([&] { ::close(connectControlSocket(longer, 1)); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, ControlTransportError::pathTooLong(longer));
    EXPECT_NE(error->errorDescription().find(" 103 bytes "), std::string::npos);
}

// Fills the listen backlog of a listener that never accepts.
std::vector<Fd> fillBacklog(const std::string& path) {
    // Returned to the caller so that the queued connections stay open while the test runs.
    std::vector<Fd> pending;
    const sockaddr_un addr = testing::unixAddress(path);
    for (int i = 0; i < 64; ++i) {
        // Non-blocking, so connect reports a full backlog as EAGAIN at once; a blocking socket
        // would hang here.
        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            EXPECT_EQ(errno, EAGAIN);
            return pending;
        }
        pending.push_back(std::move(fd));
    }
    ADD_FAILURE() << "the backlog never filled";
    return pending;
}

TEST(ConnectControlSocket, FullBacklogIsRetriedUntilTheDeadline) {
    TempDir dir;
    const std::string path = dir / "busy.sock";
    // A backlog of 0 asks for the shortest queue, which fills after few connections.
    Fd listener = testing::listenAt(path, 0);
    auto pending = fillBacklog(path);

    auto error = errorOf([&] { ::close(connectControlSocket(path, 0.1)); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, ControlTransportError::timedOut("connecting"));

    // Room made while the client retries lets it through.
    std::thread acceptor([&] {
        // Gives the client time to meet the full backlog before a single accept frees a place.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::close(::accept(listener.get(), nullptr, nullptr));
    });
    std::optional<ControlTransportError> late;
    // Stays -1 if connecting throws, so the close at the end is skipped.
    int fd = -1;
    late = errorOf([&] { fd = connectControlSocket(path, 20); });
    acceptor.join();
    EXPECT_FALSE(late) << late->what();
    if (fd >= 0) ::close(fd);
}

}  // namespace
}  // namespace tulvo

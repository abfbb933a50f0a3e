// Newline-delimited JSON over a Unix stream socket, on an Asio executor, with descriptors passed
// alongside a line (SCM_RIGHTS). A descriptor sent with a line arrives no later than that line's
// first byte, so a receiver that takes descriptors in order when a line says it carries one
// always finds it. Every method runs on the channel's executor.
//
// The channel takes its turn on the executor like everyone else: it hands over one received line
// at a time, and writes a bounded amount of a streamed line at a time, before it lets other work
// run.
#pragma once

#include "UniqueFd.hpp"
#include "Wire.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tulvo::netext {

class Channel : public std::enable_shared_from_this<Channel> {
  public:
    struct Limits {
        std::size_t maxLine = 256 * 1024;       // longest line accepted
        std::size_t maxQueuedBytes = 16 << 20;  // output not yet taken by the peer before we give up
        std::chrono::milliseconds lineTimeout{
            0};                          // an unfinished line must be completed in time; 0: no limit
        bool acceptDescriptors = false;  // otherwise descriptors that arrive are closed
        // No more lines are read while more output than this waits for the peer, or while a
        // streamed line is being sent: a peer that does not read its answers cannot make the
        // channel hold more of them. 0: lines are always read.
        std::size_t pauseReadingAbove = 0;
        // When the peer shuts down its sending side, the lines it sent are still handed over, then
        // onPeerShutdown is called and the channel goes on sending; otherwise it closes (onClosed).
        bool keepSendingAfterPeerShutdown = false;
    };

    struct Handlers {
        std::function<void(std::string_view line)> onLine;
        std::function<void()> onOversized;     // a line longer than maxLine was dropped
        std::function<void()> onTimeout;       // an unfinished line was not completed in time
        std::function<void()> onClosed;        // the peer closed, an I/O error, or too much queued output;
                                               // reported on the executor, never from inside a send
        std::function<void()> onPeerShutdown;  // keepSendingAfterPeerShutdown: the peer sends no more
    };

    // Appends the next piece of a streamed line to `out`; returns false once it appended the last.
    using Producer = std::function<bool(std::string& out)>;

    Channel(asio::any_io_executor executor, UniqueFd socket, Limits limits);
    ~Channel();

    void start(Handlers handlers);

    // Queues one line (a newline is added); `fd`, when given, is duplicated and sent with it.
    void send(const wire::Json& message, int fd = -1);
    void sendLine(std::string line, int fd = -1);
    // Queues one line made piece by piece as the peer takes it (a newline is added after the last
    // piece); lines queued after it follow it.
    void sendStreamed(Producer producer);

    // Stops at once; onClosed is not called.
    void close();
    // Sends what is queued, then closes (onClosed is not called).
    void closeAfterFlush();
    // Sends what is queued, then ends the sending side; reading goes on (lines are handed over) until
    // the peer closes, which is reported with onClosed.
    void shutdownAfterFlush();
    bool isClosed() const { return closed_; }

    // The oldest descriptor received and not yet taken (invalid when there is none).
    UniqueFd takeDescriptor();

    uid_t peerUID() const { return peerUID_; }
    gid_t peerGID() const { return peerGID_; }
    pid_t peerPID() const { return peerPID_; }

  private:
    struct Out {
        std::string data;
        UniqueFd fd;
        std::size_t offset = 0;
        Producer more;  // a streamed line that is not complete yet
    };

    void waitReadable();
    void onReadable();
    void takeLines();
    bool readingPaused() const;
    void flush();
    void flushSoon();
    void fail();
    void updateLineTimer();

    asio::posix::stream_descriptor socket_;
    asio::steady_timer lineTimer_;
    Limits limits_;
    Handlers handlers_;
    wire::LineBuffer lines_;
    std::deque<UniqueFd> received_;
    std::deque<Out> out_;
    std::size_t queuedBytes_ = 0;
    bool writing_ = false;
    bool closed_ = false;
    bool closeWhenFlushed_ = false;
    bool shutdownWhenFlushed_ = false;
    bool writeShut_ = false;
    bool peerDone_ = false;       // the peer sends no more
    bool waitingToRead_ = false;  // reading paused until the output drains
    std::size_t streaming_ = 0;   // streamed lines queued
    bool timerArmed_ = false;
    std::uint64_t linesSeen_ = 0;
    std::uint64_t armedAtLine_ = 0;
    std::uint64_t timerGeneration_ = 0;
    uid_t peerUID_ = static_cast<uid_t>(-1);
    gid_t peerGID_ = static_cast<gid_t>(-1);
    pid_t peerPID_ = 0;
};

}  // namespace tulvo::netext

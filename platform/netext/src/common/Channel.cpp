/*
 * Carries newline-terminated lines, and file descriptors beside them, both ways over a Unix socket
 * without blocking its thread. Input goes from onReadable into lines_, and takeLines hands out one
 * line per turn before it waits for more. Output queues in out_, which flush writes in order until
 * the socket is full, going on when it is writable again. If a pause limit is set, reading rests
 * while too much output waits, and flush resumes it. No lock guards this state, so calls must not
 * overlap, and start needs a channel held by a shared_ptr because the waits keep a reference to
 * it.
 */
#include "Channel.hpp"

#include <asio/post.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>

namespace tulvo::netext {

namespace {
constexpr std::size_t maxDescriptorsPerMessage = 8;
// At most this much of streamed lines is made in one turn before other work runs.
constexpr std::size_t streamedBytesPerTurn = 256 << 10;
}  // namespace

Channel::Channel(asio::any_io_executor executor, UniqueFd socket, Limits limits)
    : socket_(executor), lineTimer_(executor), limits_(limits), lines_(limits.maxLine) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
        peerUID_ = cred.uid;
        peerGID_ = cred.gid;
        peerPID_ = cred.pid;
    }
    socket_.assign(socket.release());
}

Channel::~Channel() {
    asio::error_code ignored;
    socket_.close(ignored);
}

void Channel::start(Handlers handlers) {
    handlers_ = std::move(handlers);
    waitReadable();
}

void Channel::waitReadable() {
    if (closed_) return;
    socket_.async_wait(asio::posix::stream_descriptor::wait_read,
                       [self = shared_from_this()](const asio::error_code& ec) {
                           if (self->closed_) return;
                           if (ec) return self->fail();
                           self->onReadable();
                       });
}

void Channel::onReadable() {
    auto self = shared_from_this();  // handlers may drop the last other reference
    // At most 16 reads of 65,536 bytes, so 1 MiB, are made in one turn, which leaves time for
    // other work on the thread. What stays in the socket makes the next wait end at once.
    char buffer[65536];
    // Reads while no more than a line and a buffer's worth waits to be taken.
    for (int round = 0; round < 16 && !closed_ && lines_.buffered() <= limits_.maxLine + sizeof buffer;
         ++round) {
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * maxDescriptorsPerMessage)];
        iovec iov{buffer, sizeof buffer};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return fail();
        }
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            // On a 64-bit system two descriptors give a cmsg_len of 24 against 16 for CMSG_LEN(0),
            // so 8 bytes remain and count is 2.
            std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                // A received descriptor is already open in this process, so it gets an owner even
                // when it is not kept; otherwise it would stay open.
                UniqueFd owned(fd);
                if (limits_.acceptDescriptors && received_.size() < 64) received_.push_back(std::move(owned));
            }
        }
        if (n == 0) {
            // Noted, not acted on here: complete lines may still be buffered, and takeLines deals
            // with the end once they are handed out.
            peerDone_ = true;
            break;
        }
        lines_.append(buffer, static_cast<std::size_t>(n));
    }
    takeLines();
}

// A stream pauses reading however little is queued, as its length is unknown until its producer
// ends. A limit of 0 turns pausing off.
bool Channel::readingPaused() const {
    return limits_.pauseReadingAbove > 0 && (streaming_ > 0 || queuedBytes_ > limits_.pauseReadingAbove);
}

void Channel::takeLines() {
    if (closed_) return;
    if (readingPaused()) {
        waitingToRead_ = true;  // flush() goes on once the output has drained
        return;
    }
    std::string line;
    switch (lines_.next(line)) {
        case wire::LineBuffer::Next::line:
            ++linesSeen_;
            if (handlers_.onLine) handlers_.onLine(line);
            break;
        case wire::LineBuffer::Next::oversized:
            if (handlers_.onOversized) handlers_.onOversized();
            break;
        case wire::LineBuffer::Next::none:
            if (!peerDone_) {
                updateLineTimer();
                return waitReadable();
            }
            // The peer sends no more; an unfinished line of it never will be.
            timerArmed_ = false;
            lineTimer_.cancel();
            if (!limits_.keepSendingAfterPeerShutdown) return fail();
            if (auto onPeerShutdown = std::move(handlers_.onPeerShutdown)) onPeerShutdown();
            return;
    }
    if (closed_) return;
    // One line per turn: the next one waits behind whatever else is ready to run.
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->takeLines(); });
}

void Channel::updateLineTimer() {
    if (limits_.lineTimeout.count() <= 0) return;
    if (!lines_.partial()) {
        if (timerArmed_) {
            timerArmed_ = false;
            lineTimer_.cancel();
        }
        return;
    }
    // The limit runs from the first byte of the unfinished line: a line that began after the
    // timer was armed gets a timer of its own.
    if (timerArmed_ && armedAtLine_ == linesSeen_) return;
    timerArmed_ = true;
    armedAtLine_ = linesSeen_;
    std::uint64_t generation = ++timerGeneration_;
    lineTimer_.expires_after(limits_.lineTimeout);
    lineTimer_.async_wait([self = shared_from_this(), generation](const asio::error_code& ec) {
        if (ec || self->closed_ || !self->timerArmed_ || self->timerGeneration_ != generation) return;
        self->timerArmed_ = false;
        if (self->lines_.partial() && self->armedAtLine_ == self->linesSeen_ && self->handlers_.onTimeout)
            self->handlers_.onTimeout();
    });
}

void Channel::send(const wire::Json& message, int fd) {
    sendLine(wire::dump(message), fd);
}

// After closeAfterFlush or shutdownAfterFlush new lines are dropped without notice. The descriptor
// is duplicated, so the caller keeps and closes its own.
void Channel::sendLine(std::string line, int fd) {
    if (closed_ || closeWhenFlushed_ || shutdownWhenFlushed_) return;
    line.push_back('\n');
    Out out;
    out.data = std::move(line);
    if (fd >= 0) out.fd = UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    queuedBytes_ += out.data.size();
    out_.push_back(std::move(out));
    if (queuedBytes_ > limits_.maxQueuedBytes) return fail();
    if (!writing_) flush();
}

// The producer appends the next piece to the string it is given and returns false with the last
// one. A piece is made once the one before has been written, so the whole line need not be in
// memory.
void Channel::sendStreamed(Producer producer) {
    if (closed_ || closeWhenFlushed_ || shutdownWhenFlushed_) return;
    Out out;
    out.more = std::move(producer);
    out_.push_back(std::move(out));
    ++streaming_;
    if (!writing_) flush();
}

void Channel::flushSoon() {
    writing_ = true;
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
        self->writing_ = false;
        if (!self->closed_) self->flush();
    });
}

void Channel::flush() {
    std::size_t produced = 0;
    while (!out_.empty() && !closed_) {
        Out& front = out_.front();
        if (front.offset == front.data.size() && front.more) {
            // The limit is 262,144 bytes. Pieces of 100,000 bytes reach 300,000 after the third,
            // so the fourth waits for the next turn.
            if (produced >= streamedBytesPerTurn) return flushSoon();
            front.data.clear();
            front.offset = 0;
            if (!front.more(front.data)) {
                front.more = nullptr;
                front.data.push_back('\n');
            }
            produced += front.data.size();
            queuedBytes_ += front.data.size();
            if (!front.more) --streaming_;
            if (front.data.empty()) continue;
        }
        iovec iov{front.data.data() + front.offset, front.data.size() - front.offset};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        // The descriptor travels with the first byte. Once sendmsg succeeds the kernel holds its
        // own reference, so the copy is dropped below and the rest of a partly sent line does not
        // pass it twice.
        if (front.offset == 0 && front.fd) {
            std::memset(control, 0, sizeof control);
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            int fd = front.fd.get();
            std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
        }
        ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                writing_ = true;
                socket_.async_wait(asio::posix::stream_descriptor::wait_write,
                                   [self = shared_from_this()](const asio::error_code& ec) {
                                       self->writing_ = false;
                                       if (self->closed_) return;
                                       if (ec) return self->fail();
                                       self->flush();
                                   });
                break;
            }
            return fail();
        }
        front.fd.reset();
        front.offset += static_cast<std::size_t>(n);
        queuedBytes_ -= static_cast<std::size_t>(n);
        if (front.offset == front.data.size() && !front.more) out_.pop_front();
    }
    if (closed_) return;
    if (out_.empty() && closeWhenFlushed_) return close();
    if (out_.empty() && shutdownWhenFlushed_ && !writeShut_) {
        writeShut_ = true;
        ::shutdown(socket_.native_handle(), SHUT_WR);
    }
    // Posted, because flush may be running inside a line handler that sends, and takeLines would
    // otherwise be entered again before that handler returns.
    if (waitingToRead_ && !readingPaused()) {
        waitingToRead_ = false;
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->takeLines(); });
    }
}

void Channel::fail() {
    if (closed_) return;
    // Taken out first, since close drops the handlers. close itself reports nothing, so onClosed
    // tells of failures and not of a close that the owner asked for.
    auto onClosed = std::move(handlers_.onClosed);
    close();
    // Reported later: a send that fails must not call back into its caller (which may be walking
    // the very list the handler changes).
    if (onClosed) asio::post(socket_.get_executor(), std::move(onClosed));
}

void Channel::close() {
    if (closed_) return;
    closed_ = true;
    timerArmed_ = false;
    lineTimer_.cancel();
    asio::error_code ignored;
    socket_.cancel(ignored);
    socket_.close(ignored);
    out_.clear();
    streaming_ = 0;
    received_.clear();
    // A handler may be running right now (a line handler that closes its channel): drop the
    // handlers later, on the executor, not under its feet.
    asio::post(socket_.get_executor(), [dropped = std::move(handlers_)] {});
    handlers_ = {};
}

// With an empty queue and no write waiting, the channel closes before this returns; otherwise the
// flush that empties the queue closes it.
void Channel::closeAfterFlush() {
    if (closed_) return;
    closeWhenFlushed_ = true;
    if (!writing_) flush();
}

// Ends the sending side alone: the peer sees the end of the stream after the last queued line,
// while its own lines are still read.
void Channel::shutdownAfterFlush() {
    if (closed_) return;
    shutdownWhenFlushed_ = true;
    if (!writing_) flush();
}

// Descriptors come out in order of arrival and are not tied to a line, so the caller must take
// them in step with the lines that announce them. When none is left, an empty UniqueFd is
// returned.
UniqueFd Channel::takeDescriptor() {
    if (received_.empty()) return UniqueFd();
    UniqueFd fd = std::move(received_.front());
    received_.pop_front();
    return fd;
}

}  // namespace tulvo::netext

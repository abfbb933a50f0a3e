/*
 * Runs the listening end of the control socket, from binding the file to closing each connection.
 * A source thread polls the listener and calls acceptConnections(), which admits a connection or
 * parks one when the server is full. An admitted connection gets a thread that reads and decodes
 * its request and calls the handler; the reply, or its loss, leads through ReplyState and
 * submitFinish() to finish(), which writes, closes and hands the slot to the parked connection.
 * The lock guards the counters, the idle list and the parked descriptor, while strong references
 * held by each flow keep the server alive until its connection is finished.
 */
#include "TulvoControl/ControlSocketServer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include "ControlCodec.hpp"
#include "ControlSocketAddress.hpp"
#include "TulvoControl/ControlLine.hpp"
#include "TulvoControl/ControlSocketLocation.hpp"
#include "TulvoControl/ControlTransport.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"

namespace tulvo {

// Stands in for a read source of the listening descriptor: a thread that waits for
// pending connections and runs the accept pass, which can suspend and resume it.
// Cancelling it makes the thread close the listening descriptor and end.
struct ControlSocketServer::Source {
    // Both descriptors belong to runSource() once its thread runs, and it closes them when its
    // loop ends; until then start() closes them on failure.
    Source(int listening, int waker) : listener(listening), wake(waker) {}
    const int listener;
    const int wake;
    // Atomic because the source thread reads the flags without the server's lock.
    std::atomic<bool> suspended{false};
    std::atomic<bool> cancelled{false};

    void signal() const {
        const std::uint64_t one = 1;
        if (::write(wake, &one, sizeof one) < 0) {
            // The counter is far from full; a failed write cannot lose a wake-up.
        }
    }
    // Needs no wake-up: it is called from the accept pass, on the source thread itself, which
    // builds its poll set anew before it waits again.
    void suspend() { suspended = true; }
    // The flag is cleared before the signal, so the thread that wakes finds the listener enabled
    // when it rebuilds its poll set.
    void resume() {
        suspended = false;
        signal();
    }
    void cancel() {
        cancelled = true;
        signal();
    }
};

namespace {

// Clients wait in this kernel queue while accepting is suspended.
constexpr int listenBacklog = 128;

// The kernel supplies these credentials, so the user ID does not depend on anything the client
// sends.
bool peerUID(int fd, uid_t& uid) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) return false;
    uid = cred.uid;
    return true;
}

// Runs work on a thread of its own; false when no thread could be made.
template <class Work>
bool spawn(Work&& work) {
    // The thread is detached and nobody joins it, so the work must itself hold whatever it uses;
    // the callers here capture a shared pointer to the server.
    try {
        std::thread(std::forward<Work>(work)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// Absent when encoding throws, which lets finish() fall back to a fixed failure text.
std::optional<std::string> tryEncode(const ControlResponse& response) {
    try {
        return encodeControlLine(response);
    } catch (...) {
        return std::nullopt;
    }
}

// The one response a connection gets: whichever of a reply call or the drop of its last
// copy comes first decides.
class ReplyState {
  public:
    ReplyState(int fd, std::function<void(int, std::optional<ControlResponse>)> finish)
        : fd_(fd), finish_(std::move(finish)) {}
    ~ReplyState() {
        // exchange() returns the old value, so only the first caller sees false and finishes the
        // connection. Reaching this with false means that no reply was delivered: the connection
        // is closed without an answer and its slot is freed.
        if (!done_.exchange(true)) finish_(fd_, std::nullopt);
    }
    void deliver(ControlResponse response) {
        if (!done_.exchange(true)) finish_(fd_, std::move(response));
    }

  private:
    int fd_;
    // Holds the server strongly, so it stays alive until the answer is written.
    std::function<void(int, std::optional<ControlResponse>)> finish_;
    std::atomic<bool> done_{false};
};

}  // namespace

std::string ControlSocketServer::otherUserText() {
    return std::string("Only the user who is running ") + TulvoProduct::name + " can control it.";
}
std::string ControlSocketServer::tooLargeText() {
    return std::string("That is too much to send to ") + TulvoProduct::name + " at once. Use a smaller file.";
}
const std::string& ControlSocketServer::misunderstoodRequestText() {
    static const std::string text = std::string(TulvoProduct::name) +
                                    " didn't understand the request. Update " + TulvoProduct::name + " and " +
                                    TulvoProduct::commandName + " so their versions match.";
    return text;
}
std::string ControlSocketServer::unencodableResponseText() {
    return std::string(TulvoProduct::name) +
           " could not put its answer into words. Quit the app, open it again, then retry.";
}
std::string ControlSocketServer::responseTooLargeText() {
    return std::string(TulvoProduct::name) + "'s answer is larger than " + TulvoProduct::commandName +
           " accepts.";
}

ControlSocketServer::ControlSocketServer(std::string path, std::size_t requestLimit, double ioSeconds,
                                         double idleSeconds, uid_t uid, int connectionLimit, Handler handler)
    : socketPath(std::move(path)),
      maxRequestBytes(requestLimit),
      ioTimeout(ioSeconds),
      idleTimeout(idleSeconds),
      allowedUID(uid),
      maxConnections(connectionLimit),
      handler_(std::move(handler)) {}

std::shared_ptr<ControlSocketServer> ControlSocketServer::create(std::string socketPath,
                                                                 std::size_t maxRequestBytes,
                                                                 double ioTimeout, double idleTimeout,
                                                                 uid_t allowedUID, int maxConnections,
                                                                 Handler handler) {
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<ControlSocketServer>(
        new ControlSocketServer(std::move(socketPath), maxRequestBytes, ioTimeout, idleTimeout, allowedUID,
                                maxConnections, std::move(handler)));
}

std::shared_ptr<ControlSocketServer> ControlSocketServer::create(std::string socketPath,
                                                                 std::size_t maxRequestBytes,
                                                                 double ioTimeout, double idleTimeout,
                                                                 uid_t allowedUID, int maxConnections,
                                                                 std::shared_ptr<ControlHandling> handling) {
    return create(std::move(socketPath), maxRequestBytes, ioTimeout, idleTimeout, allowedUID, maxConnections,
                  detail::handlerFor(std::move(handling)));
}

// Connection threads and unanswered replies hold the server strongly, so this runs only when none
// is left. The source thread holds it weakly and therefore does not prevent it.
ControlSocketServer::~ControlSocketServer() {
    stop();
}

void ControlSocketServer::start() {
    std::lock_guard guard(lock_);
    if (source_) return;

    ensurePrivateDirectory(controlDirectoryOf(socketPath));

    const std::string lockPath = socketPath + ".lock";
    // The lock lives in a file of its own because the socket file is removed and bound anew.
    // O_NOFOLLOW refuses a symbolic link at this path, and stop() leaves the file on disk,
    // releasing just the lock.
    const int lockFile = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lockFile < 0) throw ControlTransportError::io("open", errno);
    if (::flock(lockFile, LOCK_EX | LOCK_NB) != 0) {
        ::close(lockFile);
        throw ControlTransportError::alreadyRunning(socketPath);
    }

    // Holding the lock proves that no other server of this user owns a socket file here:
    // a socket left at the path is stale. Anything else is not ours to remove.
    struct stat existing {};
    if (::lstat(socketPath.c_str(), &existing) == 0) {
        if (S_ISSOCK(existing.st_mode)) {
            (void)::unlink(socketPath.c_str());
        } else {
            ::close(lockFile);
            throw ControlTransportError::io("bind", EEXIST);
        }
    }

    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        // Saved first, because close() may change errno.
        const int err = errno;
        ::close(lockFile);
        throw ControlTransportError::io("socket", err);
    }
    prepareControlDescriptor(listener);

    int wake = -1;
    std::shared_ptr<Source> source;
    BoundFile bound{};
    try {
        sockaddr_un addr{};
        if (const int invalid = detail::makeControlSocketAddress(socketPath, addr); invalid != 0)
            throw ControlTransportError::io("bind", invalid);
        if (::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
            throw ControlTransportError::io("bind", errno);
        // Set before listen(), since no client can connect until then; the mode is in place for
        // the first connection.
        if (::chmod(socketPath.c_str(), 0600) != 0) throw ControlTransportError::io("chmod", errno);
        if (::listen(listener, listenBacklog) != 0) throw ControlTransportError::io("listen", errno);
        struct stat st {};
        if (::lstat(socketPath.c_str(), &st) != 0) throw ControlTransportError::io("lstat", errno);
        // Identifies the file itself, so that stop() can tell it from another one bound later at
        // the same path.
        bound = {st.st_dev, st.st_ino};

        wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) throw ControlTransportError::io("eventfd", errno);
        source = std::make_shared<Source>(listener, wake);
        try {
            // This must stay the last step that can throw: a running thread closes the listener
            // and the eventfd itself, and the handler below would close them a second time. The
            // weak pointer keeps the thread from holding the server alive.
            std::thread(runSource, weak_from_this(), source).detach();
        } catch (const std::system_error& e) {
            throw ControlTransportError::io("thread", e.code().value());
        }
    } catch (...) {
        ::close(listener);
        if (wake >= 0) ::close(wake);
        ::close(lockFile);
        throw;
    }

    // The lock has been held since the start of the method, so an accept pass that begins early
    // waits for it and then finds source_ set.
    source_ = std::move(source);
    lockFile_ = lockFile;
    boundFile_ = bound;
}

void ControlSocketServer::stop() {
    std::lock_guard guard(lock_);
    if (!source_) return;

    // Removal comes before the lock file is released; otherwise a new server could take the lock
    // and bind between the comparison and the unlink.
    if (boundFile_) {
        struct stat st {};
        if (::lstat(socketPath.c_str(), &st) == 0 && st.st_dev == boundFile_->device &&
            st.st_ino == boundFile_->inode)
            (void)::unlink(socketPath.c_str());
    }
    source_->cancel();
    // A parked connection was never admitted, so it has no flow that would close it and does not
    // count in activeConnections_.
    if (waiting_) {
        ::close(*waiting_);
        waiting_.reset();
        source_->resume();
    }
    (void)::flock(lockFile_, LOCK_UN);
    ::close(lockFile_);

    source_.reset();
    lockFile_ = -1;
    boundFile_.reset();
}

void ControlSocketServer::runSource(std::weak_ptr<ControlSocketServer> server,
                                    std::shared_ptr<Source> source) {
    for (;;) {
        if (source->cancelled) break;
        // poll() ignores a negative descriptor, so a suspended source waits only for a wake-up.
        // Leaving the listener in would make poll() return at once, over and over, while clients
        // are queued.
        pollfd fds[2] = {{source->wake, POLLIN, 0}, {source->suspended ? -1 : source->listener, POLLIN, 0}};
        const int r = ::poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents & POLLIN) {
            // Reading resets the eventfd's counter to zero, so several signals collapse into one
            // wake-up.
            std::uint64_t count = 0;
            if (::read(source->wake, &count, sizeof count) < 0) {
                // Nothing to drain: another wake-up already did.
            }
        }
        if (source->cancelled) break;
        if (fds[1].fd >= 0 && (fds[1].revents & POLLIN)) {
            // Held just for this pass. If it turns out to be the last reference, the destructor
            // runs here, cancels the source, and the next turn of the loop ends the thread.
            const auto strong = server.lock();
            if (!strong) break;
            strong->acceptConnections(source->listener);
        }
    }
    ::close(source->listener);
    ::close(source->wake);
}

void ControlSocketServer::acceptConnections(int listener) {
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;  // EAGAIN: nothing more pending
        }
        prepareControlDescriptor(fd);

        std::lock_guard guard(lock_);
        // stop() may have run, and start() after it, between the accept and the lock. This thread
        // still has its listener open, so a newer source cannot have the same number.
        if (!source_ || source_->listener != listener) {
            ::close(fd);
            return;
        }
        if (activeConnections_ < maxConnections) {
            admit(fd);
            continue;
        }
        // Full: park this one and make room by shutting down the oldest silent connection;
        // its own flow then sees the end of the stream and closes it. A connection whose
        // flow has not yet got round to reading is listed too; if its client has already
        // sent bytes it is not silent, and shutting it down would lose the answer to a
        // request that is carried out all the same.
        waiting_ = fd;
        // The list is in order of admission, so the search starts with the oldest. A result of 0
        // means neither bytes nor a hang-up is pending. If every connection has something pending,
        // none is shut down and the parked one waits for an ordinary finish.
        for (auto it = idleConnections_.begin(); it != idleConnections_.end(); ++it) {
            pollfd pending{*it, POLLIN, 0};
            if (::poll(&pending, 1, 0) != 0) continue;
            (void)::shutdown(*it, SHUT_RDWR);
            idleConnections_.erase(it);
            break;
        }
        // With accepting suspended, waiting_ cannot be overwritten by a second parked descriptor;
        // finish() resumes it after emptying waiting_.
        source_->suspend();
        return;
    }
}

// Takes a slot that finish() gives back. When no thread can be made, both entries are undone and
// the connection is closed unanswered, so the slot is not lost.
void ControlSocketServer::admit(int fd) {
    ++activeConnections_;
    idleConnections_.push_back(fd);
    if (!spawn([self = shared_from_this(), fd] { self->handleConnection(fd); })) {
        --activeConnections_;
        idleConnections_.erase(std::remove(idleConnections_.begin(), idleConnections_.end(), fd),
                               idleConnections_.end());
        ::close(fd);
    }
}

// Does nothing for a descriptor that is not listed, so finish() can call it again after
// handleConnection() has.
void ControlSocketServer::removeIdle(int fd) {
    std::lock_guard guard(lock_);
    idleConnections_.erase(std::remove(idleConnections_.begin(), idleConnections_.end(), fd),
                           idleConnections_.end());
}

void ControlSocketServer::handleConnection(int fd) {
    uid_t uid = 0;
    if (!peerUID(fd, uid) || uid != allowedUID) {
        finish(fd, detail::failureResponse(otherUserText()));
        return;
    }

    std::string line;
    try {
        waitForControlDescriptor(fd, POLLIN, controlDeadline(idleTimeout), "waiting for a request");
        // From the first byte on, the connection may no longer be shut down to make room. The line
        // then gets a fresh ioTimeout, whatever part of idleTimeout has passed.
        removeIdle(fd);
        line = readControlLine(fd, maxRequestBytes, controlDeadline(ioTimeout), "reading the request");
    } catch (const ControlTransportError& error) {
        if (error.errorCase() == ControlTransportError::Case::messageTooLarge)
            finish(fd, detail::failureResponse(tooLargeText()));
        else
            finish(fd, std::nullopt);
        return;
    } catch (...) {
        // Without this the slot would stay taken, because no ReplyState exists yet to release it.
        finish(fd, std::nullopt);
        return;
    }

    std::optional<ControlRequest> request = detail::decodeRequestLine(line);
    if (!request) {
        finish(fd, detail::failureResponse(misunderstoodRequestText()));
        return;
    }

    auto self = shared_from_this();
    auto state =
        std::make_shared<ReplyState>(fd, [self](int replyFD, std::optional<ControlResponse> response) {
            self->submitFinish(replyFD, std::move(response));
        });
    Reply reply = [state](ControlResponse response) { state->deliver(std::move(response)); };
    // Leaves the copies of the reply as the only owners. Otherwise this pointer would put off the
    // close after a dropped reply until the method returns.
    state.reset();
    try {
        // Runs on the connection's own thread with no lock held. The handler may return before it
        // answers; the slot stays taken until the reply is called or dropped.
        handler_(std::move(*request), std::move(reply));
    } catch (...) {
        // A handler must answer with a failure response rather than throw; the
        // connection is closed without an answer when it does not.
    }
}

// Writing on another thread keeps a slow client from blocking whoever called the reply. The
// response sits behind a shared pointer because a failed spawn destroys the work it was given, and
// the fallback on the calling thread still needs it.
void ControlSocketServer::submitFinish(int fd, std::optional<ControlResponse> response) {
    auto self = shared_from_this();
    auto shared = std::make_shared<std::optional<ControlResponse>>(std::move(response));
    if (!spawn([self, fd, shared] { self->finish(fd, std::move(*shared)); })) finish(fd, std::move(*shared));
}

void ControlSocketServer::finish(int fd, std::optional<ControlResponse> response) {
    // Must come before the close: the number can be reused at once by a new connection, whose
    // entry would then be removed instead.
    removeIdle(fd);
    if (response) {
        // The extra byte is the newline: 33554433 bytes still pass, 33554434 are replaced by a
        // short failure. If even the replacement cannot be encoded, the connection closes without
        // an answer.
        std::optional<std::string> line = tryEncode(*response);
        if (!line)
            line = tryEncode(detail::failureResponse(unencodableResponseText()));
        else if (line->size() > ControlLimits::maxResponseBytes + 1)
            line = tryEncode(detail::failureResponse(responseTooLargeText()));
        if (line) {
            try {
                writeAll(*line, fd, controlDeadline(ioTimeout), "sending the response");
            } catch (const ControlTransportError&) {
                // The client went away or stopped reading; nothing more to do.
            }
        }
    }
    ::close(fd);

    std::lock_guard guard(lock_);
    // With a limit of 4 and one connection parked, the count drops to 3, admit() brings it back to
    // 4, and accepting resumes. stop() does not reset the count, so connections from before a
    // restart still use up slots.
    --activeConnections_;
    if (waiting_) {
        const int parked = *waiting_;
        waiting_.reset();
        admit(parked);
        if (source_) source_->resume();
    }
}

}  // namespace tulvo

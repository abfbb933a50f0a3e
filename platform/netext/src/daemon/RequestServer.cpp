/*
 * Serves the app socket: accepted connections are counted against the limits and then either
 * registered or refused with an answer. Lines of a registered connection are parsed, looked up in
 * the operation table and passed to a handler, whose answer goes back through the same channel.
 * Operations must be set before requests can succeed, and listen() must run before anything is
 * accepted. A connection leaves the map when its channel closes, when a request takes too long, or
 * when its peer has stopped sending and no asynchronous request is open. Refused connections live
 * in a map of their own with a timer each, and their log lines are flushed by one shared timer.
 */
#include "RequestServer.hpp"

#include "Log.hpp"
#include "NetdError.hpp"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tulvo::netd {

using netext::Error;
using netext::NetdErrorCode;

namespace {
// Requests of a connection are read no further while this much of its output waits for it.
constexpr std::size_t pauseReadingAbove = 1 << 20;
}  // namespace

RequestServer::RequestServer(asio::io_context& io, const Options& options) : io_(io), options_(options) {}

void RequestServer::setOperations(std::vector<Operation> operations) {
    operations_.clear();
    for (auto& operation : operations) {
        // Copied because the operation itself, name included, is moved into the table. If two
        // operations share a name, emplace keeps the first.
        std::string name = operation.name;
        operations_.emplace(std::move(name), std::move(operation));
    }
}

void RequestServer::setConnectionDroppedHandler(std::function<void(const ConnectionPtr&)> handler) {
    connectionDropped_ = std::move(handler);
}

void RequestServer::listen() {
    const std::string& path = options_.socketPath;
    // The path needs room for its closing zero: with the 108 bytes Linux provides, 107 characters
    // is the longest that passes.
    if (path.size() >= sizeof(sockaddr_un::sun_path)) throw std::runtime_error("the socket path is too long");
    auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        std::string dir = path.substr(0, slash);
        // Creates just the last folder: for /run/tulvo/netd.sock that is /run/tulvo, and /run must
        // exist. A folder that is already there is fine.
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot create " + dir);
    }
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        // lstat does not follow links, so a symbolic link or an ordinary file at this path stops
        // the start instead of being deleted.
        if (!S_ISSOCK(st.st_mode)) throw std::runtime_error(path + " exists and is not a socket");
        // A socket that still answers belongs to a running instance.
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        bool alive = connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(probe);
        if (alive) throw std::runtime_error("another tulvo-netd serves " + path);
        // A socket file nobody answers on is left from an earlier run, and bind would fail while
        // it exists.
        unlink(path.c_str());
    }
    gid_t gid = 0;
    if (group* g = getgrnam(options_.group.c_str())) {
        gid = g->gr_gid;
    } else {
        log::warning("daemon", "group " + options_.group + " does not exist; only root can reach the socket");
    }
    acceptor_ = std::make_unique<asio::local::stream_protocol::acceptor>(io_);
    acceptor_->open();
    // With this mask the file is created with mode 0600, so other users cannot connect between
    // bind and the chown and chmod below. The mask applies to the whole process and is put back
    // right after.
    mode_t old = umask(0177);
    asio::error_code ec;
    acceptor_->bind(asio::local::stream_protocol::endpoint(path), ec);
    umask(old);
    if (ec) throw std::runtime_error("cannot bind " + path + ": " + ec.message());
    // The group is set before the mode is widened, so group access is first opened to the intended
    // group.
    if (chown(path.c_str(), 0, gid) != 0 || chmod(path.c_str(), 0660) != 0)
        throw std::runtime_error("cannot set the owner of " + path);
    acceptor_->listen(64);
    // Remembered for close(), which must not delete a socket that another instance has since bound
    // at the same path.
    if (lstat(path.c_str(), &st) == 0) {
        socketDevice_ = st.st_dev;
        socketInode_ = st.st_ino;
    }
    // Must be set before accept(), which does nothing while it is false.
    accepting_ = true;
    log::info("daemon", "listening on " + path);
    accept();
}

// Keeps one accept pending and starts the next from its handler, also after a failed one, until
// close() clears accepting_. The handlers hold a plain this, so the server must outlive them.
void RequestServer::accept() {
    if (!accepting_) return;
    acceptor_->async_accept([this](const asio::error_code& ec, asio::local::stream_protocol::socket socket) {
        if (!accepting_) return;
        // release() takes the descriptor out of the asio socket, so that the channel becomes its
        // sole owner.
        if (!ec) onAccepted(netext::UniqueFd(socket.release()));
        accept();
    });
}

void RequestServer::close() {
    // Cleared first, so that the accept handler woken by closing the acceptor does not start
    // another one.
    accepting_ = false;
    if (acceptor_) {
        asio::error_code ignored;
        acceptor_->close(ignored);
        struct stat st {};
        // Remove the socket file only while it is still the one we bound.
        if (lstat(options_.socketPath.c_str(), &st) == 0 && st.st_dev == socketDevice_ &&
            st.st_ino == socketInode_)
            unlink(options_.socketPath.c_str());
    }
    for (auto& [serial, c] : connections_) c->channel->close();
    connections_.clear();
    for (auto& [key, refused] : refused_) {
        refused.timer->cancel();
        refused.channel->close();
    }
    refused_.clear();
    if (refusalFlush_) refusalFlush_->cancel();
    // With the latest possible time every second counts as over, so counts still held back are
    // logged before the server goes.
    refusals_.flush(RefusalLog::Clock::time_point::max());
}

void RequestServer::onAccepted(netext::UniqueFd fd) {
    netext::Channel::Limits limits;
    limits.maxLine = options_.maxRequest;
    limits.lineTimeout = options_.requestTimeout;
    limits.pauseReadingAbove = pauseReadingAbove;
    // A client may shut down its sending side after its last request and still read the answers;
    // onPeerShutdown below handles the rest.
    limits.keepSendingAfterPeerShutdown = true;
    auto c = std::make_shared<Connection>();
    c->channel = std::make_shared<netext::Channel>(io_.get_executor(), std::move(fd), limits);
    c->uid = c->channel->peerUID();
    c->serial = nextSerial_++;
    // Every user has a bound of their own; the others share the bound in all, which root's
    // connections (the administrator's, a root-run app's) stay out of, so that others cannot
    // fill it against root.
    std::size_t sameUser = 0, othersThanRoot = 0;
    for (const auto& [serial, other] : connections_) {
        // The comparisons add 0 or 1. The new connection is not in the map yet, so with a limit of
        // 16 the user's 17th finds sameUser at 16 and is refused.
        sameUser += other->uid == c->uid;
        othersThanRoot += other->uid != 0;
    }
    // A uid of -1 is refused whatever the counts are. Root skips the shared bound but not the one
    // per user.
    if (c->uid == static_cast<uid_t>(-1) || sameUser >= options_.maxConnectionsPerUser ||
        (c->uid != 0 && othersThanRoot >= options_.maxConnections)) {
        logRefusal(c->uid, "too many connections");
        return refuse(c->channel, "Too many connections.");
    }
    connections_.emplace(c->serial, c);
    // The connection owns the channel and the channel owns these handlers, so they hold the
    // connection weakly to avoid a cycle.
    std::weak_ptr<Connection> weak = c;
    netext::Channel::Handlers h;
    h.onLine = [this, weak](std::string_view line) {
        if (auto connection = weak.lock()) handleLine(connection, line);
    };
    h.onOversized = [this, weak] {
        // The id is null because the request was never parsed. The connection is not closed here.
        if (auto connection = weak.lock())
            replyError(connection, nullptr, NetdErrorCode::invalidRequest, "the request is too long");
    };
    h.onTimeout = [this, weak] {
        if (auto connection = weak.lock()) {
            log::warning("daemon", "request of uid " + std::to_string(connection->uid) +
                                       " not completed in time; connection closed");
            // The error is queued before closeAfterFlush, so that it is written before the channel
            // closes.
            replyError(connection, nullptr, NetdErrorCode::invalidRequest,
                       "the request was not completed in time");
            connection->channel->closeAfterFlush();
            dropConnection(connection);
        }
    };
    h.onClosed = [this, weak] {
        if (auto connection = weak.lock()) dropConnection(connection);
    };
    h.onPeerShutdown = [this, weak] {
        if (auto connection = weak.lock()) {
            // Recorded because asynchronous requests may still be open; finishInFlight then checks
            // again after each answer.
            connection->peerDone = true;
            dropWhenAnswered(connection);
        }
    };
    c->channel->start(std::move(h));
}

void RequestServer::refuse(std::shared_ptr<netext::Channel> channel, const std::string& why) {
    const wire::Json refusal = {{"id", nullptr},
                                {"error", wire::toJson(netdError(NetdErrorCode::limitReached, why))}};
    // Only so many refused connections wait for their peers; beyond that they are closed at once.
    if (refused_.size() >= options_.maxConnections) {
        channel->start({});
        channel->send(refusal);
        channel->closeAfterFlush();
        return;
    }
    // Taken from the same counter as connection serials. The callbacks hold this key, not the
    // entry, so a late one simply finds nothing.
    const std::uint64_t key = nextSerial_++;
    netext::Channel::Handlers h;
    h.onLine = [](std::string_view) {};  // read and dropped, so that nothing unread resets the peer
    h.onClosed = [this, key] { endRefused(key); };
    channel->start(std::move(h));
    channel->send(refusal);
    // Ends just our sending side after the refusal. The peer sees end-of-file, and the channel
    // keeps reading until the peer closes or the timer fires.
    channel->shutdownAfterFlush();
    auto timer = std::make_unique<asio::steady_timer>(io_, options_.requestTimeout);
    timer->async_wait([this, key](const asio::error_code& ec) {
        // A cancelled timer reports an error here, meaning that the entry has been ended
        // elsewhere.
        if (!ec) endRefused(key);
    });
    refused_.emplace(key, Refused{std::move(channel), std::move(timer)});
}

void RequestServer::logRefusal(uid_t uid, const std::string& why) {
    refusals_.refused(uid, why, RefusalLog::Clock::now());
    // An existing timer already serves the refusals of all users; a second one would only repeat
    // the flush.
    if (refusalFlush_) return;
    refusalFlush_ = std::make_unique<asio::steady_timer>(io_);
    flushRefusalsLater();
}

// Runs once a second while counts are held back or users are not idle yet. When flush() reports
// nothing left, the timer is removed, which lets the next logRefusal() create a new one.
void RequestServer::flushRefusalsLater() {
    refusalFlush_->expires_after(std::chrono::seconds(1));
    refusalFlush_->async_wait([this](const asio::error_code& ec) {
        if (ec) return;
        if (refusals_.flush(RefusalLog::Clock::now())) return flushRefusalsLater();
        refusalFlush_.reset();
    });
}

void RequestServer::endRefused(std::uint64_t key) {
    auto it = refused_.find(key);
    if (it == refused_.end()) return;
    it->second.timer->cancel();
    it->second.channel->close();
    refused_.erase(it);
}

void RequestServer::dropWhenAnswered(const ConnectionPtr& c) {
    // Both conditions are needed: a peer that is done may still await asynchronous answers, and an
    // idle peer may still send. It is therefore called both when the peer shuts down and after
    // each finished request.
    if (!c->peerDone || c->inFlight > 0 || c->channel->isClosed()) return;
    c->channel->closeAfterFlush();
    dropConnection(c);
}

void RequestServer::dropConnection(const ConnectionPtr& c) {
    // The map gives up its reference, but the caller's pointer keeps the connection alive for the
    // handler below.
    connections_.erase(c->serial);
    if (connectionDropped_) connectionDropped_(c);
}

void RequestServer::reply(const ConnectionPtr& c, const wire::Json& id, wire::Json result) {
    c->channel->send({{"id", id}, {"result", std::move(result)}});
}

// Each call of the function given to the channel appends one piece and returns whether more
// follows. For id 7, key k and items 1 and 2 the pieces are {"id":7,"result":{"k":[1 then ,2 then
// ]}}. An empty list puts the opening and the ending into a single piece. What next captures must
// stay valid until the last piece is made or the channel discards the function.
void RequestServer::replyList(const ConnectionPtr& c, const wire::Json& id, const std::string& key,
                              std::function<std::optional<wire::Json>()> next) {
    // The same text as reply() would write: {"id":ID,"result":{"KEY":[ITEM,...]}}.
    std::string opening = "{\"id\":" + wire::dump(id) + ",\"result\":{" + wire::dump(key) + ":[";
    c->channel->sendStreamed(
        [opening = std::move(opening), next = std::move(next), first = true](std::string& out) mutable {
            if (!opening.empty()) {
                out += opening;
                opening.clear();
            }
            if (auto item = next()) {
                if (!first) out += ',';
                first = false;
                out += wire::dump(*item);
                return true;
            }
            out += "]}}";
            return false;
        });
}

void RequestServer::replyError(const ConnectionPtr& c, const wire::Json& id, NetdErrorCode code,
                               const std::string& message) {
    replyError(c, id, netdError(code, message));
}

void RequestServer::replyError(const ConnectionPtr& c, const wire::Json& id, const Error& error) {
    c->channel->send({{"id", id}, {"error", wire::toJson(error)}});
}

// The count goes down before the answer is sent, and the drop check comes after it, so the last
// answer is queued before the channel is told to close. If the connection is gone, send is not
// called and the result is discarded.
void RequestServer::finishInFlight(const std::weak_ptr<Connection>& weak,
                                   const std::function<void(const ConnectionPtr&)>& send) {
    auto c = weak.lock();
    if (!c || c->channel->isClosed()) return;
    if (c->inFlight > 0) --c->inFlight;
    send(c);
    dropWhenAnswered(c);
}

void RequestServer::sendEvent(const std::function<bool(const Connection&)>& to, const wire::Json& event) {
    // Written to text once and shared by the receivers, instead of once for each connection.
    std::string line = wire::dump(event);
    for (auto& [serial, c] : connections_)
        if (c->subscribed && to(*c)) c->channel->sendLine(line);
}

void RequestServer::handleLine(const ConnectionPtr& c, std::string_view line) {
    wire::Json message;
    // Stays null until the id has been read, so an error answer carries the id whenever it was
    // valid. {"id":7} without an op is answered with id 7, while text that is not an object is
    // answered with null.
    wire::Json id = nullptr;
    try {
        message = wire::parseObject(line);
        wire::Reader r(message, "");
        id = r.integer("id", 0, maxRequestID);
        std::string op = r.string("op", 64);
        // Inside the try block, so a ProtocolError that a handler throws over its arguments also
        // becomes an invalidRequest answer.
        dispatch(c, id, op, r);
    } catch (const wire::ProtocolError& e) {
        replyError(c, id, NetdErrorCode::invalidRequest, e.what());
    }
}

void RequestServer::dispatch(const ConnectionPtr& c, const wire::Json& id, const std::string& op,
                             const wire::Reader& r) {
    auto it = operations_.find(op);
    if (it == operations_.end()) return replyError(c, id, NetdErrorCode::invalidRequest, "unknown operation");
    const Operation& operation = it->second;
    // This only compares; the handler itself raises inFlight and finishInFlight lowers it. With a
    // limit of 32, the 33rd open request is turned away before its handler runs, while synchronous
    // operations still work.
    if (operation.asynchronous && c->inFlight >= options_.maxRequestsInFlight)
        return replyError(c, id, NetdErrorCode::limitReached, "Too many requests at once.");
    if (operation.rootOnly && c->uid != 0)
        return replyError(c, id, NetdErrorCode::permissionDenied, "Only root may do this.");
    // The request holds references to objects that live only during this call. A handler that
    // answers later must copy the id and the arguments it needs and keep the connection by a weak
    // pointer.
    operation.handler(Request{c, id, r});
}

}  // namespace tulvo::netd

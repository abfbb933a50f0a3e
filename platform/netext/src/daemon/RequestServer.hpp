// tulvo-netd's app socket: it listens, keeps the connections (each with its caller's uid, at most
// so many per user and, root's aside, in all), frames their lines into requests and hands each
// request to the handler that the table of operations names, after the checks the table asks
// for: root only, and for requests answered later (asynchronous), the limit of such requests in
// flight per connection. Answers and events go back through it. Refused connections are logged at
// a bounded rate.
#pragma once

#include "../common/Channel.hpp"
#include "../common/Wire.hpp"

#include "Options.hpp"
#include "RefusalLog.hpp"

#include <sys/types.h>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tulvo::netd {

namespace wire = netext::wire;

// Request IDs run from 0 to 2^53 - 1: exact in every JSON reader.
inline constexpr std::int64_t maxRequestID = 9007199254740991;

struct Connection {
    std::shared_ptr<netext::Channel> channel;
    uid_t uid = 0;
    std::uint64_t serial = 0;
    bool subscribed = false;   // gets events (after hello)
    std::size_t inFlight = 0;  // asynchronous requests not answered yet
    bool peerDone = false;     // sends no more requests; kept until its answers are written
};
using ConnectionPtr = std::shared_ptr<Connection>;

// One request as its handler gets it. A handler that answers later counts the request in
// connection->inFlight and answers through RequestServer::finishInFlight.
struct Request {
    const ConnectionPtr& connection;
    const wire::Json& id;
    const wire::Reader& arguments;
    uid_t uid() const { return connection->uid; }
};

class RequestServer {
  public:
    using Handler = std::function<void(const Request&)>;
    struct Operation {
        std::string name;
        Handler handler;
        bool rootOnly = false;
        bool asynchronous = false;
    };

    RequestServer(asio::io_context& io, const Options& options);

    void setOperations(std::vector<Operation> operations);
    // Called when a connection goes, before it is forgotten.
    void setConnectionDroppedHandler(std::function<void(const ConnectionPtr&)> handler);

    // Binds the socket (owned by root and the group, mode 0660) and accepts. Throws
    // std::runtime_error when it cannot serve.
    void listen();
    // Stops accepting, removes the socket file while it is still ours, and closes every connection.
    void close();

    void reply(const ConnectionPtr& c, const wire::Json& id, wire::Json result);
    // Answers with {"KEY": [items]}, each item made only when the connection has taken the ones
    // before it; `next` gives the next item, none after the last.
    void replyList(const ConnectionPtr& c, const wire::Json& id, const std::string& key,
                   std::function<std::optional<wire::Json>()> next);
    void replyError(const ConnectionPtr& c, const wire::Json& id, netext::NetdErrorCode code,
                    const std::string& message);
    void replyError(const ConnectionPtr& c, const wire::Json& id, const netext::Error& error);
    // Ends one asynchronous request: `send` answers it, unless its connection is gone.
    void finishInFlight(const std::weak_ptr<Connection>& weak,
                        const std::function<void(const ConnectionPtr&)>& send);
    // Sends `event` to every subscribed connection that `to` accepts.
    void sendEvent(const std::function<bool(const Connection&)>& to, const wire::Json& event);

  private:
    void accept();
    void onAccepted(netext::UniqueFd fd);
    // Answers a connection that is refused and closes it once the peer has stopped sending (so that
    // the peer reads the answer instead of a reset), or after the request time-out.
    void refuse(std::shared_ptr<netext::Channel> channel, const std::string& why);
    void endRefused(std::uint64_t key);
    // Logs a refused connection at the bounded rate of RefusalLog.
    void logRefusal(uid_t uid, const std::string& why);
    void flushRefusalsLater();
    void dropConnection(const ConnectionPtr& c);
    // A connection whose peer sends no more goes once nothing is left to answer.
    void dropWhenAnswered(const ConnectionPtr& c);
    void handleLine(const ConnectionPtr& c, std::string_view line);
    void dispatch(const ConnectionPtr& c, const wire::Json& id, const std::string& op, const wire::Reader& r);

    asio::io_context& io_;
    const Options& options_;
    std::map<std::string, Operation, std::less<>> operations_;
    std::function<void(const ConnectionPtr&)> connectionDropped_;
    std::unique_ptr<asio::local::stream_protocol::acceptor> acceptor_;
    dev_t socketDevice_ = 0;
    ino_t socketInode_ = 0;
    bool accepting_ = false;
    std::map<std::uint64_t, ConnectionPtr> connections_;
    std::uint64_t nextSerial_ = 1;
    struct Refused {
        std::shared_ptr<netext::Channel> channel;
        std::unique_ptr<asio::steady_timer> timer;  // closes it when the peer keeps it open
    };
    std::map<std::uint64_t, Refused> refused_;  // refused connections not closed yet
    RefusalLog refusals_;
    std::unique_ptr<asio::steady_timer> refusalFlush_;  // while refusals are held back
};

}  // namespace tulvo::netd

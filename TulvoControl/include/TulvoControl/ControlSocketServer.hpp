// The app's end of the control socket.
//
// Serves processes of one user only: accepts each connection, reads one request line,
// hands the decoded request to an asynchronous handler and writes its response back as one
// line, then closes the connection. Request size, silence before the first byte, each
// transfer and the number of connections in flight are all bounded.
//
// Threads: one accept thread per started server and one worker thread per connection flow
// and per finish step, each of which blocks only in a deadline-bounded poll(), read() or
// write(). A lock guards the bookkeeping
// and is never held across blocking I/O or the handler.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "TulvoKit/ControlMessages.hpp"

namespace tulvo {

class ControlSocketServer : public std::enable_shared_from_this<ControlSocketServer> {
  public:
    // Delivers the response to one request. Call it once, from any thread; later calls do
    // nothing. When every copy is dropped without a call, the connection is closed without
    // an answer (its slot is never lost).
    using Reply = std::function<void(ControlResponse)>;
    // Answers one request, now or later, through the reply it is given.
    using Handler = std::function<void(ControlRequest, Reply)>;

    // The server keeps itself alive while connections are in flight, so it is always held
    // by a shared pointer. Not started; no I/O.
    static std::shared_ptr<ControlSocketServer> create(std::string socketPath, std::size_t maxRequestBytes,
                                                       double ioTimeout, double idleTimeout, uid_t allowedUID,
                                                       int maxConnections, Handler handler);
    // A server whose handler is handling.handle (the handler object is held strongly).
    static std::shared_ptr<ControlSocketServer> create(std::string socketPath, std::size_t maxRequestBytes,
                                                       double ioTimeout, double idleTimeout, uid_t allowedUID,
                                                       int maxConnections,
                                                       std::shared_ptr<ControlHandling> handling);
    ~ControlSocketServer();

    ControlSocketServer(const ControlSocketServer&) = delete;
    ControlSocketServer& operator=(const ControlSocketServer&) = delete;

    // Starts listening; does nothing while started. Throws ControlTransportError.
    void start();
    // Stops listening and releases the socket file (only while it is still the file this
    // server bound) and the lock file; does nothing while not started. Connections in
    // flight still run to their answer.
    void stop();

    // Reply texts of the server's own refusals.
    static std::string otherUserText();
    static std::string tooLargeText();
    static const std::string& misunderstoodRequestText();
    static std::string unencodableResponseText();
    static std::string responseTooLargeText();

    const std::string socketPath;
    const std::size_t maxRequestBytes;
    const double ioTimeout;
    const double idleTimeout;
    const uid_t allowedUID;
    const int maxConnections;

  private:
    struct Source;
    struct BoundFile {
        dev_t device;
        ino_t inode;
    };

    ControlSocketServer(std::string socketPath, std::size_t maxRequestBytes, double ioTimeout,
                        double idleTimeout, uid_t allowedUID, int maxConnections, Handler handler);

    static void runSource(std::weak_ptr<ControlSocketServer> server, std::shared_ptr<Source> source);
    void acceptConnections(int listener);
    void admit(int fd);  // caller holds lock_
    void removeIdle(int fd);
    void handleConnection(int fd);
    void finish(int fd, std::optional<ControlResponse> response);
    void submitFinish(int fd, std::optional<ControlResponse> response);

    const Handler handler_;

    std::mutex lock_;
    std::shared_ptr<Source> source_;
    int lockFile_ = -1;
    std::optional<BoundFile> boundFile_;
    int activeConnections_ = 0;
    std::deque<int> idleConnections_;
    std::optional<int> waiting_;
};

}  // namespace tulvo

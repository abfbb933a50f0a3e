#pragma once
// One running app per user. The first start takes a lock in the app's folder of the user's runtime
// folder (private to the user) and listens on a socket beside it; a later start finds the lock
// held, hands its request to the running app over that socket and ends. The protocol and its
// checks are Tulvo/app/core/InstanceHandover.hpp's; here they travel over the socket.
//
// The running app answers only its own user (the peer's credentials are checked) and reads at
// most one request line per connection, of bounded length, within a few seconds.

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <chrono>
#include <memory>
#include <string>

#include "Tulvo/app/core/InstanceHandover.hpp"

namespace tulvo::app {

class SingleInstance : public QObject {
    Q_OBJECT

  public:
    enum class Role {
        first,   // this start is the running app: it listens
        second,  // another app runs: hand the request over
        failed,  // neither: error() says why
    };

    // How long a connection may take to send its request.
    static constexpr std::chrono::milliseconds requestTimeout{5000};

    explicit SingleInstance(std::string runtimeDirectory, QObject* parent = nullptr);
    ~SingleInstance() override;

    // The user's runtime folder: $XDG_RUNTIME_DIR, else the desktop's fallback for it.
    static std::string defaultRuntimeDirectory();

    // Takes the lock and listens, or finds the app running.
    Role claim();
    const std::string& error() const noexcept { return error_; }
    const std::string& socketPath() const noexcept { return socketPath_; }

    // A second start: hands the request to the running app and waits for its answer, trying to
    // reach it until the deadline (it may still be starting). Empty when the running app took
    // it; else why not.
    static std::string handOver(const std::string& runtimeDirectory, const core::Request& request,
                                std::chrono::milliseconds deadline = std::chrono::seconds(10));

  Q_SIGNALS:
    // A later start's request, taken.
    void requestReceived(const tulvo::app::core::Request& request);

  private:
    void accept();

    std::string runtimeDirectory_;
    std::string socketPath_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer server_;
    std::string error_;
};

}  // namespace tulvo::app

Q_DECLARE_METATYPE(tulvo::app::core::Request)

/*
 * Keeps one running copy of the app per user and passes later launches to it over a local socket.
 * claim takes a lock file in a private folder; the copy that gets it also listens on the socket,
 * and a copy that finds it held is told it is second. handOver is the client side: it sends one
 * encoded request line and waits for one reply line within a deadline. accept is the server side:
 * it checks the caller's user, collects bytes up to the first newline, replies, then emits
 * requestReceived. Both sides must derive their paths from the same runtime directory.
 */
#include "Tulvo/app/SingleInstance.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <cerrno>
#include <cstring>

#include "TulvoKit/TulvoIdentifiers.hpp"
#include "platform/log/Logger.hpp"

namespace tulvo::app {

namespace {

const platform::Logger& log() {
    static const platform::Logger logger(TulvoIdentifiers::appBundleID, "app");
    return logger;
}

// The folder exists, belongs to this user and is open to no one else.
std::string preparePrivateFolder(const std::string& path) {
    // An existing entry is accepted here and judged below. lstat does not follow links, so a
    // symbolic link at this path fails the folder test even if its target is a folder. An empty
    // result means success.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return "Couldn’t create " + path + ": " + std::strerror(errno);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "Couldn’t examine " + path + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return path + " is not a folder of this user.";
    // 077 picks the group and other bits: mode 0755 gives 055, so the folder is narrowed to 0700,
    // while 0700 gives 0 and is left alone.
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0)
        return "Couldn’t make " + path + " private: " + std::strerror(errno);
    return {};
}

bool peerIsThisUser(QLocalSocket* socket) {
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    const auto fd = static_cast<int>(socket->socketDescriptor());
    // The kernel supplies these credentials, so the answer does not depend on anything the peer
    // sends. A missing descriptor or a failed query counts as another user.
    if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
    return credentials.uid == ::geteuid();
}

// A null refusal means the request was accepted. disconnectFromServer lets unsent bytes go out
// before it closes, whereas abort would drop them.
void replyAndClose(QLocalSocket* socket, const std::string* refusal) {
    const std::string reply = core::encodeReply(refusal);
    socket->write(reply.data(), static_cast<qint64>(reply.size()));
    socket->flush();
    socket->disconnectFromServer();
}

}  // namespace

SingleInstance::SingleInstance(std::string runtimeDirectory, QObject* parent)
    : QObject(parent),
      runtimeDirectory_(std::move(runtimeDirectory)),
      socketPath_(core::socketPath(runtimeDirectory_)) {
    qRegisterMetaType<core::Request>();
    connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
}

SingleInstance::~SingleInstance() {
    // Only a copy that reached Role::first is listening, so a second copy never removes the socket
    // of the first. The lock member is released after this body, when the socket is already gone.
    if (server_.isListening()) {
        server_.close();
        QLocalServer::removeServer(QString::fromStdString(socketPath_));
    }
}

std::string SingleInstance::defaultRuntimeDirectory() {
    // A relative value is ignored. If Qt finds no folder either, the result is empty and claim
    // reports that as a failure.
    if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && dir[0] == '/') return dir;
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation).toStdString();
}

SingleInstance::Role SingleInstance::claim() {
    if (runtimeDirectory_.empty()) {
        error_ = "There is no runtime folder for this user.";
        return Role::failed;
    }
    if (std::string problem = preparePrivateFolder(core::folderPath(runtimeDirectory_)); !problem.empty()) {
        error_ = problem;
        return Role::failed;
    }
    lock_ = std::make_unique<QLockFile>(QString::fromStdString(core::lockPath(runtimeDirectory_)));
    // A lock is stale only when the program that took it has ended.
    lock_->setStaleLockTime(0);
    if (!lock_->tryLock(0)) {
        // LockFailedError means another process holds the lock, the normal case for a second
        // launch. Other errors, such as missing permission, are real failures and leave their text
        // in error_.
        if (lock_->error() == QLockFile::LockFailedError) return Role::second;
        error_ = "Couldn’t take the lock in " + core::folderPath(runtimeDirectory_) + ".";
        return Role::failed;
    }
    // The lock is ours: a socket left there belongs to an app that ended.
    QLocalServer::removeServer(QString::fromStdString(socketPath_));
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_.listen(QString::fromStdString(socketPath_))) {
        error_ = "Couldn’t listen at " + socketPath_ + ": " + server_.errorString().toStdString();
        return Role::failed;
    }
    return Role::first;
}

void SingleInstance::accept() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        // Connected before the user check, so that the abort below also frees the socket.
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!peerIsThisUser(socket)) {
            log().error("refused a hand-over from another user");
            socket->abort();
            continue;
        }
        auto* timer = new QTimer(socket);
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, socket, [socket] { socket->abort(); });
        timer->start(requestTimeout);
        auto buffer = std::make_shared<std::string>();
        // A request may arrive in several pieces, so the shared buffer gathers them across
        // signals. The timer aborts a connection that has not completed its line in time.
        connect(socket, &QLocalSocket::readyRead, this, [this, socket, buffer, timer] {
            const QByteArray bytes = socket->readAll();
            buffer->append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
            const std::size_t end = buffer->find('\n');
            if (end == std::string::npos) {
                if (buffer->size() > core::maximumRequestBytes) {
                    const std::string refusal = "The request is too long.";
                    timer->stop();
                    replyAndClose(socket, &refusal);
                    buffer->clear();
                }
                return;
            }
            timer->stop();
            const auto decoded = core::decodeRequest(std::string_view(*buffer).substr(0, end));
            // Cleared only after decoding, since the decoder reads a view into this buffer.
            buffer->clear();
            if (const auto* refusal = std::get_if<std::string>(&decoded)) {
                log().error("refused a hand-over: %{public}s", *refusal);
                replyAndClose(socket, refusal);
                return;
            }
            // The reply leaves before the signal, so the sender does not wait for the receivers'
            // work.
            replyAndClose(socket, nullptr);
            Q_EMIT requestReceived(std::get<core::Request>(decoded));
        });
    }
}

std::string SingleInstance::handOver(const std::string& runtimeDirectory, const core::Request& request,
                                     std::chrono::milliseconds deadline) {
    QElapsedTimer clock;
    clock.start();
    auto remaining = [&] { return std::max<qint64>(0, deadline.count() - clock.elapsed()); };
    const QString path = QString::fromStdString(core::socketPath(runtimeDirectory));
    QLocalSocket socket;
    for (;;) {
        socket.connectToServer(path);
        // Each attempt waits at most one second and never past the deadline: with 600 ms left it
        // waits 600, with 5000 left it waits 1000.
        if (socket.waitForConnected(static_cast<int>(std::min<qint64>(remaining(), 1000)))) break;
        socket.abort();
        if (remaining() == 0) return "The running app could not be reached.";
        // It took the lock and is about to listen.
        QThread::msleep(50);
    }
    const std::string line = core::encodeRequest(request);
    socket.write(line.data(), static_cast<qint64>(line.size()));
    std::string reply;
    while (reply.find('\n') == std::string::npos) {
        if (socket.bytesAvailable() == 0 &&
            (remaining() == 0 || !socket.waitForReadyRead(static_cast<int>(remaining())))) {
            // If the wait ends with some bytes but no newline, they are still decoded: find then
            // gives npos and substr takes the whole reply.
            if (!reply.empty()) break;
            return "The running app did not answer.";
        }
        const QByteArray bytes = socket.readAll();
        reply.append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    }
    return core::decodeReply(std::string_view(reply).substr(0, reply.find('\n')));
}

}  // namespace tulvo::app

/*
 * Runs the provider as a child process and ties its life to a message channel over a socket pair.
 * Spawning makes the pair, the process and a pidfd; start() then connects the callbacks and begins
 * watching. The end can be noticed in two ways, by the channel closing or by the process exiting,
 * and both lead to gone(), which acts once. Whether the child has been reaped is tracked
 * separately, because its pid may be signalled only until then.
 */
#include "ProviderProcess.hpp"

#include "Log.hpp"
#include "Process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tulvo::netd {

namespace {
// 8 MiB, the longest single message taken from the provider.
constexpr std::size_t maxProviderLine = 8 << 20;
}

std::shared_ptr<ProviderProcess> ProviderProcess::spawn(asio::any_io_executor executor,
                                                        const std::string& path, std::string* error) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        if (error) *error = std::strerror(errno);
        return nullptr;
    }
    // The owners close both ends on the early returns below.
    netext::UniqueFd ours(pair[0]);
    netext::UniqueFd theirs(pair[1]);
    // The variable tells the provider the number under which spawnProgram places its end of the
    // pair.
    pid_t pid = spawnProgram(path, {}, {"TULVO_NETD_FD=3"}, theirs.get(), error);
    if (pid < 0) return nullptr;
    // Our copy of the provider's end must go, or our end would not see end-of-file when the
    // provider dies.
    theirs.reset();
    // The pid cannot have been reused yet, even if the child has already ended, because nobody has
    // reaped it.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        if (error) *error = std::strerror(errno);
        ::kill(pid, SIGKILL);
        // Nothing would watch or reap this child later, so it is ended and reaped before the error
        // is returned.
        waitpid(pid, nullptr, 0);
        return nullptr;
    }
    // The constructor is private, which rules out make_shared.
    return std::shared_ptr<ProviderProcess>(new ProviderProcess(executor, pid, pidfd, std::move(ours)));
}

ProviderProcess::ProviderProcess(asio::any_io_executor executor, pid_t pid, int pidfd,
                                 netext::UniqueFd channel)
    : pid_(pid), pidfd_(executor, pidfd) {
    netext::Channel::Limits limits;
    limits.maxLine = maxProviderLine;
    limits.maxQueuedBytes = 64 << 20;
    channel_ = std::make_shared<netext::Channel>(executor, std::move(channel), limits);
}

// Blocks the calling thread for up to about two seconds while the provider ends by itself; after
// that it is killed. Either way the child is reaped here unless waitExit has done it.
ProviderProcess::~ProviderProcess() {
    // Closing the channel asks the provider to end; it gets a moment before it is killed.
    channel_->close();
    if (reaped_) return;
    pollfd p{pidfd_.native_handle(), POLLIN, 0};
    while (poll(&p, 1, 2000) < 0 && errno == EINTR) {
    }
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    ::kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

void ProviderProcess::start(std::function<void(const wire::Json&)> onMessage, std::function<void()> onGone) {
    onMessage_ = std::move(onMessage);
    onGone_ = std::move(onGone);
    // The channel belongs to this object and stores these handlers, so a strong pointer in them
    // would form a cycle and the destructor would not run. The object must already be held by a
    // shared_ptr.
    std::weak_ptr<ProviderProcess> weak = shared_from_this();
    netext::Channel::Handlers h;
    h.onLine = [weak](std::string_view line) {
        auto self = weak.lock();
        if (!self || self->gone_) return;
        // The try block covers the callback too: a ProtocolError thrown while the message is
        // handled is logged here and the channel stays open.
        try {
            auto message = wire::parseObject(line);
            if (self->onMessage_) self->onMessage_(message);
        } catch (const wire::ProtocolError& e) {
            log::error("provider", std::string("unreadable message from the provider: ") + e.what());
        }
    };
    h.onOversized = [] { log::error("provider", "the provider sent a message that is too long"); };
    h.onClosed = [weak] {
        if (auto self = weak.lock()) self->gone();
    };
    channel_->start(std::move(h));
    waitExit();
}

void ProviderProcess::waitExit() {
    // Waiting for readability consumes nothing; the wait is set up again if the child could not be
    // reaped yet.
    pidfd_.async_wait(
        asio::posix::stream_descriptor::wait_read, [weak = weak_from_this()](const asio::error_code& ec) {
            auto self = weak.lock();
            if (!self || ec) return;
            int status = 0;
            if (waitpid(self->pid_, &status, WNOHANG) == self->pid_) {
                // Set before gone(), which calls kill(): once reaped, the pid may belong to
                // another process.
                self->reaped_ = true;
                if (WIFSIGNALED(status)) {
                    log::error("provider",
                               "the provider was ended by signal " + std::to_string(WTERMSIG(status)));
                } else if (WIFEXITED(status)) {
                    log::info("provider",
                              "the provider exited with status " + std::to_string(WEXITSTATUS(status)));
                }
                self->gone();
                return;
            }
            self->waitExit();
        });
}

void ProviderProcess::send(const wire::Json& message, int fd) {
    if (!gone_) channel_->send(message, fd);
}

void ProviderProcess::kill() {
    if (!reaped_) ::kill(pid_, SIGKILL);
}

// The flag is set first so that a later report of the same end returns at once. The callback is
// moved out before it runs, so it cannot run twice and what it captured is released afterwards. If
// the channel closed first, the process is reaped later by waitExit or the destructor.
void ProviderProcess::gone() {
    if (gone_) return;
    gone_ = true;
    channel_->close();
    kill();  // a provider that closed its channel is of no further use
    auto onGone = std::move(onGone_);
    onMessage_ = nullptr;
    if (onGone) onGone();
}

}  // namespace tulvo::netd

#include "platform/async/readiness.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>

namespace tulvo::async {

namespace {

std::error_code lastError() {
    return std::error_code(errno, std::system_category());
}

}  // namespace

DescriptorReadiness::DescriptorReadiness(const asio::any_io_executor& executor, int fd, Direction direction)
    : fd_(fd), events_(direction == Direction::read ? EPOLLIN : EPOLLOUT), watched_(executor) {
    set_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (set_ < 0) throw std::system_error(lastError(), "epoll_create1");
    // Probe once whether the system can watch the descriptor at all.
    epoll_event probe{};
    if (::epoll_ctl(set_, EPOLL_CTL_ADD, fd_, &probe) == 0) {
        ::epoll_ctl(set_, EPOLL_CTL_DEL, fd_, nullptr);
    } else if (errno == EPERM) {
        supported_ = false;
    } else {
        const std::error_code ec = lastError();
        ::close(set_);
        throw std::system_error(ec, "epoll_ctl");
    }
    try {
        watched_.assign(set_);  // owns the set from here on
    } catch (...) {
        ::close(set_);
        throw;
    }
}

DescriptorReadiness::~DescriptorReadiness() {
    std::error_code ignored;
    watched_.close(ignored);
}

std::error_code DescriptorReadiness::arm() {
    // Added afresh for every wait: a descriptor that is ready now is reported at once.
    epoll_event ev{};
    ev.events = events_;
    if (::epoll_ctl(set_, EPOLL_CTL_ADD, fd_, &ev) != 0) return lastError();
    return {};
}

void DescriptorReadiness::disarmLocked() {
    ::epoll_ctl(set_, EPOLL_CTL_DEL, fd_, nullptr);
}

asio::awaitable<std::error_code> DescriptorReadiness::wait() {
    if (!supported_) co_return asio::error::operation_not_supported;
    std::error_code ec;
    // The wait on the set is queued first and the descriptor added to the set after it, both once this
    // coroutine is suspended: readiness can show in the set only when a wait is there to see it.
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await asio::async_initiate<decltype(token), void(std::error_code)>(
        [this](auto handler) {
            std::lock_guard lock(mutex_);
            watched_.async_wait(asio::posix::stream_descriptor::wait_read, std::move(handler));
            // A wait that joins others leaves the descriptor in the set: the run time looks at the set
            // again when the wait is queued, so readiness from before it is not lost.
            if (waiting_++ == 0 || armFailure_) {
                armFailure_ = arm();
                if (armFailure_) watched_.cancel();  // nothing could wake the waits: end them
            }
        },
        token);
    std::lock_guard lock(mutex_);
    if (ec == asio::error::operation_aborted && armFailure_) ec = armFailure_;
    if (--waiting_ == 0) {
        disarmLocked();
        armFailure_ = {};
    }
    co_return ec;
}

}  // namespace tulvo::async

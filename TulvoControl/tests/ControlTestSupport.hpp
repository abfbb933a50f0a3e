// Small helpers shared by the control socket tests.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "TulvoControl/ControlTransport.hpp"
#include "tests/support/poll.hpp"

namespace tulvo {
inline void PrintTo(const ControlTransportError& e, std::ostream* os) {
    *os << e.what();
}
}  // namespace tulvo

namespace tulvo::testing {

// The transport error that f throws, or nothing when it returns.
template <class F>
std::optional<ControlTransportError> errorOf(F&& f) {
    try {
        f();
    } catch (const ControlTransportError& e) {
        return e;
    }
    return std::nullopt;
}

// A fresh directory under the temporary directory, removed with everything in it.
class TempDir {
  public:
    explicit TempDir(const std::string& tag = "ctl") {
        std::string pattern = "/tmp/tulvo-" + tag + "-" + std::to_string(::getpid()) + "-XXXXXX";
        if (!::mkdtemp(pattern.data())) std::abort();
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

struct SocketPair {
    Fd reader, writer;
};

inline SocketPair makeSocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    return {Fd(fds[0]), Fd(fds[1])};
}

// Writes everything, blocking (the descriptor may be non-blocking).
inline bool writeBlocking(int fd, const std::string& bytes) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
        if (n > 0) {
            offset += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
            return false;
        }
    }
    return true;
}

inline sockaddr_un unixAddress(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
    return addr;
}

// A listening socket of the test's own at path.
inline Fd listenAt(const std::string& path, int backlog = 16) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un addr = unixAddress(path);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    if (::listen(fd.get(), backlog) != 0) std::abort();
    return fd;
}

using testsupport::eventually;

}  // namespace tulvo::testing

#include <poll.h>

#include <vector>

#include "tests/support/process.hpp"

namespace tulvo::testing {

// A child process with pipes on its standard input and output; stopped and reaped when
// dropped.
class Child {
  public:
    explicit Child(const std::vector<std::string>& argv) : process_(argv, piped()) {}
    bool started() const { return process_.pid() > 0; }

    // The next line of its output (without the newline), or "" at the end or after 20 s.
    std::string readLine() {
        std::string line;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            if (const auto nl = buffered_.find('\n'); nl != std::string::npos) {
                line = buffered_.substr(0, nl);
                buffered_.erase(0, nl + 1);
                return line;
            }
            pollfd p{process_.fromChild(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(process_.fromChild(), chunk, sizeof chunk);
            if (n <= 0) break;
            buffered_.append(chunk, static_cast<std::size_t>(n));
        }
        line.swap(buffered_);
        return line;
    }
    // Closes its standard input and waits for it to end.
    int finish() {
        process_.closeInput();
        return process_.wait();
    }

  private:
    static testsupport::ChildOptions piped() {
        testsupport::ChildOptions options;
        options.pipes = true;
        return options;
    }

    testsupport::ChildProcess process_;
    std::string buffered_;
};

// Copies the file at from to to with mode.
inline void copyExecutable(const std::string& from, const std::string& to, mode_t mode) {
    std::filesystem::create_directories(std::filesystem::path(to).parent_path());
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    ::chmod(to.c_str(), mode);
}

}  // namespace tulvo::testing

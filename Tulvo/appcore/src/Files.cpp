/*
 * Gives the app core its POSIX file access. A write builds a complete temporary sibling and then
 * swaps it in, so a reader of the path finds the old content or the new, not a mixture. Writing
 * reports failures by throwing through posixError, while reading returns an outcome and leaves the
 * choice of error to its caller.
 */
#include "Files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace tulvo::appcore {

backend::SystemError posixError(int code) {
    char buffer[256] = {};
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return backend::SystemError(posixDomain, code, text ? text : "Unknown error");
}

namespace {

mode_t currentUmask() {
    // umask can only be read by setting it; set it straight back.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

// The temporary name stays in the target's folder because rename cannot cross file systems. For
// "/etc/a.conf" it is "/etc/.a.conf.tmp-" and a random number; a path without a slash gives a name
// relative to the working directory.
std::string temporaryPath(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    static thread_local std::mt19937_64 random{std::random_device{}()};
    return folder + "." + name + ".tmp-" + std::to_string(random() % 1000000000000ull);
}

}  // namespace

void writeAtomically(const std::string& path, std::string_view bytes, std::optional<mode_t> mode) {
    const mode_t finalMode = mode.value_or(static_cast<mode_t>(0666 & ~currentUmask()));
    std::string temporary;
    int fd = -1;
    // Only a name collision is worth another random name; any other error would recur, so it ends
    // the loop with errno intact for the throw below.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = temporaryPath(path);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) throw posixError(errno);
    // The code is passed by value, so errno is read before close and unlink can overwrite it. This
    // always throws, so the steps after a failed call do not run.
    auto fail = [&](int code) {
        ::close(fd);
        ::unlink(temporary.c_str());
        throw posixError(code);
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    // fchmod ignores the umask, so the file gets exactly finalMode, and gets it before it appears
    // under its real name.
    if (::fchmod(fd, finalMode) != 0) fail(errno);
    if (::fsync(fd) != 0) fail(errno);
    // The descriptor must not be closed a second time after a failed close, so this path does not
    // use fail.
    if (::close(fd) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        throw posixError(code);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        throw posixError(code);
    }
}

ReadOutcome readRegularFile(const std::string& path, std::uint64_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {ReadOutcome::Kind::openFailed, errno};
    ReadOutcome outcome;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return {ReadOutcome::Kind::notRegular};
    }
    // One byte past the limit tells a file that is too large.
    const std::size_t wanted = limit >= SIZE_MAX - 1 ? SIZE_MAX : static_cast<std::size_t>(limit + 1);
    outcome.bytes.resize(std::min<std::size_t>(wanted, 64 * 1024));
    std::size_t done = 0;
    for (;;) {
        if (done == outcome.bytes.size()) {
            if (done == wanted) break;
            outcome.bytes.resize(std::min(wanted, outcome.bytes.size() * 2));
        }
        const ssize_t n = ::read(fd, outcome.bytes.data() + done, outcome.bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int code = errno;
            ::close(fd);
            return {ReadOutcome::Kind::readFailed, code};
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    outcome.bytes.resize(done);
    if (done > limit) {
        outcome.kind = ReadOutcome::Kind::tooLarge;
        outcome.bytes.clear();
    }
    return outcome;
}

}  // namespace tulvo::appcore

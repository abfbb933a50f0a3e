/*
 * Keeps one configuration file per tunnel UUID in a directory that only its owner can enter.
 * write() fills a temporary file, syncs it and renames it over the final name, so a reader never
 * meets half a configuration. Both write() and sweep() delete temporary files, including one that
 * another thread is still filling, so callers must hold ConfigStore::lock() around them; the
 * methods do not take it themselves.
 */
#include "TulvoTunnel/ConfigStore.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "TulvoKit/TulvoIdentifiers.hpp"

namespace tulvo {

namespace {

// A function-local static is initialised on first use, even if that happens during another file's
// static initialisation.
std::mutex& defaultPathMutex() {
    static std::mutex m;
    return m;
}

// The reference may be used only while defaultPathMutex() is held; defaultApplicationSupport()
// therefore returns a copy.
std::filesystem::path& defaultPath() {
    static std::filesystem::path p = "/var/lib";
    return p;
}

// Must directly follow the failed call, because any library call in between may change errno.
[[noreturn]] void throwErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Creates one directory with the given mode; an existing directory is no error.
void makeDirectory(const std::filesystem::path& path, mode_t mode) {
    // Trying mkdir first, rather than testing for the directory, leaves no gap in which another
    // process could create it. The mode is reduced by the umask.
    if (mkdir(path.c_str(), mode) == 0) return;
    if (errno == EEXIST) {
        struct stat st {};
        if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
        // Something other than a directory holds the name, so the error says that instead of "file
        // exists".
        errno = ENOTDIR;
    }
    throwErrno("mkdir");
}

// mkdir -p with the given mode for every component that has to be created.
void makeDirectories(const std::filesystem::path& path, mode_t mode) {
    // For "/a/b" the parts are "/", "a" and "b": the root is skipped, then "/a" and "/a/b" are
    // made in turn. Directories that already exist keep their mode.
    std::filesystem::path partial;
    for (const auto& part : path) {
        partial /= part;
        if (partial == partial.root_path()) continue;
        makeDirectory(partial, mode);
    }
}

// write() may accept only part of the data, so the view shrinks by what was taken until nothing is
// left. A signal just repeats the call.
void writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("write");
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// What an interrupted write leaves behind (write() names its temporary files ".<uuid>.tmp").
bool isLeftover(std::string_view name) {
    return name.size() >= 4 && name.substr(name.size() - 4) == ".tmp";
}

}  // namespace

std::filesystem::path ConfigStore::defaultApplicationSupport() {
    std::lock_guard guard(defaultPathMutex());
    return defaultPath();
}

// Affects later open() calls; a store that is already open keeps its directory.
void ConfigStore::setDefaultApplicationSupport(std::filesystem::path path) {
    std::lock_guard guard(defaultPathMutex());
    defaultPath() = std::move(path);
}

ConfigStore ConfigStore::open() {
    return open(defaultApplicationSupport());
}

ConfigStore ConfigStore::open(const std::filesystem::path& applicationSupport) {
    // A relative path would depend on the process's working directory, so it is refused like an
    // empty one.
    if (applicationSupport.empty() || !applicationSupport.is_absolute()) {
        throw std::system_error(ENOENT, std::generic_category(), "Application Support folder");
    }
    // Only the base folder is created here, with the wider mode. The store's own folders follow at
    // the first write, through ensureDirectory().
    makeDirectories(applicationSupport, 0755);
    return ConfigStore(applicationSupport / TulvoIdentifiers::extensionBundleID / "TunnelConfigs");
}

// One mutex for the whole process, shared by all stores. It is not recursive, so a thread that
// holds it must not lock it again, and it does not exclude other processes.
std::mutex& ConfigStore::lock() {
    static std::mutex m;
    return m;
}

std::filesystem::path ConfigStore::fileFor(const UUID& id) const {
    return directory_ / (id.uuidString() + ".conf");
}

void ConfigStore::ensureDirectory() const {
    makeDirectories(directory_, 0700);
    // Needed even after a successful creation: an existing directory may have a wider mode, which
    // mkdir leaves alone.
    if (chmod(directory_.c_str(), 0700) != 0) throwErrno("chmod");
}

void ConfigStore::write(std::string_view text, const UUID& id) const {
    ensureDirectory();
    removeLeftovers();

    const std::filesystem::path finalPath = fileFor(id);
    // The temporary file sits in the same directory because rename() cannot cross file systems.
    const std::filesystem::path tempPath = directory_ / ("." + UUID().uuidString() + ".tmp");

    // Mode 0600 applies from the moment of creation, so the text is never readable by others for a
    // while. O_EXCL refuses a name that already exists.
    const int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throwErrno("open");

    try {
        // The inner block closes the descriptor only if writing or syncing failed; a failing
        // close() below must not lead to a second one. The outer block removes the temporary file
        // in each case.
        try {
            writeAll(fd, text);
            // Syncing before the rename keeps a crash from leaving the final name on data that
            // never reached the disk.
            if (fsync(fd) != 0) throwErrno("fsync");
        } catch (...) {
            ::close(fd);
            throw;
        }
        if (::close(fd) != 0) throwErrno("close");
        if (rename(tempPath.c_str(), finalPath.c_str()) != 0) throwErrno("rename");
    } catch (...) {
        unlink(tempPath.c_str());
        throw;
    }

    // Make the rename itself durable.
    const int dirFd = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Best effort: the new file is already in place, so a failure here is not reported.
    if (dirFd >= 0) {
        fsync(dirFd);
        ::close(dirFd);
    }
}

void ConfigStore::removeLeftovers() const {
    // A missing directory means nothing to do, and a file that cannot be removed is left without
    // an error.
    if (DIR* dir = opendir(directory_.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (isLeftover(entry->d_name)) unlinkat(dirfd(dir), entry->d_name, 0);
        }
        closedir(dir);
    }
}

// Deletes leftovers and the copies whose id is not in keep, and returns the size in bytes of the
// copies that stay. A directory that does not exist yet gives an empty map.
std::map<UUID, std::uint64_t> ConfigStore::sweep(const std::set<UUID>& keep) const {
    std::map<UUID, std::uint64_t> kept;
    DIR* dir = opendir(directory_.c_str());
    if (!dir) {
        if (errno == ENOENT) return kept;
        throwErrno("opendir");
    }
    // Names are collected first and removed after the scan, so the directory does not change while
    // readdir() walks it.
    std::vector<std::string> doomed;
    while (dirent* entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (isLeftover(name)) {
            doomed.emplace_back(name);
            continue;
        }
        // Only the names fileFor() gives: the canonical UUID and ".conf".
        if (name.size() != 41 || name.substr(36) != ".conf") continue;
        // 36 characters of UUID and 5 of ".conf" make the 41 tested above. Comparing with
        // uuidString() leaves alone a name that parses but is spelled differently, since fileFor()
        // would never produce it.
        const auto id = UUID::fromUUIDString(std::string(name.substr(0, 36)));
        if (!id || id->uuidString() != name.substr(0, 36)) continue;
        if (keep.count(*id) == 0) {
            doomed.emplace_back(name);
            continue;
        }
        struct stat st {};
        // A file whose size cannot be read stays on disk but is absent from the result.
        if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
            kept[*id] = static_cast<std::uint64_t>(st.st_size);
    }
    for (const auto& name : doomed) {
        if (unlinkat(dirfd(dir), name.c_str(), 0) != 0 && errno != ENOENT) {
            // Saved because closedir() may overwrite errno.
            const int error = errno;
            closedir(dir);
            throw std::system_error(error, std::generic_category(), "unlink");
        }
    }
    closedir(dir);
    return kept;
}

void ConfigStore::deleteCopy(const UUID& id) const {
    if (unlink(fileFor(id).c_str()) != 0 && errno != ENOENT) throwErrno("unlink");
}

// Any failure gives none, even after part of the file was read, so no truncated text gets out. An
// empty file gives an empty string, which is a different result.
std::optional<std::string> ConfigStore::read(const UUID& id) const {
    const int fd = ::open(fileFor(id).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

}  // namespace tulvo

/*
 * Installs a downloaded update into the prefix folder and handles the cached archive file.
 * installArchive reads and checks the archive, then installEntries writes the new files into a
 * Staging folder beside the prefix and renames them into place one by one; if a move fails,
 * rollBack undoes the earlier ones. Below the prefix and the staging folder, paths are opened one
 * component at a time relative to open descriptors, without following links. writePrivateFile
 * stores a file through a temporary name, and readExactFile reads one back only if its size is as
 * announced. Failures are thrown as PackageError.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "Tulvo/appcore/updater/UpdatePackage.hpp"
#include "TulvoKit/encoding/Hex.hpp"

namespace tulvo::appcore::updater {

namespace {

std::string systemText(int code) {
    char buffer[256] = {};
    // The GNU variant returns the text, which need not be the buffer.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return text ? std::string(text) : std::string("error ") + std::to_string(code);
}

[[noreturn]] void installFailed(const std::string& what, const std::string& why) {
    throw PackageError(PackageError::Kind::install,
                       "The update couldn’t be installed: " + what + ": " + why + ".");
}

[[noreturn]] void installFailed(const std::string& what, int code) {
    installFailed(what, systemText(code));
}

// A descriptor closed when dropped.
class Descriptor {
  public:
    explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
    // The source is left with -1, so a descriptor has one owner and is closed once.
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        // Without this test, assigning an object to itself would close the descriptor it is meant
        // to keep.
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Descriptor() { reset(); }
    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    void reset() noexcept {
        // Setting -1 afterwards lets the destructor run after an early reset without closing the
        // number again, which might belong to another file by then.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

// One write may take only part of the bytes, so the loop goes on from where it stopped, and a call
// interrupted by a signal is repeated. The path serves only for the error text.
void writeAll(int fd, std::span<const std::uint8_t> bytes, const std::string& path) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            installFailed(path, errno);
        }
        done += static_cast<std::size_t>(n);
    }
}

std::string randomSuffix() {
    std::uint8_t random[8];
    randombytes_buf(random, sizeof random);
    return hexEncode(random);
}

// Splits "a/b/c" into "a", "b" and "c"; a path without a slash gives one part. Nothing is checked
// here: the paths come from readArchive, which has already refused empty, "." and ".." components.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        out.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) return out;
        start = slash + 1;
    }
}

// The path of the first `count` parts: 2 of "a", "b", "c" give "a/b".
std::string joined(const std::vector<std::string>& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += (i ? "/" : "") + parts[i];
    return out;
}

// The folder at the first `count` components under `root`; no link is followed. A missing one
// is made when `made` is given, which then learns its path.
Descriptor openFolder(int root, const std::vector<std::string>& parts, std::size_t count,
                      const std::string& path, std::vector<std::string>* made) {
    // Works on a duplicate, because `current` closes what it holds at each step and the caller's
    // descriptor must stay open. With a count of 0 the duplicate itself is the result, which is
    // how files at the top level get their folder.
    Descriptor current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!current.valid()) installFailed(path, errno);
    for (std::size_t i = 0; i < count; ++i) {
        const char* name = parts[i].c_str();
        // O_NOFOLLOW guards only the last component of a path, hence one openat for each level. A
        // link or a file in the place of a folder makes the call fail, and the install with it.
        int fd = ::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && made) {
            if (::mkdirat(current.get(), name, 0755) != 0) installFailed(path, errno);
            // Noted before the new folder is opened, so that rollBack can remove it even if
            // opening fails. Parents come before children: "a", then "a/b".
            made->push_back(joined(parts, i + 1));
            fd = ::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) installFailed(path, errno);
        current = Descriptor(fd);
    }
    return current;
}

// Removes the entry `name` of the folder `parent` and, when it is a folder, everything in it;
// no link is followed. What cannot be removed stays.
void removeTree(int parent, const std::string& name) {
    // Opening as a folder fails for files and for links, which are then simply unlinked.
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ::unlinkat(parent, name.c_str(), 0);
        return;
    }
    // From here on the stream owns fd and closedir closes it; only when fdopendir fails does it
    // have to be closed by hand.
    DIR* folder = ::fdopendir(fd);
    if (!folder) {
        ::close(fd);
        return;
    }
    // The names are gathered before anything is deleted, since removing entries while readdir is
    // under way can change what it returns.
    std::vector<std::string> children;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string child = entry->d_name;
        if (child != "." && child != "..") children.push_back(child);
    }
    for (const std::string& child : children) {
        struct stat status {};
        // A link to a folder isn't a folder for this test, so the link is removed and its target
        // left alone.
        if (::fstatat(fd, child.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode)) {
            removeTree(fd, child);
        } else {
            ::unlinkat(fd, child.c_str(), 0);
        }
    }
    ::closedir(folder);
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

// The folder that holds the prefix, and the prefix's name in it, read from its path.
std::pair<std::string, std::string> placeOf(const std::string& prefix) {
    // "/opt/tulvo/" gives "/opt" and "tulvo", "tulvo" gives "." and "tulvo", and "/" gives "/" and
    // an empty name, which Staging refuses.
    std::string path = prefix;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Where an update waits until all of it is written: a private folder beside the prefix holding
// the new files (new/, laid out as the prefix) and, while they are moved in, the files they
// replace (old/, numbered). Removed with all it holds when dropped.
class Staging {
  public:
    explicit Staging(const std::string& prefix) {
        const auto [parent, base] = placeOf(prefix);
        if (base.empty() || base == "/")
            installFailed(prefix, "it has no folder around it to stage the update in");
        parent_ = Descriptor(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!parent_.valid()) installFailed(parent, errno);
        // For a prefix "/opt/tulvo" this is "/opt/.tulvo.update-" and a random ending. The folder
        // lies beside the prefix so that the two are normally on one file system, which the
        // renames need.
        name_ = "." + base + ".update-" + randomSuffix();
        // mkdirat fails when the name is already taken, so a folder made by someone else isn't
        // adopted. Mode 0700 keeps other users out while files wait inside.
        if (::mkdirat(parent_.get(), name_.c_str(), 0700) != 0) installFailed(parent + "/" + name_, errno);
        made_ = true;
        root_ = Descriptor(
            ::openat(parent_.get(), name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!root_.valid()) installFailed(parent + "/" + name_, errno);
        for (const char* sub : {"new", "old"}) {
            if (::mkdirat(root_.get(), sub, 0700) != 0) installFailed(parent + "/" + name_, errno);
        }
        newFiles_ = open("new");
        oldFiles_ = open("old");
    }
    ~Staging() {
        // The folders inside are closed first, but parent_ has to stay open until removeTree is
        // done, because the deletion starts from it.
        newFiles_.reset();
        oldFiles_.reset();
        root_.reset();
        if (made_) removeTree(parent_.get(), name_);
    }
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;

    int root() const noexcept { return root_.get(); }
    int newFiles() const noexcept { return newFiles_.get(); }
    int oldFiles() const noexcept { return oldFiles_.get(); }

  private:
    Descriptor open(const char* sub) const {
        Descriptor fd(::openat(root_.get(), sub, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid()) installFailed(name_, errno);
        return fd;
    }

    Descriptor parent_;
    std::string name_;
    bool made_ = false;
    Descriptor root_, newFiles_, oldFiles_;
};

// Writes every entry into the staging folder's new files.
void stage(const std::vector<ArchiveEntry>& entries, const Staging& staging) {
    // Passed only because openFolder makes missing folders when it is given a list. Its contents
    // aren't needed, as the staging folder is later removed as a whole. An archive may therefore
    // leave out the directory entries for its files.
    std::vector<std::string> ignored;
    for (const ArchiveEntry& entry : entries) {
        const std::vector<std::string> parts = components(entry.path);
        if (entry.kind == ArchiveEntry::Kind::directory) {
            openFolder(staging.newFiles(), parts, parts.size(), entry.path, &ignored);
            continue;
        }
        const Descriptor folder =
            openFolder(staging.newFiles(), parts, parts.size() - 1, entry.path, &ignored);
        // O_EXCL insists that the file is new, and mode 0600 keeps it private while it is being
        // written.
        Descriptor file(::openat(folder.get(), parts.back().c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file.valid()) installFailed(entry.path, errno);
        writeAll(file.get(), entry.contents, entry.path);
        // Set explicitly because the umask can take bits away from a mode given to openat, but not
        // from one given to fchmod.
        if (::fchmod(file.get(), entry.executable ? 0755 : 0644) != 0) installFailed(entry.path, errno);
        // The contents must reach the disk before the rename; otherwise a crash could leave the
        // final name on a file whose data was never written.
        if (::fsync(file.get()) != 0) installFailed(entry.path, errno);
    }
}

// One file moved into the prefix, and where the file it replaced waits (none: there was none).
struct Move {
    // The file's path below the prefix, split up. The same parts also lead to its place under
    // new/.
    std::vector<std::string> parts;
    std::optional<std::string> replaced;
};

// Puts back what was moved, newest first, and removes the folders made for it.
void rollBack(int prefix, const Staging& staging, const std::vector<Move>& moved,
              const std::vector<std::string>& made) noexcept {
    // Each move is undone in its own try block, so one that fails doesn't keep the others from
    // being put back.
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
        try {
            const std::string path = joined(it->parts, it->parts.size());
            // No list is passed, so a folder that has gone missing is an error here instead of
            // being made again.
            const Descriptor folder = openFolder(prefix, it->parts, it->parts.size() - 1, path, nullptr);
            const Descriptor staged =
                openFolder(staging.newFiles(), it->parts, it->parts.size() - 1, path, nullptr);
            const char* name = it->parts.back().c_str();
            ::renameat(folder.get(), name, staged.get(), name);
            // Comes after the new file has gone back to staging and its name is free. A file that
            // replaced nothing has nothing to restore.
            if (it->replaced) ::renameat(staging.oldFiles(), it->replaced->c_str(), folder.get(), name);
            ::fsync(folder.get());
        } catch (const PackageError&) {
        }
    }
    // Backwards, so that "a/b" goes before "a". AT_REMOVEDIR removes only empty folders, so one
    // that holds something else stays.
    for (auto it = made.rbegin(); it != made.rend(); ++it) ::unlinkat(prefix, it->c_str(), AT_REMOVEDIR);
}

// Moves the staged entries into the prefix, or none of them.
void moveIn(const std::vector<ArchiveEntry>& entries, int prefix, const Staging& staging) {
    // The two lists record what has been changed so far; rollBack needs nothing else to undo it.
    std::vector<Move> moved;
    std::vector<std::string> made;
    try {
        for (const ArchiveEntry& entry : entries) {
            const std::vector<std::string> parts = components(entry.path);
            if (entry.kind == ArchiveEntry::Kind::directory) {
                // A folder that already exists in the prefix is kept with its contents and its
                // mode. Only those made here are noted.
                openFolder(prefix, parts, parts.size(), entry.path, &made);
                continue;
            }
            const Descriptor folder = openFolder(prefix, parts, parts.size() - 1, entry.path, &made);
            const Descriptor staged =
                openFolder(staging.newFiles(), parts, parts.size() - 1, entry.path, nullptr);
            const char* name = parts.back().c_str();
            Move move{parts, std::nullopt};
            struct stat status {};
            // Looks at the name itself, not at what it may link to: a link in the file's place is
            // moved aside like a file.
            if (::fstatat(folder.get(), name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
                if (S_ISDIR(status.st_mode))
                    installFailed(entry.path, "a folder stands where the update has a file");
                // The number of finished moves serves as the name in old/. It is unique because
                // each finished move raises it: if the first file is new and the second replaces
                // one, the replaced file is kept as "1".
                const std::string kept = std::to_string(moved.size());
                // The old file is moved aside first because the rename below would overwrite it,
                // leaving nothing to restore.
                if (::renameat(folder.get(), name, staging.oldFiles(), kept.c_str()) != 0)
                    installFailed(entry.path, errno);
                move.replaced = kept;
            } else if (errno != ENOENT) {
                installFailed(entry.path, errno);
            }
            if (::renameat(staged.get(), name, folder.get(), name) != 0) {
                // Saved because the rename that puts the old file back can overwrite errno. It is
                // put back here since this move isn't in `moved` yet and rollBack wouldn't know of
                // it.
                const int error = errno;
                if (move.replaced) ::renameat(staging.oldFiles(), move.replaced->c_str(), folder.get(), name);
                installFailed(entry.path, error);
            }
            moved.push_back(std::move(move));
            ::fsync(folder.get());
        }
    } catch (...) {
        rollBack(prefix, staging, moved, made);
        throw;
    }
}

}  // namespace

// Returns the reason as a clause that installArchive builds into its message, or nothing when the
// install may go ahead.
std::optional<std::string> prefixRefusal(const std::string& prefix, unsigned uid) {
    struct stat status {};
    if (prefix.empty() || ::stat(prefix.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return "the install folder does not exist";
    if (status.st_uid != uid) return "the install folder belongs to another user";
    if (::access(prefix.c_str(), W_OK) != 0) return "the install folder is not writable";
    // The staging folder is made beside the prefix, so the folder around it has to be writable as
    // well.
    if (::access(placeOf(prefix).first.c_str(), W_OK) != 0)
        return "the folder that holds the install folder is not writable";
    return std::nullopt;
}

void installEntries(const std::vector<ArchiveEntry>& entries, const std::string& prefix) {
    const Descriptor root(::open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) installFailed(prefix, errno);
    const Staging staging(prefix);
    struct stat installed {
    }, staged{};
    // The device numbers are compared while the staging folder is still empty, so a prefix that is
    // a mount point of its own is refused before a file is written or moved.
    if (::fstat(root.get(), &installed) != 0 || ::fstat(staging.root(), &staged) != 0)
        installFailed(prefix, errno);
    // Files move in by rename, which does not cross file systems.
    if (installed.st_dev != staged.st_dev)
        installFailed(prefix, "it is on another file system than the folder that holds it");
    // All of it is written before the first move, so a full disk or a write error shows up while
    // the prefix is still untouched.
    stage(entries, staging);
    moveIn(entries, root.get(), staging);
}

void writePrivateFile(const std::string& directory, const std::string& name,
                      std::span<const std::uint8_t> bytes) {
    // Each missing folder of the path, from the top.
    for (std::size_t slash = directory.find('/', 1);; slash = directory.find('/', slash + 1)) {
        // The search starts at 1 to skip a leading slash: "/a/b" gives "/a", then the whole path
        // once no slash is left. Folders that already exist are accepted as they are.
        const std::string part = directory.substr(0, slash);
        if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) installFailed(part, errno);
        if (slash == std::string::npos) break;
    }
    Descriptor folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) installFailed(directory, errno);
    // The bytes go to a temporary name in the same folder and are renamed at the end, so the final
    // name shows either the earlier file or the complete new one.
    const std::string temporary = "." + name + ".update-" + randomSuffix();
    Descriptor file(::openat(folder.get(), temporary.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) installFailed(name, errno);
    try {
        writeAll(file.get(), bytes, name);
        if (::fchmod(file.get(), 0600) != 0 || ::fsync(file.get()) != 0) installFailed(name, errno);
        file.reset();
        if (::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0)
            installFailed(name, errno);
    } catch (...) {
        ::unlinkat(folder.get(), temporary.c_str(), 0);
        // The temporary file is gone by now; the caller still gets the original error.
        throw;
    }
}

std::vector<std::uint8_t> readExactFile(const std::string& path, std::uint64_t size) {
    auto unreadable = [](const std::string& why) {
        throw PackageError(PackageError::Kind::file, "The downloaded update can’t be read: " + why + ".");
    };
    if (size > maximumArchiveBytes) unreadable("it is too large");
    // O_NONBLOCK keeps the open from waiting for a writer if the path turns out to be a FIFO; the
    // test for a regular file then refuses it.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) unreadable(systemText(errno));
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) unreadable("it is not a regular file");
    if (static_cast<std::uint64_t>(status.st_size) != size) unreadable("it does not have the announced size");
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    std::size_t done = 0;
    for (;;) {
        std::uint8_t extra = 0;
        // Once the buffer is full, one more byte is asked for, to notice a file that has grown
        // since fstat. For a size of 3, the loop reads 3 bytes, then expects the next read to
        // return 0.
        const bool filled = done == bytes.size();
        const ssize_t n = filled ? ::read(file.get(), &extra, 1)
                                 : ::read(file.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            unreadable(systemText(errno));
        }
        if (n == 0) break;
        if (filled) unreadable("it does not have the announced size");
        done += static_cast<std::size_t>(n);
    }
    // Reached with too few bytes if the file became shorter while it was read.
    if (done != bytes.size()) unreadable("it does not have the announced size");
    return bytes;
}

void installArchive(const std::string& archivePath, const UpdateItem& item, const PublicKey& key,
                    const std::string& prefix) {
    // The file is read once, and the checks, the unpacking and the install all work on this copy,
    // so a later change to the file on disk has no effect. The bytes must live until the end,
    // since the entries are made from spans over them.
    const std::vector<std::uint8_t> bytes = readExactFile(archivePath, item.size);
    // The signature comes before the digest: the item's size and SHA-256 count only once they are
    // known to be signed.
    if (!manifestSigned(item, key))
        throw PackageError(PackageError::Kind::signature,
                           "The update isn’t signed with the key this app trusts.");
    checkArchive(bytes, item);
    const std::vector<ArchiveEntry> entries = readArchive(bytes);
    if (auto refusal = prefixRefusal(prefix, static_cast<unsigned>(::getuid())))
        throw PackageError(PackageError::Kind::permission,
                           "The update can’t be installed: " + *refusal + ".");
    installEntries(entries, prefix);
}

}  // namespace tulvo::appcore::updater

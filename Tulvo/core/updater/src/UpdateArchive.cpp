/*
 * Reads a signed update archive, checks it and writes its entries into the install folder.
 * installArchive() drives the whole path: the file is read into memory once, the signature is
 * checked over those bytes, the same bytes are parsed, and only then is anything written. Entries
 * point into that buffer, so it has to outlive them. Parsing refuses odd paths up front, and
 * writing walks folder descriptors one component at a time and replaces each file by a rename.
 * Failures are thrown as PackageError, with a kind that names the stage.
 */
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "Tulvo/UpdatePackage.hpp"

namespace tulvo::updater {

namespace {

constexpr std::size_t blockSize = 512;
// Checked before an entry is added, so entry 100001 is the first one refused.
constexpr std::size_t maximumEntries = 100000;

// Callers rely on this not returning: the code after a failed check assumes that the check passed.
[[noreturn]] void badArchive(const std::string& why) {
    throw PackageError(PackageError::Kind::archive, "The update archive isn’t valid: " + why + ".");
}

std::string systemText(int code) {
    char buffer[256] = {};
    // The GNU variant returns the text, which need not be the buffer.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return text ? std::string(text) : std::string("error ") + std::to_string(code);
}

// The code is passed as an argument, so errno is read before building the message can change it.
[[noreturn]] void installFailed(const std::string& what, int code) {
    throw PackageError(PackageError::Kind::install,
                       "The update couldn’t be installed: " + what + ": " + systemText(code) + ".");
}

// A descriptor closed when dropped.
class Descriptor {
  public:
    explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
    // The source is left at -1, so one object closes the descriptor. Declaring the moves also
    // rules out copies, which would close it twice.
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            // Closes the descriptor held so far; openFolder() depends on this to release each
            // parent as it goes down.
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Descriptor() { reset(); }
    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    void reset() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

// A text field ends at its first NUL or at its full width: a name of exactly 100 bytes has no NUL.
std::string field(std::span<const std::uint8_t> header, std::size_t offset, std::size_t length) {
    const auto* begin = header.data() + offset;
    const auto* end = std::find(begin, begin + length, std::uint8_t{0});
    return std::string(begin, end);
}

// An octal number field: leading spaces, digits, then a NUL or space (or the field's end).
std::uint64_t octal(std::span<const std::uint8_t> header, std::size_t offset, std::size_t length,
                    const char* name) {
    std::size_t i = offset;
    const std::size_t end = offset + length;
    while (i < end && header[i] == ' ') ++i;
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (; i < end && header[i] >= '0' && header[i] <= '7'; ++i, ++digits) {
        // Tested before the shift, which needs the top three bits to be clear. For example
        // "0000644" followed by a NUL gives 420.
        if (value > (UINT64_MAX >> 3)) badArchive(std::string("the ") + name + " field is too large");
        value = (value << 3) | static_cast<std::uint64_t>(header[i] - '0');
    }
    // A blank field is refused rather than read as 0.
    if (digits == 0) badArchive(std::string("the ") + name + " field is not an octal number");
    for (; i < end; ++i) {
        if (header[i] != 0 && header[i] != ' ')
            badArchive(std::string("the ") + name + " field is not an octal number");
    }
    return value;
}

bool isZeroBlock(std::span<const std::uint8_t> block) {
    return std::all_of(block.begin(), block.end(), [](std::uint8_t b) { return b == 0; });
}

// The entry's path made relative and plain: "./" in front and "/" at the end removed; every
// other form that could leave the root or name one place twice is refused.
std::string plainPath(const std::string& name, bool directory) {
    if (name.empty()) badArchive("an entry has no name");
    if (name.starts_with('/')) badArchive("an entry has an absolute path");
    std::string path = name;
    if (std::any_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
        badArchive("an entry's name holds a control character");
    if (path.back() == '/') {
        if (!directory) badArchive("a file's name ends in a slash");
        while (!path.empty() && path.back() == '/') path.pop_back();
    }
    while (path == "." || path.starts_with("./")) path.erase(0, path == "." ? 1 : 2);
    std::size_t start = 0;
    // "share/a" is checked as "share" and then "a"; after the last component start is size + 1,
    // which ends the loop. "a//b" and "a/../b" are refused, not normalised, so one place can't be
    // named in two ways.
    while (start <= path.size() && !path.empty()) {
        const std::size_t slash = std::min(path.find('/', start), path.size());
        const std::string_view component(path.data() + start, slash - start);
        if (component.empty() || component == "." || component == "..")
            badArchive("an entry's path leaves the archive or is not plain");
        start = slash + 1;
    }
    return path;
}

}  // namespace

std::vector<ArchiveEntry> readArchive(std::span<const std::uint8_t> archive) {
    std::vector<ArchiveEntry> entries;
    // Three sets are needed because a folder may be implied first and named later: "bin/Tulvo"
    // followed by "bin/" is fine, while "bin/" twice is not.
    std::set<std::string> files;
    std::set<std::string> directories;  // named or implied by a deeper entry
    std::set<std::string> named;
    std::size_t at = 0;
    while (at < archive.size()) {
        if (archive.size() - at < blockSize) badArchive("it ends inside a header");
        const auto header = archive.subspan(at, blockSize);
        at += blockSize;
        // One zero block ends the archive, and whatever follows it is not looked at.
        if (isZeroBlock(header)) return entries;

        // The literal is split because "\000" would be read as a single octal escape. The eight
        // bytes cover the magic and the version.
        const bool posix = std::memcmp(header.data() + 257,
                                       "ustar\0"
                                       "00",
                                       8) == 0;
        const bool gnu = std::memcmp(header.data() + 257, "ustar  \0", 8) == 0;
        if (!posix && !gnu) badArchive("a header is not a ustar header");

        std::uint64_t sum = 0;
        // The checksum is defined with its own eight bytes taken as spaces, whatever they hold.
        for (std::size_t i = 0; i < blockSize; ++i) sum += (i >= 148 && i < 156) ? ' ' : header[i];
        if (octal(header, 148, 8, "checksum") != sum) badArchive("a header's checksum does not match");

        const char type = static_cast<char>(header[156]);
        const bool directory = type == '5';
        // A NUL is the older mark for a regular file. Links, devices and extended headers all end
        // here.
        if (!directory && type != '0' && type != '\0')
            badArchive("an entry is neither a directory nor a regular file");

        std::string name = field(header, 0, 100);
        // Only the POSIX form keeps the front part of a long path at offset 345; GNU headers use
        // that space for other data.
        if (posix) {
            const std::string prefix = field(header, 345, 155);
            if (!prefix.empty()) name = prefix + "/" + name;
        }
        const std::uint64_t mode = octal(header, 100, 8, "mode");
        const std::uint64_t size = octal(header, 124, 12, "size");
        if (directory && size != 0) badArchive("a directory entry has contents");
        // Compared with what is left rather than by adding to the offset, so a huge size can't
        // wrap around. It also bounds the rounding below.
        if (size > archive.size() - at) badArchive("an entry's contents are cut short");
        const auto contents = archive.subspan(at, static_cast<std::size_t>(size));
        // Contents fill whole blocks: 513 bytes take up 1024. The minimum below accepts an archive
        // whose last padding is cut off.
        const std::uint64_t padded = (size + blockSize - 1) / blockSize * blockSize;
        at += static_cast<std::size_t>(std::min<std::uint64_t>(padded, archive.size() - at));

        const std::string path = plainPath(name, directory);
        if (path.empty()) {
            if (!directory) badArchive("a file has no name");
            continue;  // the archive's root itself
        }
        if (!named.insert(path).second) badArchive("an entry's path occurs twice");
        // For "share/a/b" this visits "share" and "share/a". Together with the test below, it
        // refuses a path used as both file and folder, whichever comes first.
        for (std::size_t slash = path.find('/'); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            const std::string parent = path.substr(0, slash);
            if (files.count(parent)) badArchive("an entry lies inside a file");
            directories.insert(parent);
        }
        if (directory) {
            directories.insert(path);
        } else {
            if (directories.count(path)) badArchive("a file has the path of a directory");
            files.insert(path);
        }
        if (entries.size() == maximumEntries) badArchive("it has too many entries");
        // Of the mode only the execute bits count, and any one of the three is enough.
        entries.push_back(ArchiveEntry{directory ? ArchiveEntry::Kind::directory : ArchiveEntry::Kind::file,
                                       path, (mode & 0111) != 0,
                                       directory ? std::span<const std::uint8_t>() : contents});
    }
    // Reached when the data ends exactly after an entry; a closing zero block is not required.
    return entries;
}

std::optional<std::string> prefixRefusal(const std::string& prefix, unsigned uid) {
    struct stat status {};
    if (prefix.empty() || ::stat(prefix.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return "the install folder does not exist";
    if (status.st_uid != uid) return "the install folder belongs to another user";
    // access() answers for the real user, which matches the getuid() that installArchive() passes
    // in.
    if (::access(prefix.c_str(), W_OK) != 0) return "the install folder is not writable";
    return std::nullopt;
}

namespace {

void writeAll(int fd, std::span<const std::uint8_t> bytes, const std::string& path) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            installFailed(path, errno);
        }
        // A write may take only part of the bytes, so the next one starts where it stopped.
        done += static_cast<std::size_t>(n);
    }
}

// Eight random bytes become 16 hexadecimal digits, 0xA7 giving "a7". Should the name exist all the
// same, O_EXCL makes the open fail instead of reusing the file.
std::string temporaryName(const std::string& name) {
    std::uint8_t random[8];
    randombytes_buf(random, sizeof random);
    static const char digits[] = "0123456789abcdef";
    std::string suffix;
    for (std::uint8_t b : random) {
        suffix += digits[b >> 4];
        suffix += digits[b & 15];
    }
    return "." + name + ".update-" + suffix;
}

// The folder at `components` under `root`, made when missing; no link is followed.
Descriptor openFolder(int root, const std::vector<std::string>& components, std::size_t count,
                      const std::string& path) {
    // Works on a duplicate, so closing each parent on the way down leaves the caller's root open.
    // With a count of 0 the duplicate is the result.
    Descriptor current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!current.valid()) installFailed(path, errno);
    for (std::size_t i = 0; i < count; ++i) {
        const char* name = components[i].c_str();
        // O_NOFOLLOW covers just the last component of a path, so each folder is opened by itself,
        // relative to the one before.
        int fd = ::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            // EEXIST means that something else made the name in the meantime; the second open
            // decides whether it is a real folder.
            if (::mkdirat(current.get(), name, 0755) != 0 && errno != EEXIST) installFailed(path, errno);
            fd = ::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) installFailed(path, errno);
        current = Descriptor(fd);
    }
    return current;
}

// "bin/Tulvo" gives "bin" and "Tulvo". The result has at least one element, so the caller may use
// back() and size() - 1.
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

void installFile(int folder, const std::string& name, const ArchiveEntry& entry) {
    // The temporary file is in the target's own folder, so the rename stays within one file system
    // and swaps the file in one step.
    const std::string temporary = temporaryName(name);
    Descriptor file(
        ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) installFailed(entry.path, errno);
    try {
        writeAll(file.get(), entry.contents, entry.path);
        // The file is made with 0600 and gets its final mode once its contents are complete.
        // Unlike the mode given to openat, fchmod is not cut down by the umask.
        if (::fchmod(file.get(), entry.executable ? 0755 : 0644) != 0) installFailed(entry.path, errno);
        // Synchronised before the rename, so that after a crash the final name does not stand for
        // contents that were not yet stored.
        if (::fsync(file.get()) != 0) installFailed(entry.path, errno);
        file.reset();
        if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0)
            installFailed(entry.path, errno);
    } catch (...) {
        ::unlinkat(folder, temporary.c_str(), 0);
        throw;
    }
}

}  // namespace

void installEntries(const std::vector<ArchiveEntry>& entries, const std::string& prefix) {
    Descriptor root(::open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) installFailed(prefix, errno);
    for (const ArchiveEntry& entry : entries) {
        const std::vector<std::string> parts = components(entry.path);
        if (entry.kind == ArchiveEntry::Kind::directory) {
            // Called for its effect of making the folders; the returned descriptor is closed at
            // once. A folder that exists keeps its mode.
            openFolder(root.get(), parts, parts.size(), entry.path);
            continue;
        }
        // The last component is the file's name. For a file directly in the prefix the count is 0,
        // and the folder is the prefix itself.
        Descriptor folder = openFolder(root.get(), parts, parts.size() - 1, entry.path);
        installFile(folder.get(), parts.back(), entry);
        ::fsync(folder.get());
    }
}

void writePrivateFile(const std::string& directory, const std::string& name,
                      std::span<const std::uint8_t> bytes) {
    // Each missing folder of the path, from the top.
    for (std::size_t slash = directory.find('/', 1);; slash = directory.find('/', slash + 1)) {
        // The search starts at index 1 to pass over a leading slash: "/a/b" gives "/a" and then,
        // with no slash left, the whole path.
        const std::string part = directory.substr(0, slash);
        if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) installFailed(part, errno);
        if (slash == std::string::npos) break;
    }
    Descriptor folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) installFailed(directory, errno);
    const std::string temporary = temporaryName(name);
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
        throw;
    }
}

std::vector<std::uint8_t> readExactFile(const std::string& path, std::uint64_t size) {
    // Throws on every call, so the code after each use can take the tested condition for granted.
    auto unreadable = [](const std::string& why) {
        throw PackageError(PackageError::Kind::file, "The downloaded update can’t be read: " + why + ".");
    };
    if (size > maximumArchiveBytes) unreadable("it is too large");
    // O_NONBLOCK keeps a FIFO at this path from blocking the open; fstat then refuses it.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) unreadable(systemText(errno));
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) unreadable("it is not a regular file");
    if (static_cast<std::uint64_t>(status.st_size) != size) unreadable("it does not have the announced size");
    // Allocated only after the size is within the limit and matches the file's, so a feed can't
    // ask for more memory than that.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    std::size_t done = 0;
    for (;;) {
        std::uint8_t extra = 0;
        // Once the buffer is full, one more byte is asked for: getting it means that the file grew
        // after fstat. A size of 0 goes straight to this step.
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
    // The file ended early, having shrunk since fstat.
    if (done != bytes.size()) unreadable("it does not have the announced size");
    return bytes;
}

void installArchive(const std::string& archivePath, const UpdateItem& item, const PublicKey& key,
                    const std::string& prefix) {
    const std::vector<std::uint8_t> bytes = readExactFile(archivePath, item.size);
    if (!signatureMatches(bytes, item.signature, key))
        throw PackageError(PackageError::Kind::signature,
                           "The update isn’t signed with the key this app trusts.");
    // Parses the very bytes the signature was checked over; the file is not read a second time.
    // The whole archive is parsed before the first write, so a bad last entry leaves the prefix
    // untouched.
    const std::vector<ArchiveEntry> entries = readArchive(bytes);
    if (auto refusal = prefixRefusal(prefix, static_cast<unsigned>(::getuid())))
        throw PackageError(PackageError::Kind::permission,
                           "The update can’t be installed: " + *refusal + ".");
    installEntries(entries, prefix);
}

}  // namespace tulvo::updater

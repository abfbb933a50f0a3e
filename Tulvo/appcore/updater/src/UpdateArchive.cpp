/*
 * Unpacks an uncompressed tar archive, held in memory, into a list of directory and file entries
 * with relative, unique paths. readArchive walks the bytes in 512-byte blocks: it checks a header,
 * reads its text with field and its numbers with octal, cleans the name with plainPath, then steps
 * over the contents to the next header. Sets of the paths seen so far catch duplicates and files
 * that clash with folders. Whatever is refused ends in badArchive, which throws, so a caller gets
 * the complete list or nothing.
 */
#include <algorithm>
#include <cstring>
#include <set>

#include "Tulvo/appcore/updater/UpdatePackage.hpp"

namespace tulvo::appcore::updater {

namespace {

constexpr std::size_t blockSize = 512;
constexpr std::size_t maximumEntries = 100000;

[[noreturn]] void badArchive(const std::string& why) {
    throw PackageError(PackageError::Kind::archive, "The update archive isn’t valid: " + why + ".");
}

// Stops at the first NUL or at the field's full length, so a name that fills all 100 bytes without
// a terminator is still read whole.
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
        // Tested before the shift, which would otherwise push the top bits out and turn a huge
        // number into a small one.
        if (value > (UINT64_MAX >> 3)) badArchive(std::string("the ") + name + " field is too large");
        // Three bits for each digit: "644" goes 6, 52, 420.
        value = (value << 3) | static_cast<std::uint64_t>(header[i] - '0');
    }
    if (digits == 0) badArchive(std::string("the ") + name + " field is not an octal number");
    // Only padding may follow the digits, so "12x" is refused rather than read as 10.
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
    // Checks the text between slashes piece by piece. ".//etc" has become "/etc" by now, and its
    // empty first component is refused, as are "a//b" and "a/../b". A name such as "./" has been
    // reduced to nothing; it skips the loop and comes back empty, which readArchive takes as the
    // root.
    std::size_t start = 0;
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
    std::set<std::string> files;
    std::set<std::string> directories;  // named or implied by a deeper entry
    std::set<std::string> named;
    std::size_t at = 0;
    while (at < archive.size()) {
        if (archive.size() - at < blockSize) badArchive("it ends inside a header");
        const auto header = archive.subspan(at, blockSize);
        at += blockSize;
        // The first all-zero block ends the archive and what follows isn't read. An archive that
        // stops right after its last entry, without such a block, is accepted too.
        if (isZeroBlock(header)) return entries;

        // The literal is split because "\000" in one piece would be a single octal escape instead
        // of a NUL followed by two zeros.
        const bool posix = std::memcmp(header.data() + 257,
                                       "ustar\0"
                                       "00",
                                       8) == 0;
        const bool gnu = std::memcmp(header.data() + 257, "ustar  \0", 8) == 0;
        if (!posix && !gnu) badArchive("a header is not a ustar header");

        std::uint64_t sum = 0;
        // The sum covers the whole header, with the eight bytes of the checksum field itself
        // counted as spaces, as tar defines it.
        for (std::size_t i = 0; i < blockSize; ++i) sum += (i >= 148 && i < 156) ? ' ' : header[i];
        if (octal(header, 148, 8, "checksum") != sum) badArchive("a header's checksum does not match");

        const char type = static_cast<char>(header[156]);
        const bool directory = type == '5';
        if (!directory && type != '0' && type != '\0')
            badArchive("an entry is neither a directory nor a regular file");

        std::string name = field(header, 0, 100);
        if (posix) {
            // Long POSIX names are stored in two parts: prefix "share/icons" and name "a.png" give
            // "share/icons/a.png". GNU headers use these bytes for other things.
            const std::string prefix = field(header, 345, 155);
            if (!prefix.empty()) name = prefix + "/" + name;
        }
        const std::uint64_t mode = octal(header, 100, 8, "mode");
        const std::uint64_t size = octal(header, 124, 12, "size");
        if (directory && size != 0) badArchive("a directory entry has contents");
        // Must come before the cast and the rounding below: once the size is known to fit in the
        // rest of the archive, neither can overflow.
        if (size > archive.size() - at) badArchive("an entry's contents are cut short");
        const auto contents = archive.subspan(at, static_cast<std::size_t>(size));
        // Contents are padded to whole blocks: 700 bytes take (700 + 511) / 512 = 2 blocks, or
        // 1024 bytes, and 0 bytes take none.
        const std::uint64_t padded = (size + blockSize - 1) / blockSize * blockSize;
        at += static_cast<std::size_t>(std::min<std::uint64_t>(padded, archive.size() - at));

        const std::string path = plainPath(name, directory);
        if (path.empty()) {
            if (!directory) badArchive("a file has no name");
            continue;  // the archive's root itself
        }
        if (!named.insert(path).second) badArchive("an entry's path occurs twice");
        // For "a/b/c" this visits "a" and "a/b". It catches a file "a" listed before something
        // inside it; the check for files further down catches the opposite order.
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
        entries.push_back(ArchiveEntry{directory ? ArchiveEntry::Kind::directory : ArchiveEntry::Kind::file,
                                       path, (mode & 0111) != 0,
                                       directory ? std::span<const std::uint8_t>() : contents});
    }
    return entries;
}

}  // namespace tulvo::appcore::updater

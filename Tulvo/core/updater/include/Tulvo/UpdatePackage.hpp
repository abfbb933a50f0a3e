#pragma once
// What an update is made of: the feed that announces it, the signed archive that carries it, and
// the steps that put a verified archive into the app's install prefix. Plain C++, no Qt; any thread.
//
// The feed is one JSON object:
//
//     {"version": "1.2.0", "build": 7, "url": "https://updates.example.org/Tulvo-1.2.0.tar",
//      "size": 18350080, "signature": "<base64 of the 64-byte Ed25519 signature of the archive>"}
//
// The archive is a POSIX tar file (ustar) of directories and regular files, laid out as the
// install prefix is (bin/Tulvo, libexec/tulvo/..., share/...). Nothing of an archive is unpacked
// unless its Ed25519 signature checks against the public key the app trusts.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tulvo::updater {

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

// Largest archive and feed the updater accepts.
inline constexpr std::uint64_t maximumArchiveBytes = 256ull * 1024 * 1024;
inline constexpr std::uint64_t maximumFeedBytes = 64 * 1024;

// One update as the feed announces it.
struct UpdateItem {
    std::string version;      // the version people read, e.g. "1.2.0"
    std::uint64_t build = 0;  // compared with the running build: larger is newer
    std::string archiveURL;   // https:// or file://
    std::uint64_t size = 0;   // exact size of the archive in bytes
    Signature signature{};

    friend bool operator==(const UpdateItem&, const UpdateItem&) = default;
};

// A feed, an archive or a key that cannot be used. The text never repeats the input.
class PackageError : public std::runtime_error {
  public:
    enum class Kind {
        feed,        // the feed cannot be read
        file,        // the downloaded archive cannot be read, or has another size
        signature,   // the archive is not signed by the trusted key
        archive,     // the archive cannot be read as one
        permission,  // the install prefix is not this user's to write
        install,     // writing into the prefix failed
    };
    PackageError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

  private:
    Kind kind_;
};

// Reads a feed document. Throws PackageError.
UpdateItem parseFeed(std::string_view json);

// The trusted key from its setting: standard base64 of 32 bytes; nothing otherwise.
std::optional<PublicKey> parsePublicKey(std::string_view base64);

// Whether `signature` is the Ed25519 signature of `message` by `key`.
bool signatureMatches(std::span<const std::uint8_t> message, const Signature& signature,
                      const PublicKey& key);

// One entry of an archive, its bytes inside the archive's buffer.
struct ArchiveEntry {
    enum class Kind { directory, file };
    Kind kind = Kind::file;
    std::string path;  // relative, "/"-separated, no "." or ".." components, no trailing "/"
    bool executable = false;
    std::span<const std::uint8_t> contents;
};

// Reads a whole tar archive: only directories and regular files, every path inside the archive's
// root, each at most once, headers with good checksums. Throws PackageError.
std::vector<ArchiveEntry> readArchive(std::span<const std::uint8_t> archive);

// Why an install prefix cannot take an update; none when it can: it must be an existing
// directory owned by `uid` that this process can write.
std::optional<std::string> prefixRefusal(const std::string& prefix, unsigned uid);

// Writes the entries into the prefix: directories 0755, files 0755 or 0644, each file through a
// temporary file beside it that is synchronised and then renamed over the old one. No path is
// followed through a symbolic link. Throws PackageError; files written before a failure stay.
void installEntries(const std::vector<ArchiveEntry>& entries, const std::string& prefix);

// The whole step: reads the archive file (exactly `item.size` bytes), checks its signature
// against `key`, reads it as an archive and installs it into `prefix`. Nothing is written unless
// the signature checks and the archive reads whole. Throws PackageError.
void installArchive(const std::string& archivePath, const UpdateItem& item, const PublicKey& key,
                    const std::string& prefix);

// Writes `bytes` as the file `name` in `directory` (made with mode 0700 when missing), readable
// by the owner only, through a temporary file that is synchronised and renamed. Throws
// PackageError (install).
void writePrivateFile(const std::string& directory, const std::string& name,
                      std::span<const std::uint8_t> bytes);

// Reads a regular file of exactly `size` bytes (no link followed at its last component).
std::vector<std::uint8_t> readExactFile(const std::string& path, std::uint64_t size);

}  // namespace tulvo::updater

#pragma once
// What an update is made of: the feed that announces it, the signed manifest that describes it,
// the archive that carries it, and the steps that put a verified archive into the app's install
// prefix. Plain C++, no Qt; any thread.
//
// The feed is one JSON object:
//
//     {"version": "1.2.0", "build": 7, "url": "https://updates.example.org/Tulvo-1.2.0.tar",
//      "size": 18350080, "sha256": "<the archive's SHA-256, 64 hexadecimal digits>",
//      "signature": "<base64 of the 64-byte Ed25519 signature of the manifest>"}
//
// The signature covers the update's manifest (updateManifest()), a fixed text of its version, its
// build, the archive's size and the archive's SHA-256: no field can be changed, and no older
// signed archive can be offered as another version or build. The archive's address is not
// signed; what it serves must have the signed size and digest.
//
// The archive is a POSIX tar file (ustar) of directories and regular files, laid out as the
// install prefix is (bin/Tulvo, libexec/tulvo/..., share/...). Nothing of an archive is unpacked
// unless the manifest's signature checks against the public key the app trusts and the archive
// matches the manifest.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tulvo::appcore::updater {

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;
using Digest = std::array<std::uint8_t, 32>;  // SHA-256

// Largest archive and feed the updater accepts.
inline constexpr std::uint64_t maximumArchiveBytes = 256ull * 1024 * 1024;
inline constexpr std::uint64_t maximumFeedBytes = 64 * 1024;

// One update as the feed announces it.
struct UpdateItem {
    std::string version;      // the version people read, e.g. "1.2.0"
    std::uint64_t build = 0;  // compared with the running build: larger is newer
    std::string archiveURL;   // https:// or file://
    std::uint64_t size = 0;   // exact size of the archive in bytes
    Digest sha256{};          // of the archive
    Signature signature{};    // of the manifest

    friend bool operator==(const UpdateItem&, const UpdateItem&) = default;
};

// A feed, an archive or a key that cannot be used. The text never repeats the input.
class PackageError : public std::runtime_error {
  public:
    enum class Kind {
        feed,        // the feed cannot be read
        file,        // the downloaded archive cannot be read, or has another size
        signature,   // the manifest is not signed by the trusted key
        mismatch,    // the archive is not the one the signed manifest describes
        archive,     // the archive cannot be read as one
        permission,  // the install prefix is not this user's to write
        install,     // writing into the prefix failed
    };
    PackageError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

  private:
    Kind kind_;
};

// Reads a feed document (nothing of it is trusted before manifestSigned()). Throws PackageError.
UpdateItem parseFeed(std::string_view json);

// The feed document of the item, as parseFeed() reads it.
std::string feedText(const UpdateItem& item);

// Whether the address may serve a feed or an archive: https://, or file:// (for tests), printable
// ASCII without spaces, at most 2048 characters.
bool isUpdateAddress(std::string_view url);

// The text the feed's signature is made over:
//
//     org.tulvo.Tulvo update manifest 1
//     version 1.2.0
//     build 7
//     size 18350080
//     sha256 <64 lower-case hexadecimal digits>
//
// each line ended by a line feed.
std::string updateManifest(const UpdateItem& item);

// Whether the item's signature is the trusted key's signature of its manifest.
bool manifestSigned(const UpdateItem& item, const PublicKey& key);

// The SHA-256 of the bytes.
Digest sha256Of(std::span<const std::uint8_t> bytes);

// Throws PackageError (mismatch) unless the bytes have the item's size and SHA-256.
void checkArchive(std::span<const std::uint8_t> archive, const UpdateItem& item);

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
// directory owned by `uid` that this process can write, in a folder this process can write (where
// the update is staged).
std::optional<std::string> prefixRefusal(const std::string& prefix, unsigned uid);

// Puts the entries into the prefix, whole or not at all. They are first written into a staging
// folder beside the prefix (in the folder that holds it): directories 0755, files 0755 or 0644,
// each file synchronised. Only when all are written are they moved into the prefix, one rename
// each, every file they replace kept in the staging folder until all are in place; a failure at
// any point puts back what was moved and leaves the prefix as it was. What the archive does not
// hold stays. No path is followed through a symbolic link. Throws PackageError (install).
void installEntries(const std::vector<ArchiveEntry>& entries, const std::string& prefix);

// The whole step: reads the archive file (exactly `item.size` bytes), checks the manifest's
// signature against `key` and the archive against the manifest, reads it as an archive and
// installs it into `prefix`. Nothing is written unless all of that holds. Throws PackageError.
void installArchive(const std::string& archivePath, const UpdateItem& item, const PublicKey& key,
                    const std::string& prefix);

// Writes `bytes` as the file `name` in `directory` (made with mode 0700 when missing), readable
// by the owner only, through a temporary file that is synchronised and renamed. Throws
// PackageError (install).
void writePrivateFile(const std::string& directory, const std::string& name,
                      std::span<const std::uint8_t> bytes);

// Reads a regular file of exactly `size` bytes (no link followed at its last component).
std::vector<std::uint8_t> readExactFile(const std::string& path, std::uint64_t size);

}  // namespace tulvo::appcore::updater

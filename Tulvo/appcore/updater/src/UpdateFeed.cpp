/*
 * Reads the JSON feed that describes one update, writes it, and checks signatures and digests.
 * parseFeed only proves that the fields are well formed; manifestSigned then rebuilds the signed
 * text from them and verifies it, and checkArchive compares downloaded bytes with the size and
 * SHA-256 the item names. A caller has to go in that order, since the size and digest mean nothing
 * until the signature holds. Nothing is kept between calls.
 */
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "Tulvo/appcore/updater/UpdatePackage.hpp"
#include "TulvoKit/Json.hpp"
#include "TulvoKit/encoding/Base64.hpp"

namespace tulvo::appcore::updater {

namespace {

constexpr std::size_t maximumVersionLength = 64;
constexpr std::size_t maximumURLLength = 2048;

// The set has no line break or space, so a version can't add lines of its own to the text built by
// updateManifest.
bool isVersionCharacter(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
           c == '-' || c == '+' || c == '_';
}

bool hasScheme(std::string_view url, std::string_view scheme) {
    if (url.size() <= scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        char c = url[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[i]) return false;
    }
    return true;
}

bool isURLCharacter(char c) {
    // Printable ASCII without spaces; anything else must be percent-encoded.
    return c > ' ' && c < 0x7F;
}

[[noreturn]] void invalid(const std::string& why) {
    throw PackageError(PackageError::Kind::feed, "The update feed isn’t valid: " + why + ".");
}

std::string hex(std::span<const std::uint8_t> bytes) {
    // sodium_bin2hex also writes a closing NUL: 32 bytes need 65 characters, and the last is
    // dropped again below.
    std::string out(bytes.size() * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
    out.pop_back();
    return out;
}

std::optional<Digest> digestFromHex(std::string_view text) {
    Digest digest{};
    // The length is settled first, so exactly 64 digits, in upper or lower case, reach the
    // decoder.
    if (text.size() != digest.size() * 2 || !std::all_of(text.begin(), text.end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c));
        }))
        return std::nullopt;
    std::size_t length = 0;
    if (sodium_hex2bin(digest.data(), digest.size(), text.data(), text.size(), nullptr, &length, nullptr) !=
            0 ||
        length != digest.size())
        return std::nullopt;
    return digest;
}

}  // namespace

bool isUpdateAddress(std::string_view url) {
    return url.size() <= maximumURLLength && std::all_of(url.begin(), url.end(), isURLCharacter) &&
           (hasScheme(url, "https://") || hasScheme(url, "file://"));
}

UpdateItem parseFeed(std::string_view json) {
    // Checked before parsing, so the parser isn't given more than the limit.
    if (json.size() > maximumFeedBytes) invalid("it is too large");
    json::Value document;
    try {
        document = json::parse(json);
    } catch (...) {
        invalid("it is not JSON");
    }
    UpdateItem item;
    try {
        const json::Object object = json::Decoder(document).object();
        item.version = object.decode<std::string>("version");
        item.build = object.decode<std::uint64_t>("build");
        item.archiveURL = object.decode<std::string>("url");
        item.size = object.decode<std::uint64_t>("size");
        const auto digest = digestFromHex(object.decode<std::string>("sha256"));
        if (!digest) invalid("the archive's SHA-256 is not 64 hexadecimal digits");
        item.sha256 = *digest;
        const std::string signature = object.decode<std::string>("signature");
        const auto bytes = base64Decode(signature, LeftoverBits::ignored);
        if (!bytes || bytes->size() != item.signature.size())
            invalid("the signature is not 64 bytes of base64");
        std::copy(bytes->begin(), bytes->end(), item.signature.begin());
    } catch (const DecodingError& error) {
        // The reader's texts name keys and types, never the input's values.
        std::string why = error.debugDescription();
        // invalid adds its own full stop, so one at the end of the reader's text is removed.
        if (!why.empty() && why.back() == '.') why.pop_back();
        invalid(error.codingPath().empty() ? why : error.codingPath() + ": " + why);
    } catch (const PackageError&) {
        // The calls to invalid inside the try block land here. Without this handler the one below
        // would replace their precise message with a general one.
        throw;
    } catch (...) {
        invalid("it cannot be read");
    }
    // The fields have the right types by now; from here on their values are checked. An empty
    // version needs its own test because all_of is true for an empty text.
    if (item.version.empty() || item.version.size() > maximumVersionLength ||
        !std::all_of(item.version.begin(), item.version.end(), isVersionCharacter))
        invalid("the version is not a short version text");
    if (item.build == 0) invalid("the build number is 0");
    if (!isUpdateAddress(item.archiveURL)) invalid("the archive address is not an https or file address");
    if (item.size == 0 || item.size > maximumArchiveBytes) invalid("the archive size is out of range");
    return item;
}

// The counterpart of parseFeed: the same six keys, with the digest in hexadecimal and the
// signature in base64.
std::string feedText(const UpdateItem& item) {
    const json::Value document{{"version", item.version},    {"build", item.build},
                               {"url", item.archiveURL},     {"size", item.size},
                               {"sha256", hex(item.sha256)}, {"signature", base64Encode(item.signature)}};
    return document.dump();
}

// These exact bytes are what the signature covers, so a change to the wording, the order or the
// line ends makes existing signatures fail. The archive's address isn't among them: it can change
// without a new signature, and checkArchive ties the downloaded bytes to the signed digest.
std::string updateManifest(const UpdateItem& item) {
    return "org.tulvo.Tulvo update manifest 1\nversion " + item.version + "\nbuild " +
           std::to_string(item.build) + "\nsize " + std::to_string(item.size) + "\nsha256 " +
           hex(item.sha256) + "\n";
}

bool manifestSigned(const UpdateItem& item, const PublicKey& key) {
    const std::string manifest = updateManifest(item);
    return signatureMatches(
        std::span(reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size()), item.signature,
        key);
}

Digest sha256Of(std::span<const std::uint8_t> bytes) {
    Digest digest{};
    crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
    return digest;
}

void checkArchive(std::span<const std::uint8_t> archive, const UpdateItem& item) {
    // The size is compared first, so bytes of the wrong length are refused without being hashed.
    if (archive.size() != item.size || sha256Of(archive) != item.sha256)
        throw PackageError(PackageError::Kind::mismatch,
                           "The update isn’t the one its signed description names: its size or its "
                           "SHA-256 differs.");
}

std::optional<PublicKey> parsePublicKey(std::string_view base64) {
    const auto bytes = base64Decode(base64, LeftoverBits::ignored);
    // The length must be settled before the copy, because the key is a fixed-size array.
    if (!bytes || bytes->size() != PublicKey().size()) return std::nullopt;
    PublicKey key;
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

bool signatureMatches(std::span<const std::uint8_t> message, const Signature& signature,
                      const PublicKey& key) {
    // sodium_init returns 1 when the library is already set up, so calling it each time is fine
    // and only a negative result is a failure. That counts as a signature that doesn't match.
    if (sodium_init() < 0) return false;
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

}  // namespace tulvo::appcore::updater

/*
 * Reads and writes configuration files and plain text files, and describes their content types for
 * file name filters. Both kinds of document load through readAsText, which caps the size and
 * repairs the encoding, and save through writeAtomically, differing in the file mode they ask for.
 * The type for .conf files comes from the system's MIME database, and plain text takes its place
 * when the database knows none.
 */
#include "Tulvo/appcore/ConfDocument.hpp"

#include <QMimeDatabase>
#include <QMimeType>
#include <cstdint>

#include "Files.hpp"
#include "Tulvo/appcore/ImportCoordinator.hpp"
#include "Tulvo/backend/Errors.hpp"

namespace tulvo::appcore {

namespace {

std::vector<std::string> patterns(const QMimeType& type) {
    std::vector<std::string> out;
    for (const QString& glob : type.globPatterns()) out.push_back(glob.toStdString());
    return out;
}

// Only an oversized file throws. Every other outcome that is not a read gives an empty string, so
// a caller sees the same text for an unreadable file as for an empty one.
std::string readAsText(const std::string& path) {
    const ReadOutcome outcome = readRegularFile(path, ImportCoordinator::maximumBytes);
    if (outcome.kind == ReadOutcome::Kind::tooLarge)
        throw backend::BackendError::message(ImportCoordinator::notAConfigurationText());
    if (outcome.kind != ReadOutcome::Kind::read) return {};
    return repairingUTF8(outcome.bytes);
}

// The length of the well-formed sequence at `i`, or 0 when it is ill-formed.
std::size_t sequenceLength(std::string_view s, std::size_t i) {
    // The cast matters where char is signed: a byte such as 0xE2 would otherwise be negative and
    // fail the range tests below.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) return 1;
    std::size_t length = 0;
    // low and high bound the second byte alone, and some lead bytes narrow them. E0 80 80 is
    // rejected because its second byte, 0x80, lies below the raised low of 0xA0.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters,
    // so they fall through to 0 like a stray continuation byte.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        if (b0 == 0xE0) low = 0xA0;   // no overlong forms
        if (b0 == 0xED) high = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        if (b0 == 0xF0) low = 0x90;
        if (b0 == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // This has to precede the reads of later bytes. With E2 82 at the end of the input, i + 3
    // passes the size by one and the cut-off sequence counts as ill-formed.
    if (i + length > s.size()) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    }
    return length;
}

}  // namespace

bool isValidUTF8(std::string_view bytes) noexcept {
    // An accepted sequence is at least one byte long, so the loop always advances. Empty input is
    // valid.
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length = sequenceLength(bytes, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string repairingUTF8(std::string_view bytes) {
    // Well-formed text is returned byte for byte, without the round trip through UTF-16 below.
    if (isValidUTF8(bytes)) return std::string(bytes);
    // Qt's decoder replaces each maximal ill-formed subsequence, as Unicode recommends.
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())).toStdString();
}

ContentType ContentType::plainText() {
    static const ContentType type = [] {
        const QMimeType mime = QMimeDatabase().mimeTypeForName(QStringLiteral("text/plain"));
        ContentType out{"text/plain", mime.isValid() ? mime.comment().toStdString() : "Plain text",
                        mime.isValid() ? patterns(mime) : std::vector<std::string>{"*.txt"}};
        // A valid type may still list no globs, which would leave nameFilter with empty
        // parentheses.
        if (out.fileNamePatterns.empty()) out.fileNamePatterns = {"*.txt"};
        return out;
    }();
    return type;
}

ContentType ContentType::text() {
    return ContentType{"text/*", "Text", {"*"}};
}

std::optional<ContentType> ContentType::forConfExtension() {
    // The lookup goes by name alone, so no such file has to exist; only the suffix counts.
    const QList<QMimeType> types = QMimeDatabase().mimeTypesForFileName(QStringLiteral("tunnel.conf"));
    for (const QMimeType& type : types) {
        // The default type is Qt's answer for an unknown file, so it counts as no match.
        if (type.isValid() && !type.isDefault()) {
            return ContentType{type.name().toStdString(), type.comment().toStdString(), {"*.conf"}};
        }
    }
    return std::nullopt;
}

// The description "Text" with the patterns *.a and *.b gives "Text (*.a *.b)", the form Qt's file
// dialogs take.
std::string ContentType::nameFilter() const {
    std::string out = description + " (";
    for (std::size_t i = 0; i < fileNamePatterns.size(); ++i) out += (i ? " " : "") + fileNamePatterns[i];
    return out + ")";
}

const ContentType& ConfDocument::contentType() {
    // Looked up once per process, so a MIME type registered later is not noticed until the next
    // start.
    static const ContentType type = ContentType::forConfExtension().value_or(ContentType::plainText());
    return type;
}

std::vector<ContentType> ConfDocument::readableContentTypes(const std::optional<ContentType>& conf) {
    return {conf.value_or(ContentType::plainText()), ContentType::plainText()};
}

std::vector<ContentType> ConfDocument::writableContentTypes(const std::optional<ContentType>& conf) {
    return {conf.value_or(ContentType::plainText())};
}

std::vector<ContentType> ConfDocument::readableContentTypes() {
    return {contentType(), ContentType::plainText()};
}

std::vector<ContentType> ConfDocument::writableContentTypes() {
    return {contentType()};
}

ConfDocument ConfDocument::read(const std::string& path) {
    return ConfDocument{readAsText(path)};
}

void ConfDocument::write(const std::string& path) const {
    // Mode 0600 limits the file to its owner, because a tunnel configuration can hold a private
    // key.
    writeAtomically(path, text, 0600);
}

std::vector<ContentType> TextDocument::readableContentTypes() {
    return {ContentType::plainText()};
}

std::vector<ContentType> TextDocument::writableContentTypes() {
    return readableContentTypes();
}

TextDocument TextDocument::read(const std::string& path) {
    return TextDocument{readAsText(path)};
}

void TextDocument::write(const std::string& path) const {
    writeAtomically(path, text, std::nullopt);
}

}  // namespace tulvo::appcore

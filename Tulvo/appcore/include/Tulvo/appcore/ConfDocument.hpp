#pragma once
// WireGuard configurations and diagnostics reports as files: the content types that the file
// dialogs offer, and the two documents through which the app writes a tunnel's text (owner-only)
// and a saved report.
//
// Content types are MIME types as the desktop's shared MIME database knows them; a
// configuration's type is the one the database gives for the file name extension "conf", or
// plain text when it knows none.

#include <optional>
#include <string>
#include <vector>

namespace tulvo::appcore {

struct ContentType {
    std::string identifier;                     // the MIME type, e.g. "text/plain"
    std::string description;                    // how file dialogs name it
    std::vector<std::string> fileNamePatterns;  // e.g. "*.conf"

    // Plain text ("text/plain").
    static ContentType plainText();
    // Any text: every file a dialog may offer as text; the reader decides what it holds.
    static ContentType text();
    // The database's type for files named *.conf, if it has one.
    static std::optional<ContentType> forConfExtension();

    // "Description (*.a *.b)", as a file dialog's name filter.
    std::string nameFilter() const;

    friend bool operator==(const ContentType&, const ContentType&) = default;
};

// A tunnel's wg-quick text as a file.
struct ConfDocument {
    std::string text;

    // The configuration's type, resolved once.
    static const ContentType& contentType();
    // contentType, then plain text.
    static std::vector<ContentType> readableContentTypes();
    // contentType only.
    static std::vector<ContentType> writableContentTypes();
    // The same lists when the configuration's type is `conf` (none: the database knows none).
    static std::vector<ContentType> readableContentTypes(const std::optional<ContentType>& conf);
    static std::vector<ContentType> writableContentTypes(const std::optional<ContentType>& conf);

    // The file's contents as UTF-8, each invalid sequence replaced by U+FFFD; a path that is
    // not a readable regular file reads as empty. A file larger than the importer takes
    // (ImportCoordinator::maximumBytes) is refused, with the importer's sentence, as a
    // BackendError; nothing else throws.
    static ConfDocument read(const std::string& path);
    // Writes the UTF-8 text as a file readable and writable by its owner only (0600), through a
    // temporary file in the same folder that is synchronised and renamed over the path; a file
    // there before (whatever its mode) is replaced. Throws SystemError.
    void write(const std::string& path) const;
};

// The diagnostics report as a file: plain text, written as it is (no byte order mark, nothing
// appended).
struct TextDocument {
    std::string text;

    static std::vector<ContentType> readableContentTypes();  // plain text
    static std::vector<ContentType> writableContentTypes();  // plain text

    // As ConfDocument::read.
    static TextDocument read(const std::string& path);
    // Writes through a temporary file and a rename, with the permissions a new file gets
    // (0666 less the umask). Throws SystemError.
    void write(const std::string& path) const;
};

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF).
bool isValidUTF8(std::string_view bytes) noexcept;
// The bytes with each ill-formed sequence replaced by U+FFFD.
std::string repairingUTF8(std::string_view bytes);

}  // namespace tulvo::appcore

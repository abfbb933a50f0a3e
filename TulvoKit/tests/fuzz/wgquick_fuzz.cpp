// Arbitrary bytes through the wg-quick reader, the import check, the writer and the redactor.
// Input: "<name>\0<text>", or the whole input as the text when it holds no NUL byte.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "TulvoKit/ConfigChecks.hpp"

namespace {

// Prints the broken invariant before aborting, so the crash output tells which of the many checks
// failed.
void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant failed: %s\n", what);
        std::abort();
    }
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view s) {
    // Read as unsigned, since char may be signed and bytes from 0x80 up would then compare as
    // negative.
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char b = p[i];
        std::size_t need;
        // Bounds for the first continuation byte only; some lead bytes narrow them below.
        unsigned char lo = 0x80, hi = 0xBF;
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            // Starts at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms.
            need = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            // A lower second byte would encode something below U+0800, which fits in two bytes.
            if (b == 0xE0) lo = 0xA0;
            // ED A0 80 would be U+D800, the first surrogate.
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            if (b == 0xF0) lo = 0x90;
            // F4 90 80 80 would be U+110000, one past the last code point.
            if (b == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // The last byte needed sits at i + need. A lone C3 has i = 0, need = 1 and n = 1, so it is
        // refused before anything past the end is read.
        if (i + need >= n) return false;  // truncated at the end
        for (std::size_t k = 1; k <= need; ++k) {
            const unsigned char c = p[i + k];
            if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return false;
        }
        i += need + 1;
    }
    return true;
}

// Searches for the Base64 text of every key in the configuration, public keys included.
void checkRedacted(const std::string& redacted, const tulvo::TunnelConfig& config) {
    auto absent = [&](const tulvo::WGKey& key) {
        check(redacted.find(key.base64()) == std::string::npos, "a key survived redaction");
    };
    absent(config.interface.privateKey);
    for (const auto& peer : config.peers) {
        absent(peer.publicKey);
        if (peer.presharedKey) absent(*peer.presharedKey);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string name = "Fuzz";
    std::string_view text = input;
    // Only the first NUL splits the input; later ones stay in the text. A leading NUL gives an
    // empty name.
    if (const auto nul = input.find('\0'); nul != std::string_view::npos) {
        name = std::string(input.substr(0, nul));
        text = input.substr(nul + 1);
    }

    // Lines: one more than the line breaks.
    const auto lines = tulvo::WgQuickSyntax::lines(text);
    // Holds for empty text too, which still counts as one line.
    check(!lines.empty(), "no lines");
    for (const auto& line : lines) check(isValidUtf8(line.text), "line text is not UTF-8");

    // Names.
    const std::string sanitized = tulvo::TunnelConfig::sanitizedName(name);
    check(tulvo::TunnelConfig::isValidName(sanitized), "sanitized name is not valid");
    check(isValidUtf8(sanitized), "sanitized name is not UTF-8");

    // The import check never fails and orders its findings.
    static const std::vector<tulvo::IPCIDR> locals = {*tulvo::IPCIDR::parse("10.0.0.0/8"),
                                                      *tulvo::IPCIDR::parse("192.168.1.20/24"),
                                                      *tulvo::IPCIDR::parse("fd00::/8")};
    // Called outside the try block, so any exception from the import check ends the run.
    const tulvo::ImportCheck result = tulvo::TunnelConfig::importCheck(text, name, locals);
    bool seenWarning = false;
    for (const auto& issue : result.issues) {
        if (issue.severity == tulvo::ConfigIssue::Severity::warning) seenWarning = true;
        // Once a warning has been seen, no error may follow.
        check(!(seenWarning && issue.severity == tulvo::ConfigIssue::Severity::error),
              "error after a warning");
        check(isValidUtf8(issue.message) && isValidUtf8(issue.id), "issue text is not UTF-8");
    }

    // The reader: a configuration that writes and reads back equal, or an error with its line.
    try {
        // Only WgQuickError is caught below; any other exception escapes and is a finding.
        const tulvo::WgQuickImport read = tulvo::TunnelConfig::parse(text, name);
        // Together with the check in the handler this ties both entry points: one gives a
        // configuration exactly when the other does.
        check(result.config && *result.config == read.config, "import check and reader disagree");
        const std::string written = read.config.wgQuickText();
        const tulvo::TunnelConfig again = tulvo::TunnelConfig::fromWgQuick(written, name);
        check(again == read.config, "written text reads back different");
        check(again.wgQuickText() == written, "second write differs");
        checkRedacted(read.config.redactedWgQuickText(), read.config);
        // The second route to redacted text, from the written form instead of the configuration,
        // must hide the same keys.
        checkRedacted(tulvo::Redactor::redact(written), read.config);
        (void)read.config.networkPlan();
        (void)read.config.isFullTunnel();
    } catch (const tulvo::WgQuickError& e) {
        check(!result.config, "import check has a configuration the reader refused");
        // A missing section belongs to no line. Other errors carry a line counted from 1 up to the
        // number of lines cut above.
        if (e.code.is<tulvo::WgQuickError::Code::MissingInterfaceSection>()) {
            check(!e.line, "missing [Interface] with a line");
        } else {
            check(e.line && *e.line >= 1 && *e.line <= static_cast<std::int64_t>(lines.size()),
                  "error line out of range");
        }
        check(isValidUtf8(e.message), "error message is not UTF-8");
    }

    // Redaction of the raw input: a second pass changes nothing, and UTF-8 stays UTF-8.
    const std::string redacted = tulvo::Redactor::redact(input);
    check(tulvo::Redactor::redact(redacted) == redacted, "redaction is not idempotent");
    // Demanded only for valid input, since bytes that were broken before prove nothing about the
    // redactor.
    if (isValidUtf8(input)) check(isValidUtf8(redacted), "redaction broke UTF-8");
    return 0;
}

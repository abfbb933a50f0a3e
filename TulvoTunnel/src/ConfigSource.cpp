/*
 * Decides which configuration text a tunnel start uses. resolve() tries the managed provider
 * configuration, then the start options, then the stored copy, and returns the first usable text
 * with a tunnel name. A store-only start instead updates or deletes the stored copy and loads
 * nothing. Writes and deletions hold ConfigStore::lock(), and the store is reachable only when the
 * tunnel id parses as a UUID.
 */
#include "TulvoTunnel/ConfigSource.hpp"

#include <unicode/utf8.h>

#include "TulvoTunnel/ProviderLog.hpp"

namespace tulvo::ConfigSource {

namespace {

// Whitespace and newlines as the trimming rule sees them (ASCII and the common Unicode blanks).
bool isBlank(std::string_view text) {
    // Decodes one code point at a time, as several blanks take more than one byte: C2 A0 decodes
    // to 0xA0 and counts as blank. Malformed bytes give a negative c, which matches no blank, so
    // such text is not blank. Empty text is.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t offset = 0;
    while (offset < length) {
        UChar32 c;
        U8_NEXT(bytes, offset, length, c);
        const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0x0B || c == 0x0C ||
                           c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
                           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
        if (!blank) return false;
    }
    return true;
}

// Strips ASCII blanks only, so a non-breaking space at either end stays. Text that isBlank() has
// turned down never becomes empty here.
std::string trimmed(std::string_view text) {
    auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    std::size_t b = 0, e = text.size();
    while (b < e && isSpace(text[b])) ++b;
    while (e > b && isSpace(text[e - 1])) --e;
    return std::string(text.substr(b, e - b));
}

// U8_NEXT gives a negative code point for an ill-formed or truncated sequence. Empty text passes.
bool isValidUTF8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t offset = 0;
    while (offset < length) {
        UChar32 c;
        U8_NEXT(bytes, offset, length, c);
        if (c < 0) return false;
    }
    return true;
}

// The result points into the dictionary and is valid only while that dictionary lives unchanged.
// An absent dictionary, a non-object and a missing key all give null.
const Dictionary* member(const std::optional<Dictionary>& dictionary, const char* key) {
    if (!dictionary || !dictionary->is_object()) return nullptr;
    auto it = dictionary->find(key);
    return it == dictionary->end() ? nullptr : &*it;
}

std::optional<std::string> stringMember(const std::optional<Dictionary>& dictionary, const char* key) {
    const Dictionary* value = member(dictionary, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

}  // namespace

// Accepts a string or raw bytes, the latter only when they are valid UTF-8. Null, other types and
// blank text give none, which lets resolve() go on to its next source. The text is returned
// untrimmed.
std::optional<std::string> configText(const Dictionary* value) {
    if (!value) return std::nullopt;
    std::string text;
    if (value->is_string()) {
        text = value->get<std::string>();
    } else if (value->is_binary()) {
        const auto& bytes = value->get_binary();
        text.assign(bytes.begin(), bytes.end());
        if (!isValidUTF8(text)) return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (isBlank(text)) return std::nullopt;
    return text;
}

// The id text serves as a name even when it is no UUID. With an id of two spaces and a server
// address "office ", the id is passed over and the name is "office".
std::string tunnelName(const std::optional<std::string>& tunnelID,
                       const std::optional<std::string>& serverAddress) {
    for (const auto* candidate : {&tunnelID, &serverAddress}) {
        if (*candidate && !isBlank(**candidate)) return trimmed(**candidate);
    }
    return "tunnel";
}

// No text means delete. The inner scopes release the lock before logging, and an exception from
// the store leaves before the success message.
void storeOrDelete(const std::optional<std::string>& text, const UUID& id, const ConfigStore& store) {
    if (text) {
        {
            std::lock_guard guard(ConfigStore::lock());
            store.write(*text, id);
        }
        providerlog::provider().info("configuration stored");
    } else {
        {
            std::lock_guard guard(ConfigStore::lock());
            store.deleteCopy(id);
        }
        providerlog::provider().info("stored configuration deleted");
    }
}

Outcome resolve(const std::optional<Dictionary>& providerConfiguration,
                const std::optional<Dictionary>& options, const std::optional<std::string>& serverAddress,
                const std::optional<ConfigStore>& store, EventLog& events) {
    // Only a boolean true counts; the string "true" or the number 1 leaves this an ordinary start.
    const Dictionary* storeOnlyValue = member(options, TulvoIdentifiers::startOptionStoreOnlyKey);
    const bool storeOnly = storeOnlyValue && storeOnlyValue->is_boolean() && storeOnlyValue->get<bool>();

    const std::optional<std::string> tunnelIDText =
        stringMember(providerConfiguration, TulvoIdentifiers::providerConfigTunnelIDKey);
    // Stays empty when the text is missing or does not parse, which rules out the store further
    // down.
    std::optional<UUID> tunnelID;
    if (tunnelIDText) tunnelID = UUID::fromUUIDString(*tunnelIDText);

    const std::string name = tunnelName(tunnelIDText, serverAddress);

    // Checked before the store-only branch: the managed text takes precedence on each start, so a
    // copy stored for this tunnel would not be used.
    if (auto managed = configText(member(providerConfiguration, TulvoIdentifiers::wgQuickConfigKey))) {
        if (storeOnly) return TunnelError::storeFailed("this tunnel is installed by a profile");
        providerlog::provider().info("configuration taken from the managed VPN configuration");
        return Loaded{*managed, name};
    }

    const std::optional<std::string> optionText =
        configText(member(options, TulvoIdentifiers::wgQuickConfigKey));

    // Must come before the ordinary use of optionText, which would return a loaded configuration.
    // Without usable option text, this request deletes the stored copy.
    if (storeOnly) {
        if (!tunnelID || !store) return TunnelError::storeFailed("no tunnel id or no store");
        try {
            storeOrDelete(optionText, *tunnelID, *store);
        } catch (const std::exception& e) {
            return TunnelError::storeFailed(e.what());
        }
        return StoredOnly{};
    }

    // The text is already in hand, so a failed store is recorded as a warning and the start goes
    // on. In the store-only branch the same failure is the result.
    if (optionText) {
        providerlog::provider().info("configuration supplied by the app");
        if (tunnelID && store) {
            try {
                std::lock_guard guard(ConfigStore::lock());
                store->write(*optionText, *tunnelID);
            } catch (const std::exception& e) {
                events.record(TunnelEvent::Kind::warning,
                              std::string("Could not store the tunnel configuration for on-demand starts: ") +
                                  e.what());
            }
        } else {
            providerlog::provider().error("configuration not stored: no tunnel id or no store");
        }
        return Loaded{*optionText, name};
    }

    // Reached when neither dictionary supplied text. Reading needs no lock, since write() replaces
    // the file by a rename and an open finds either the old file or the complete new one.
    if (tunnelID && store) {
        if (auto text = store->read(*tunnelID); text && !text->empty() && isValidUTF8(*text)) {
            providerlog::provider().info("configuration taken from the stored copy");
            return Loaded{*text, name};
        }
    }
    return TunnelError::missingConfiguration();
}

}  // namespace tulvo::ConfigSource

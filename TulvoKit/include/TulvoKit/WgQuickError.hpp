// The one error of a wg-quick text that cannot be read.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "TulvoKit/RawEnum.hpp"

namespace tulvo {

struct WgQuickError : std::exception {
    // Raw values "Interface" and "Peer" (letter case matters; fromRawValue gives nothing for any other text).
    class Section {
      public:
        enum Case : std::uint8_t { interface, peer };
        static constexpr std::array<std::string_view, 2> rawValues{"Interface", "Peer"};
        TULVO_RAW_ENUM_MEMBERS(Section, 2)
    };

    // What went wrong, with the facts the message was built from. Text from the configuration
    // is held only in its shown form (shownValue, shownKeyName), which never reveals a key.
    struct Code {
        struct UnknownSection {
            std::string name;
            bool operator==(const UnknownSection&) const = default;
        };
        struct KeyOutsideSection {
            std::string key;
            bool operator==(const KeyOutsideSection&) const = default;
        };
        struct KeyInWrongSection {
            std::string key;
            Section expected;
            bool operator==(const KeyInWrongSection&) const = default;
        };
        struct MissingValue {
            std::string key;
            bool operator==(const MissingValue&) const = default;
        };
        struct InvalidKey {
            std::string key;
            bool operator==(const InvalidKey&) const = default;
        };
        struct UrlSafeKey {
            std::string key;
            bool operator==(const UrlSafeKey&) const = default;
        };
        struct NonCanonicalKey {
            std::string key;
            bool operator==(const NonCanonicalKey&) const = default;
        };
        struct InvalidAddress {
            std::string value;
            bool operator==(const InvalidAddress&) const = default;
        };
        struct InvalidAllowedIP {
            std::string value;
            bool operator==(const InvalidAllowedIP&) const = default;
        };
        struct ZoneInAllowedIP {
            std::string value;
            bool operator==(const ZoneInAllowedIP&) const = default;
        };
        struct InvalidNumber {
            std::string key;
            std::string value;
            std::int64_t minimum;
            std::int64_t maximum;
            bool operator==(const InvalidNumber&) const = default;
        };
        struct InvalidEndpoint {
            std::string value;
            bool operator==(const InvalidEndpoint&) const = default;
        };
        struct InvalidDNS {
            std::string value;
            bool operator==(const InvalidDNS&) const = default;
        };
        struct ForbiddenCharacter {
            std::uint32_t codePoint;
            bool operator==(const ForbiddenCharacter&) const = default;
        };
        struct MissingInterfaceSection {
            bool operator==(const MissingInterfaceSection&) const = default;
        };
        struct MissingPrivateKey {
            bool operator==(const MissingPrivateKey&) const = default;
        };
        struct MissingPublicKey {
            bool operator==(const MissingPublicKey&) const = default;
        };
        struct UnterminatedSectionHeader {
            bool operator==(const UnterminatedSectionHeader&) const = default;
        };
        struct NotKeyValue {
            bool operator==(const NotKeyValue&) const = default;
        };
        struct MissingKeyName {
            bool operator==(const MissingKeyName&) const = default;
        };
        struct Other {
            bool operator==(const Other&) const = default;
        };

        // The cases, in the order of `Payload`'s alternatives.
        enum class Kind {
            unknownSection,
            keyOutsideSection,
            keyInWrongSection,
            missingValue,
            invalidKey,
            urlSafeKey,
            nonCanonicalKey,
            invalidAddress,
            invalidAllowedIP,
            zoneInAllowedIP,
            invalidNumber,
            invalidEndpoint,
            invalidDNS,
            forbiddenCharacter,
            missingInterfaceSection,
            missingPrivateKey,
            missingPublicKey,
            unterminatedSectionHeader,
            notKeyValue,
            missingKeyName,
            other,
        };
        using Payload =
            std::variant<UnknownSection, KeyOutsideSection, KeyInWrongSection, MissingValue, InvalidKey,
                         UrlSafeKey, NonCanonicalKey, InvalidAddress, InvalidAllowedIP, ZoneInAllowedIP,
                         InvalidNumber, InvalidEndpoint, InvalidDNS, ForbiddenCharacter,
                         MissingInterfaceSection, MissingPrivateKey, MissingPublicKey,
                         UnterminatedSectionHeader, NotKeyValue, MissingKeyName, Other>;

        Payload payload = Other{};

        Kind kind() const { return static_cast<Kind>(payload.index()); }
        template <class T>
        bool is() const {
            return std::holds_alternative<T>(payload);
        }
        // The payload of case T; the caller has checked the case.
        template <class T>
        const T& as() const {
            return std::get<T>(payload);
        }

        static Code unknownSection(std::string name) { return {UnknownSection{std::move(name)}}; }
        static Code keyOutsideSection(std::string key) { return {KeyOutsideSection{std::move(key)}}; }
        static Code keyInWrongSection(std::string key, Section expected) {
            return {KeyInWrongSection{std::move(key), expected}};
        }
        static Code missingValue(std::string key) { return {MissingValue{std::move(key)}}; }
        static Code invalidKey(std::string key) { return {InvalidKey{std::move(key)}}; }
        static Code urlSafeKey(std::string key) { return {UrlSafeKey{std::move(key)}}; }
        static Code nonCanonicalKey(std::string key) { return {NonCanonicalKey{std::move(key)}}; }
        static Code invalidAddress(std::string value) { return {InvalidAddress{std::move(value)}}; }
        static Code invalidAllowedIP(std::string value) { return {InvalidAllowedIP{std::move(value)}}; }
        static Code zoneInAllowedIP(std::string value) { return {ZoneInAllowedIP{std::move(value)}}; }
        static Code invalidNumber(std::string key, std::string value, std::int64_t minimum,
                                  std::int64_t maximum) {
            return {InvalidNumber{std::move(key), std::move(value), minimum, maximum}};
        }
        static Code invalidEndpoint(std::string value) { return {InvalidEndpoint{std::move(value)}}; }
        static Code invalidDNS(std::string value) { return {InvalidDNS{std::move(value)}}; }
        static Code forbiddenCharacter(std::uint32_t codePoint) { return {ForbiddenCharacter{codePoint}}; }
        static Code missingInterfaceSection() { return {MissingInterfaceSection{}}; }
        static Code missingPrivateKey() { return {MissingPrivateKey{}}; }
        static Code missingPublicKey() { return {MissingPublicKey{}}; }
        static Code unterminatedSectionHeader() { return {UnterminatedSectionHeader{}}; }
        static Code notKeyValue() { return {NotKeyValue{}}; }
        static Code missingKeyName() { return {MissingKeyName{}}; }
        static Code other() { return {Other{}}; }

        bool operator==(const Code&) const = default;
    };

    WgQuickError() = default;
    WgQuickError(std::optional<std::int64_t> lineNumber, std::string text, Code errorCode)
        : line(lineNumber), message(std::move(text)), code(std::move(errorCode)) {}

    // 1-based line of the offending line; absent only for a missing [Interface] section.
    std::optional<std::int64_t> line;
    // The complete English sentence.
    std::string message;
    Code code;

    // "Line N: message" with a line, else the message alone.
    std::string errorDescription() const;
    const char* what() const noexcept override;

    bool operator==(const WgQuickError& other) const {
        return line == other.line && message == other.message && code == other.code;
    }

  private:
    mutable std::string whatText_;
};

// The shown form of a value taken from a configuration: control and invisible characters
// dropped, every run of 16 or more token characters (letters, digits, + / = _ -) replaced by
// "(hidden)", at most 80 characters followed by "…".
std::string shownValue(std::string_view text);
// The shown form of a key name that is not a known key: the name when it is short and plain,
// else "(hidden)"; always "(hidden)" when the value or the name is empty.
std::string shownKeyName(std::string_view name, bool valueIsEmpty);

}  // namespace tulvo

TULVO_RAW_ENUM_HASH(tulvo::WgQuickError::Section)

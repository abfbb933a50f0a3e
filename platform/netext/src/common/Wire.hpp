// The JSON forms shared by tulvo-netd and its two client sides, read through checked readers:
// exact integer ranges, a missing key told apart from null, bounded sizes, and error texts that
// name the field but never repeat what the peer sent.
#pragma once

#include "platform/netext/Types.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tulvo::netext::wire {

using Json = nlohmann::json;

// A message that cannot be read. The text names the field and the rule, never the input.
class ProtocolError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::size_t maxNesting = 16;
inline constexpr std::size_t maxShortText = 4096;    // names, addresses, identifiers, versions
inline constexpr std::size_t maxLongText = 1 << 20;  // configuration texts and message data
inline constexpr std::size_t maxDictionaryEntries = 64;
inline constexpr std::size_t maxListItems = 1024;

// Parses one line into an object. Throws ProtocolError for text that is not one JSON value (any
// byte after the value other than white space included), nests deeper than maxNesting, or is not
// an object.
Json parseObject(std::string_view line);

// Writes compact JSON; invalid UTF-8 in strings is replaced instead of throwing.
std::string dump(const Json& value);

// Checked access to the members of one JSON object.
class Reader {
  public:
    // Throws when `value` is not an object; `context` names it in error texts.
    Reader(const Json& value, std::string context);

    bool has(const char* key) const;  // present, null included
    bool isNull(const char* key) const;

    std::string string(const char* key, std::size_t maxBytes = maxShortText) const;
    std::optional<std::string> optionalString(const char* key, std::size_t maxBytes = maxShortText) const;
    bool boolean(const char* key) const;
    std::optional<bool> optionalBoolean(const char* key) const;
    std::int64_t integer(const char* key, std::int64_t min, std::int64_t max) const;
    std::optional<std::int64_t> optionalInteger(const char* key, std::int64_t min, std::int64_t max) const;
    Reader object(const char* key) const;
    std::optional<Reader> optionalObject(const char* key) const;  // missing or null: none
    const Json& array(const char* key, std::size_t maxItems = maxListItems) const;
    std::vector<std::string> stringArray(const char* key, std::size_t maxItems = maxListItems,
                                         std::size_t maxBytes = maxShortText) const;
    std::optional<std::vector<std::string>> optionalStringArray(const char* key,
                                                                std::size_t maxItems = maxListItems,
                                                                std::size_t maxBytes = maxShortText) const;

    const Json& json() const { return value_; }
    const std::string& context() const { return context_; }
    std::string field(const char* key) const { return context_.empty() ? key : context_ + "." + key; }
    [[noreturn]] void fail(const char* key, const char* rule) const;

  private:
    const Json& value_;
    std::string context_;
};

// Reads a string element of an array (checked like Reader::string).
std::string arrayString(const Json& element, const std::string& field, std::size_t maxBytes = maxShortText);

Json toJson(const Error& error);
Error errorFrom(const Reader& r);

Json toJson(const Dictionary& dictionary);
Dictionary dictionaryFrom(const Json& value, const std::string& field);

Json toJson(const OnDemandRule& rule);
OnDemandRule onDemandRuleFrom(const Reader& r);

Json toJson(const TunnelProviderProtocol& protocol);
TunnelProviderProtocol protocolFrom(const Reader& r);

Json toJson(const Configuration& configuration);
Configuration configurationFrom(const Reader& r);

Json toJson(const TunnelNetworkSettings& settings);
TunnelNetworkSettings settingsFrom(const Reader& r);

Json toJson(const ExtensionProperties& properties);
ExtensionProperties propertiesFrom(const Reader& r);

std::string encodeBytes(const Bytes& bytes);
Bytes decodeBytes(const std::string& text, const std::string& field);  // base64; throws ProtocolError

// Splits a byte stream into lines of at most `maxLine` bytes. A longer line is dropped up to its
// newline and reported once. Bytes go in with append(); lines come out one at a time with next(),
// so that a reader may stop after any line.
class LineBuffer {
  public:
    enum class Next { none, line, oversized };

    explicit LineBuffer(std::size_t maxLine) : maxLine_(maxLine) {}
    void append(const char* data, std::size_t size);
    // Takes the next line (without its line break, a CR before it dropped; empty lines are skipped),
    // or reports a dropped oversized line; none when no complete line is buffered.
    Next next(std::string& line);
    // append() and next() until nothing is left.
    void feed(const char* data, std::size_t size, const std::function<void(std::string_view)>& onLine,
              const std::function<void()>& onOversized);
    // Bytes of an unfinished line are pending (or an oversized line is being dropped).
    bool partial() const { return buffered() != 0 || discarding_; }
    // Bytes appended and not yet taken (complete lines included).
    std::size_t buffered() const { return data_.size() - offset_; }

  private:
    void dropTaken();

    std::size_t maxLine_;
    std::string data_;
    std::size_t offset_ = 0;  // data_ before this was taken
    bool discarding_ = false;
};

}  // namespace tulvo::netext::wire

#pragma once
// The checked JSON reader and the writer behind every JSON form of the model.
//
// Reading is strict where the JSON library is lenient: integers must fit their field exactly (no
// truncation, no sign change), a missing key and a null value are told apart, and a type mismatch is an
// error rather than a conversion. Every failure is a DecodingError whose text never repeats the input,
// since the input may hold keys; only the value types that are specified to name an offending text do so.

#include <concepts>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "TulvoKit/Date.hpp"
#include "TulvoKit/JsonFwd.hpp"

namespace tulvo {

// The one error of a failed read.
class DecodingError : public std::exception {
  public:
    enum class Kind {
        typeMismatch,   // a value of another JSON type than the field needs
        valueNotFound,  // null where a value is required
        keyNotFound,    // a required key is missing
        dataCorrupted,  // not JSON, or a value that does not fit or does not parse
    };

    DecodingError(Kind kind, std::string codingPath, std::string debugDescription);

    Kind kind() const noexcept { return kind_; }
    // Where the fault is, e.g. "peers[0].public_key"; empty for the top-level value.
    const std::string& codingPath() const noexcept { return codingPath_; }
    const std::string& debugDescription() const noexcept { return debugDescription_; }

    // The kind, the coding path and the debug description in one line.
    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    // The short sentence shown to a user: "The data couldn’t be read because it is missing." for a missing
    // key or value, "The data couldn’t be read because it isn’t in the correct format." otherwise.
    std::string localizedDescription() const;

    friend bool operator==(const DecodingError& a, const DecodingError& b) {
        return a.kind_ == b.kind_ && a.codingPath_ == b.codingPath_ &&
               a.debugDescription_ == b.debugDescription_;
    }

  private:
    Kind kind_;
    std::string codingPath_;
    std::string debugDescription_;
    std::string description_;
};

std::string_view toString(DecodingError::Kind kind) noexcept;

// A decoded value or the error that stopped the read.
template <class T>
class DecodeResult {
  public:
    DecodeResult(T value) : storage_(std::in_place_index<0>, std::move(value)) {}
    DecodeResult(DecodingError error) : storage_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const noexcept { return storage_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    const T& value() const& { return std::get<0>(storage_); }
    T& value() & { return std::get<0>(storage_); }
    T&& value() && { return std::get<0>(std::move(storage_)); }
    const T* operator->() const { return &value(); }
    const T& operator*() const& { return value(); }

    const DecodingError& error() const { return std::get<1>(storage_); }

  private:
    std::variant<T, DecodingError> storage_;
};

namespace json {

class Object;
class Array;

// Names used in type-mismatch texts ("Expected to decode UInt16 but found a string instead.").
template <class T>
constexpr std::string_view typeName = "a value";
template <>
inline constexpr std::string_view typeName<bool> = "Bool";
template <>
inline constexpr std::string_view typeName<std::string> = "String";
template <>
inline constexpr std::string_view typeName<std::uint8_t> = "UInt8";
template <>
inline constexpr std::string_view typeName<std::uint16_t> = "UInt16";
template <>
inline constexpr std::string_view typeName<std::uint32_t> = "UInt32";
template <>
inline constexpr std::string_view typeName<std::uint64_t> = "UInt64";
template <>
inline constexpr std::string_view typeName<std::int8_t> = "Int8";
template <>
inline constexpr std::string_view typeName<std::int16_t> = "Int16";
template <>
inline constexpr std::string_view typeName<std::int32_t> = "Int32";
template <>
inline constexpr std::string_view typeName<std::int64_t> = "Int64";

// One value of a document being read, with its coding path.
class Decoder {
  public:
    explicit Decoder(const Value& value, std::string codingPath = {})
        : value_(&value), codingPath_(std::move(codingPath)) {}

    const Value& value() const noexcept { return *value_; }
    const std::string& codingPath() const noexcept { return codingPath_; }
    bool isNull() const noexcept;

    [[noreturn]] void fail(DecodingError::Kind kind, std::string debugDescription) const;
    [[noreturn]] void dataCorrupted(std::string debugDescription) const;
    // "Expected to decode <expectedType> but found <what the value is> instead."
    [[noreturn]] void typeMismatch(std::string_view expectedType) const;

    bool boolean() const;
    std::string string() const;
    std::uint64_t unsignedInteger(std::uint64_t max, std::string_view type) const;
    std::int64_t signedInteger(std::int64_t min, std::int64_t max, std::string_view type) const;

    template <std::integral T>
    requires(!std::same_as<T, bool>) T integer()
    const {
        if constexpr (std::is_unsigned_v<T>) {
            return static_cast<T>(unsignedInteger(std::numeric_limits<T>::max(), typeName<T>));
        } else {
            return static_cast<T>(
                signedInteger(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), typeName<T>));
        }
    }

    Object object() const;  // type mismatch unless the value is an object
    Array array() const;    // type mismatch unless the value is an array

    template <class T>
    T decode() const {
        return Coding<T>::decode(*this);
    }

  private:
    const Value* value_;
    std::string codingPath_;
};

// The keys of an object being read.
class Object {
  public:
    explicit Object(Decoder decoder) : decoder_(std::move(decoder)) {}

    const Decoder& decoder() const noexcept { return decoder_; }

    // Whether the key is present (a null value counts as present).
    bool contains(std::string_view key) const;

    // The value under a present key, null included; nothing when the key is missing.
    std::optional<Decoder> child(std::string_view key) const;

    // The value under a required key: key-not-found when missing, value-not-found when null.
    Decoder required(std::string_view key) const;

    template <class T>
    T decode(std::string_view key) const {
        return required(key).template decode<T>();
    }

    // A missing key and a null value both read as absent.
    template <class T>
    std::optional<T> decodeIfPresent(std::string_view key) const {
        auto value = child(key);
        if (!value || value->isNull()) return std::nullopt;
        return value->template decode<T>();
    }

    // Visits every entry in key order; the decoder's path names the entry by position, not by key.
    template <class F>
    void forEach(F&& visit) const {
        std::size_t position = 0;
        for (auto it = decoder_.value().begin(); it != decoder_.value().end(); ++it, ++position) {
            visit(it.key(), Decoder(it.value(), entryPath(position)));
        }
    }

  private:
    std::string childPath(std::string_view key) const;
    std::string entryPath(std::size_t position) const;

    Decoder decoder_;
};

// The elements of an array being read.
class Array {
  public:
    explicit Array(Decoder decoder) : decoder_(std::move(decoder)) {}

    std::size_t size() const noexcept { return decoder_.value().size(); }
    Decoder at(std::size_t index) const;

    template <class T>
    std::vector<T> decodeAll() const {
        std::vector<T> result;
        result.reserve(size());
        for (std::size_t i = 0; i < size(); ++i) result.push_back(at(i).template decode<T>());
        return result;
    }

  private:
    Decoder decoder_;
};

// ---- JSON forms of the primitive types ----

template <>
struct Coding<bool> {
    static Value encode(bool value) { return value; }
    static bool decode(const Decoder& d) { return d.boolean(); }
};

template <>
struct Coding<std::string> {
    static Value encode(const std::string& value) { return value; }
    static std::string decode(const Decoder& d) { return d.string(); }
};

template <std::integral T>
requires(!std::same_as<T, bool>) struct Coding<T> {
    static Value encode(T value) { return value; }
    static T decode(const Decoder& d) { return d.integer<T>(); }
};

// Dates as ISO 8601 text to the second.
template <>
struct Coding<Date> {
    static Value encode(Date value);
    static Date decode(const Decoder& d);
};

template <class T>
struct Coding<std::vector<T>> {
    static Value encode(const std::vector<T>& values) {
        Value array = Value::array();
        for (const auto& value : values) array.push_back(Coding<T>::encode(value));
        return array;
    }
    static std::vector<T> decode(const Decoder& d) { return d.array().template decodeAll<T>(); }
};

template <class T>
struct Coding<std::map<std::string, T>> {
    static Value encode(const std::map<std::string, T>& values) {
        Value object = Value::object();
        for (const auto& [key, value] : values) object[key] = Coding<T>::encode(value);
        return object;
    }
    static std::map<std::string, T> decode(const Decoder& d) {
        std::map<std::string, T> result;
        d.object().forEach([&](const std::string& key, const Decoder& value) {
            result.emplace(key, value.template decode<T>());
        });
        return result;
    }
};

// ---- Writing helpers ----

template <class T>
Value encodeValue(const T& value) {
    return Coding<T>::encode(value);
}

// Writes the key only when the value is present (an absent field is never written as null).
template <class T>
void encodeIfPresent(Value& object, const char* key, const std::optional<T>& value) {
    if (value) object[key] = Coding<T>::encode(*value);
}

// ---- Raw-value enums (RawEnum.hpp) ----

// Written as the raw value's text.
template <class E>
Value encodeRawValue(E value) {
    return std::string(value.rawValue());
}

// Fails with "Cannot initialize <typeName> from invalid String value." for a text that is no raw value.
template <class E>
E decodeRawValue(const Decoder& d, std::string_view typeName) {
    auto value = E::fromRawValue(d.string());
    if (!value) d.dataCorrupted("Cannot initialize " + std::string(typeName) + " from invalid String value.");
    return *value;
}

// ---- Tagged unions ----
// A union is an object with exactly one key, the case name, over an object of the case's fields.

// Writes one case: {"<caseName>": fields}.
Value unionValue(std::string_view caseName, Value fields = Value::object());

// Finds the case of a union being read among `caseNames` (keys that are not case names are ignored) and
// gives its index with the object of its fields. Fails with "Invalid number of keys found, expected one."
// unless exactly one case name is present.
std::pair<std::size_t, Object> unionCase(const Decoder& d, std::span<const std::string_view> caseNames);
inline std::pair<std::size_t, Object> unionCase(const Decoder& d,
                                                std::initializer_list<std::string_view> caseNames) {
    return unionCase(d, std::span<const std::string_view>(caseNames.begin(), caseNames.size()));
}

// ---- Documents ----

// Parses JSON text (UTF-8). Fails with a data-corrupted error when the text is not JSON or nests deeper
// than 512 arrays and objects.
Value parse(std::string_view text);

// Compact JSON text: keys in ascending order, "/" unescaped, only the escapes JSON requires; bytes that
// are not UTF-8 are written as U+FFFD.
std::string serialize(const Value& value);

template <class T>
std::string encode(const T& value) {
    return serialize(Coding<T>::encode(value));
}

namespace detail {
[[noreturn]] void rethrowAsDecodingError();
}

// Reads a whole document. Throws DecodingError, never another exception (short of running out of memory).
template <class T>
T decode(std::string_view text) {
    try {
        const Value document = parse(text);
        return Decoder(document).decode<T>();
    } catch (const DecodingError&) {
        throw;
    } catch (...) {
        detail::rethrowAsDecodingError();
    }
}

// As decode, with the error as a value instead of an exception.
template <class T>
DecodeResult<T> tryDecode(std::string_view text) {
    try {
        return DecodeResult<T>(decode<T>(text));
    } catch (const DecodingError& error) {
        return DecodeResult<T>(error);
    } catch (...) {
        return DecodeResult<T>(
            DecodingError(DecodingError::Kind::dataCorrupted, {}, "The data couldn't be read."));
    }
}

}  // namespace json
}  // namespace tulvo

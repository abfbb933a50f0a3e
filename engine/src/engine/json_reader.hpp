// A strict JSON reader for the engine's configuration document.
//
// It keeps every string in memory that is wiped before release, reads numbers exactly (a plain non-negative
// integer is kept as such; anything else only as "a number"), limits nesting, and describes a fault by its
// position only, so a failure text never repeats any part of the input (which may hold keys).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/secure.hpp"

namespace tulvo::engine {

struct JsonMember;

struct JsonValue {
    enum class Kind { null, boolean, number, string, array, object };
    Kind kind = Kind::null;
    bool boolean = false;
    // Numbers: `plain_uint` when written without sign, fraction or exponent; `uint_value` then holds the
    // value unless `uint_overflow` says it does not fit 64 bits.
    bool plain_uint = false;
    bool uint_overflow = false;
    uint64_t uint_value = 0;
    SecureString string;
    std::vector<JsonValue, ZeroingAllocator<JsonValue>> array;
    std::vector<JsonMember, ZeroingAllocator<JsonMember>> object;

    // The value of the last member named `key`, or nullptr.
    const JsonValue* find(std::string_view key) const;
    // nullptr for an absent key and for null.
    const JsonValue* find_present(std::string_view key) const;
};

struct JsonMember {
    SecureString key;
    JsonValue value;
};

// Arrays and objects nested this deep or deeper are refused.
inline constexpr int kJsonMaxDepth = 128;

// Reads one JSON value followed only by JSON white space. On failure, `error` describes the fault by line and
// column (1-based, columns in bytes).
bool read_json(std::string_view text, JsonValue& out, std::string& error);

// Overwrites every string value of the tree (at any depth) and empties it; numbers, booleans and nulls stay.
void wipe_json_value(JsonValue& value);

}  // namespace tulvo::engine

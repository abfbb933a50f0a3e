#pragma once
// The one JSON setting of every message that crosses a process boundary: compact output, keys in
// ascending order, "/" unescaped, dates as ISO 8601 text to the second. Senders write with encode and
// receivers read with decode.

#include <string>
#include <string_view>

#include "TulvoKit/Json.hpp"

namespace tulvo::WireCodec {

// The message as UTF-8 JSON text. None of the system's messages holds a value that cannot be written.
template <class T>
std::string encode(const T& value) {
    return json::encode(value);
}

// Reads a message of type T; throws DecodingError (and nothing else) when the text is not JSON or not
// a T: a required key missing, a wrong JSON type, a number that does not fit, an unknown enumeration
// text, a bad date, or a tagged union without exactly one case key.
template <class T>
T decode(std::string_view bytes) {
    return json::decode<T>(bytes);
}

// As decode, with the error as a value.
template <class T>
DecodeResult<T> tryDecode(std::string_view bytes) {
    return json::tryDecode<T>(bytes);
}

}  // namespace tulvo::WireCodec

#pragma once
// Declarations that a value type needs to give itself a JSON form, without pulling in the JSON library.
// The full reader and writer are in TulvoKit/Json.hpp.

#include <nlohmann/json_fwd.hpp>

namespace tulvo::json {

using Value = nlohmann::json;

class Decoder;

// Coding<T> gives T its JSON form:
//   static Value encode(const T&);
//   static T decode(const Decoder&);   // throws DecodingError, and nothing else
template <class T>
struct Coding;

}  // namespace tulvo::json

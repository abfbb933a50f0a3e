/*
 * Reads and writes JSON on top of the nlohmann library and reports failures as DecodingError with
 * the path to the value at fault. Parsed text becomes a value tree, which a Decoder wraps together
 * with its path; Object and Array hand out child Decoders with longer paths. The typed readers
 * check the stored kind before they convert. Their failure helpers leave by throwing, so the code
 * after a failed check doesn't run.
 */
#include "TulvoKit/Json.hpp"

#include <cmath>

namespace tulvo {

namespace {

// An empty path stands for the document root. A finished text reads like "typeMismatch at
// peers[0].rx_bytes: " followed by the detail.
std::string describe(DecodingError::Kind kind, const std::string& path, const std::string& debug) {
    std::string text(toString(kind));
    text += path.empty() ? std::string(" at the top level") : " at " + path;
    text += ": ";
    text += debug;
    return text;
}

}  // namespace

// The description is built from the stored members because the parameters have been moved from by
// then. Members are initialized in declaration order, so description_ has to be declared after the
// other three.
DecodingError::DecodingError(Kind kind, std::string codingPath, std::string debugDescription)
    : kind_(kind),
      codingPath_(std::move(codingPath)),
      debugDescription_(std::move(debugDescription)),
      description_(describe(kind_, codingPath_, debugDescription_)) {}

// Gives a general sentence without path or detail; a missing key and a null value share the same
// one.
std::string DecodingError::localizedDescription() const {
    switch (kind_) {
        case Kind::keyNotFound:
        case Kind::valueNotFound:
            return "The data couldn\u2019t be read because it is missing.";
        case Kind::typeMismatch:
        case Kind::dataCorrupted:
            break;
    }
    return "The data couldn\u2019t be read because it isn\u2019t in the correct format.";
}

std::string_view toString(DecodingError::Kind kind) noexcept {
    switch (kind) {
        case DecodingError::Kind::typeMismatch:
            return "typeMismatch";
        case DecodingError::Kind::valueNotFound:
            return "valueNotFound";
        case DecodingError::Kind::keyNotFound:
            return "keyNotFound";
        case DecodingError::Kind::dataCorrupted:
            return "dataCorrupted";
    }
    // Reached only when the enum holds a value outside its named cases.
    return "dataCorrupted";
}

namespace json {

namespace {

std::string_view foundText(const Value& value) {
    switch (value.type()) {
        case Value::value_t::null:
            return "null";
        case Value::value_t::boolean:
            return "a boolean";
        case Value::value_t::string:
            return "a string";
        case Value::value_t::object:
            return "a dictionary";
        case Value::value_t::array:
            return "an array";
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned:
        case Value::value_t::number_float:
            return "a number";
        case Value::value_t::binary:
        case Value::value_t::discarded:
            break;
    }
    return "an unsupported value";
}

// The check uses a strict comparison, so 512 open levels pass and the 513th is refused.
constexpr std::size_t maximumDepth = 512;

// Whether arrays and objects nest deeper than the reader accepts; strings are skipped.
bool nestsTooDeep(std::string_view text) {
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                // Skips the escaped character, so that \" doesn't end the string.
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maximumDepth) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // A stray closing bracket must not take the unsigned depth below zero, where it would
            // wrap. Bracket pairing is not judged here but left to the parser.
            --depth;
        }
    }
    return false;
}

}  // namespace

bool Decoder::isNull() const noexcept {
    return value_->is_null();
}

void Decoder::fail(DecodingError::Kind kind, std::string debugDescription) const {
    throw DecodingError(kind, codingPath_, std::move(debugDescription));
}

void Decoder::dataCorrupted(std::string debugDescription) const {
    fail(DecodingError::Kind::dataCorrupted, std::move(debugDescription));
}

// A null is reported as a missing value rather than a wrong type, so this check has to come first.
void Decoder::typeMismatch(std::string_view expectedType) const {
    if (isNull()) {
        fail(DecodingError::Kind::valueNotFound,
             "Expected " + std::string(expectedType) + " value but found null instead.");
    }
    fail(DecodingError::Kind::typeMismatch, "Expected to decode " + std::string(expectedType) +
                                                " but found " + std::string(foundText(*value_)) +
                                                " instead.");
}

bool Decoder::boolean() const {
    // Nothing is coerced: the number 1 and the string "true" are both refused.
    if (!value_->is_boolean()) typeMismatch("Bool");
    return value_->get<bool>();
}

std::string Decoder::string() const {
    if (!value_->is_string()) typeMismatch("String");
    return value_->get_ref<const std::string&>();
}

// The library keeps a number in one of three forms, and each is checked against max before it is
// returned. With a max of 65535, 70000 fails as dataCorrupted, while a string fails as
// typeMismatch.
std::uint64_t Decoder::unsignedInteger(std::uint64_t max, std::string_view type) const {
    const std::string doesNotFit = "Parsed JSON number does not fit in " + std::string(type) + ".";
    switch (value_->type()) {
        case Value::value_t::number_unsigned: {
            const auto v = value_->get<std::uint64_t>();
            if (v > max) dataCorrupted(doesNotFit);
            return v;
        }
        case Value::value_t::number_integer: {
            const auto v = value_->get<std::int64_t>();
            // The sign is tested before the cast, since -1 would become the largest 64-bit value
            // and pass when max is that large.
            if (v < 0 || static_cast<std::uint64_t>(v) > max) dataCorrupted(doesNotFit);
            return static_cast<std::uint64_t>(v);
        }
        case Value::value_t::number_float: {
            // A number written with a fraction or an exponent counts when it is a whole number in range.
            const auto v = value_->get<double>();
            // So 1e3 reads as 1000 while 1.5 is refused. The upper bound is 2^64 itself and is
            // excluded, because converting a double that doesn't fit the target integer is
            // undefined.
            if (!std::isfinite(v) || v != std::floor(v) || v < 0 || v >= 18446744073709551616.0) {
                dataCorrupted(doesNotFit);
            }
            const auto whole = static_cast<std::uint64_t>(v);
            if (whole > max) dataCorrupted(doesNotFit);
            return whole;
        }
        default:
            typeMismatch(type);
    }
}

// Follows the same steps as unsignedInteger, with a lower bound as well.
std::int64_t Decoder::signedInteger(std::int64_t min, std::int64_t max, std::string_view type) const {
    const std::string doesNotFit = "Parsed JSON number does not fit in " + std::string(type) + ".";
    switch (value_->type()) {
        case Value::value_t::number_unsigned: {
            const auto v = value_->get<std::uint64_t>();
            // The cast expects max to be zero or more; a negative one would become a huge bound.
            if (v > static_cast<std::uint64_t>(max)) dataCorrupted(doesNotFit);
            return static_cast<std::int64_t>(v);
        }
        case Value::value_t::number_integer: {
            const auto v = value_->get<std::int64_t>();
            if (v < min || v > max) dataCorrupted(doesNotFit);
            return v;
        }
        case Value::value_t::number_float: {
            const auto v = value_->get<double>();
            // The bounds differ on purpose: -2^63 fits the type and is allowed, 2^63 doesn't and
            // is not.
            if (!std::isfinite(v) || v != std::floor(v) || v < -9223372036854775808.0 ||
                v >= 9223372036854775808.0) {
                dataCorrupted(doesNotFit);
            }
            const auto whole = static_cast<std::int64_t>(v);
            if (whole < min || whole > max) dataCorrupted(doesNotFit);
            return whole;
        }
        default:
            typeMismatch(type);
    }
}

// The kind is checked once here, so the lookups in Object can rely on a dictionary.
Object Decoder::object() const {
    if (!value_->is_object()) typeMismatch("Dictionary<String, Any>");
    return Object(*this);
}

Array Decoder::array() const {
    if (!value_->is_array()) typeMismatch("Array<Any>");
    return Array(*this);
}

bool Object::contains(std::string_view key) const {
    return decoder_.value().contains(std::string(key));
}

// Only an absent key gives nullopt. A key holding null still gives a Decoder, which lets required
// tell the two apart.
std::optional<Decoder> Object::child(std::string_view key) const {
    const auto& object = decoder_.value();
    const auto it = object.find(std::string(key));
    if (it == object.end()) return std::nullopt;
    return Decoder(*it, childPath(key));
}

Decoder Object::required(std::string_view key) const {
    auto value = child(key);
    if (!value) {
        // A missing key is reported at the parent's path, since the child doesn't exist; a null
        // below is reported at the child's own path.
        decoder_.fail(DecodingError::Kind::keyNotFound,
                      "No value associated with key \"" + std::string(key) + "\".");
    }
    if (value->isNull()) {
        value->fail(DecodingError::Kind::valueNotFound,
                    "Expected a value for key \"" + std::string(key) + "\" but found null instead.");
    }
    return *value;
}

// At the root the key stands alone, so no path begins with a dot.
std::string Object::childPath(std::string_view key) const {
    const auto& base = decoder_.codingPath();
    return base.empty() ? std::string(key) : base + "." + std::string(key);
}

// Names an entry by its position instead of its key, as in "peers[entry 2]".
std::string Object::entryPath(std::size_t position) const {
    return decoder_.codingPath() + "[entry " + std::to_string(position) + "]";
}

// The index must be below the array's size; it isn't checked here.
Decoder Array::at(std::size_t index) const {
    return Decoder(decoder_.value()[index], decoder_.codingPath() + "[" + std::to_string(index) + "]");
}

Value Coding<Date>::encode(Date value) {
    return iso8601String(value);
}

Date Coding<Date>::decode(const Decoder& d) {
    const auto date = parseISO8601(d.string());
    if (!date) d.dataCorrupted("Expected date string to be ISO8601-formatted.");
    return *date;
}

// Wraps the fields under the case name as the single key, the shape unionCase reads back.
Value unionValue(std::string_view caseName, Value fields) {
    Value object = Value::object();
    object[std::string(caseName)] = std::move(fields);
    return object;
}

// Returns the position of the one matching name in caseNames, together with its fields, so a
// caller's switch depends on the order of that list. Keys outside the list are ignored; no match
// or several fail.
std::pair<std::size_t, Object> unionCase(const Decoder& d, std::span<const std::string_view> caseNames) {
    const Object object = d.object();
    std::optional<std::size_t> found;
    std::size_t index = 0;
    std::size_t count = 0;
    for (auto name : caseNames) {
        if (object.contains(name)) {
            found = index;
            ++count;
        }
        ++index;
    }
    if (count != 1) d.fail(DecodingError::Kind::typeMismatch, "Invalid number of keys found, expected one.");
    const auto name = caseNames[*found];
    // The fields must be an object even for a case without any, so {"ok": null} fails and {"ok":
    // {}} passes.
    return {*found, object.required(name).object()};
}

// Depth is tested before the library sees the text. Errors carry an empty path because no value
// has been reached yet.
Value parse(std::string_view text) {
    if (nestsTooDeep(text)) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, {},
                            "The given data was not valid JSON (nested too deeply).");
    }
    try {
        return Value::parse(text.begin(), text.end());
    } catch (const nlohmann::json::parse_error& error) {
        // The library's own text quotes the input; only the position is kept.
        throw DecodingError(
            DecodingError::Kind::dataCorrupted, {},
            "The given data was not valid JSON (error at byte " + std::to_string(error.byte) + ").");
    } catch (const nlohmann::json::exception&) {
        // Catches the library's other errors, such as the out_of_range it raises for a number too
        // large for a double, like 1e999.
        throw DecodingError(DecodingError::Kind::dataCorrupted, {}, "The given data was not valid JSON.");
    }
}

std::string serialize(const Value& value) {
    // The -1 puts everything on one line, and replace substitutes invalid UTF-8 where the default
    // handler would throw.
    return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

namespace detail {

// Call this only inside a catch block: a bare throw with no exception in flight ends the program.
// Running out of memory passes through unchanged, so it isn't mistaken for bad data.
void rethrowAsDecodingError() {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, {}, "The data couldn't be read.");
    }
}

}  // namespace detail
}  // namespace json
}  // namespace tulvo

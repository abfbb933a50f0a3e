/*
 * Turns one JSON text into a tree of JsonValue by recursive descent, and offers member lookup and
 * wiping on that tree. A single cursor walks the text: value() looks at one character to choose a
 * parser, and objects and arrays call back into value() for their contents. The first fault
 * records its message and position, and false then passes up through every level to read(), which
 * hands the message out. A failed read can leave a partly filled tree, so a caller holding secrets
 * has to wipe it in that case too.
 */
#include "engine/json_reader.hpp"

#include "engine/text.hpp"

namespace tulvo::engine {

// Searches from the back, so the last of several equal names wins: {"a":1,"a":2} gives 2. The
// pointer leads into this tree and is valid only as long as the member stays in place.
const JsonValue* JsonValue::find(std::string_view key) const {
    for (auto it = object.rbegin(); it != object.rend(); ++it) {
        if (std::string_view(it->key.data(), it->key.size()) == key) return &it->value;
    }
    return nullptr;
}

// An explicit null counts as absent. Since the last duplicate decides, {"a":1,"a":null} also gives
// nothing.
const JsonValue* JsonValue::find_present(std::string_view key) const {
    const JsonValue* v = find(key);
    return (v == nullptr || v->kind == Kind::null) ? nullptr : v;
}

namespace {

// Holds only a view of the text, which must outlive the reader. Parsers start on the first
// character of their item and, on success, leave the cursor just past it.
class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Expects a fresh value: strings and lists are appended to, not cleared first.
    bool read(JsonValue& out, std::string& error) {
        skip_space();
        if (!value(out, 0)) {
            error = error_;
            return false;
        }
        skip_space();
        if (pos_ != text_.size()) {
            fail("unexpected content after the JSON value");
            error = error_;
            return false;
        }
        return true;
    }

  private:
    std::string_view text_;
    size_t pos_ = 0;
    std::string error_;

    // Finds the position by rescanning from the start, so normal parsing carries no line counter.
    // Columns count bytes, so a two-byte character moves the column by two. It returns false so
    // that callers can fail in one statement.
    bool fail(std::string_view what) {
        size_t line = 1;
        size_t column = 1;
        for (size_t i = 0; i < pos_ && i < text_.size(); ++i) {
            if (text_[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        error_ = format_text("{} at line {} column {}", what, line, column);
        return false;
    }

    bool at_end() const { return pos_ >= text_.size(); }
    // Needs at_end() to be false; callers test that first.
    char peek() const { return text_[pos_]; }

    void skip_space() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
    }

    bool literal(std::string_view word) {
        // substr shortens at the end of the text, so a cut-off "tru" simply compares unequal. What
        // follows the word is left to the caller: "truex" passes here and fails at the x.
        if (text_.substr(pos_, word.size()) != word) return fail("invalid literal");
        pos_ += word.size();
        return true;
    }

    // depth is the number of containers around this value. Scalars ignore it; a container takes
    // one more and gives its children that same number.
    bool value(JsonValue& out, int depth) {
        if (at_end()) return fail("unexpected end of input");
        switch (peek()) {
            case '{':
                return object(out, depth + 1);
            case '[':
                return array(out, depth + 1);
            case '"':
                out.kind = JsonValue::Kind::string;
                return string(out.string);
            case 't':
                out.kind = JsonValue::Kind::boolean;
                out.boolean = true;
                return literal("true");
            case 'f':
                out.kind = JsonValue::Kind::boolean;
                out.boolean = false;
                return literal("false");
            case 'n':
                out.kind = JsonValue::Kind::null;
                return literal("null");
            default:
                if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number(out);
                return fail("unexpected character");
        }
    }

    bool object(JsonValue& out, int depth) {
        // Tested before going deeper, which bounds the recursion and so the stack. The limit
        // itself is already too deep: were it 3, [[1]] would pass with depths 1 and 2, and [[[1]]]
        // would fail.
        if (depth >= kJsonMaxDepth) return fail("nesting too deep");
        out.kind = JsonValue::Kind::object;
        ++pos_;
        skip_space();
        // The empty object is accepted only here. After a comma the loop insists on a name, so
        // {"a":1,} is refused.
        if (!at_end() && peek() == '}') {
            ++pos_;
            return true;
        }
        for (;;) {
            skip_space();
            if (at_end()) return fail("unexpected end of input");
            if (peek() != '"') return fail("expected a member name");
            // The member is parsed straight into its place in the tree, so a half-read one is
            // still reachable for wiping. Duplicate names are all kept, in text order.
            out.object.emplace_back();
            JsonMember& m = out.object.back();
            if (!string(m.key)) return false;
            skip_space();
            if (at_end()) return fail("unexpected end of input");
            if (peek() != ':') return fail("expected ':'");
            ++pos_;
            skip_space();
            if (!value(m.value, depth)) return false;
            skip_space();
            if (at_end()) return fail("unexpected end of input");
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            if (peek() == '}') {
                ++pos_;
                return true;
            }
            return fail("expected ',' or '}'");
        }
    }

    bool array(JsonValue& out, int depth) {
        if (depth >= kJsonMaxDepth) return fail("nesting too deep");
        out.kind = JsonValue::Kind::array;
        ++pos_;
        skip_space();
        if (!at_end() && peek() == ']') {
            ++pos_;
            return true;
        }
        for (;;) {
            skip_space();
            // The slot is added before its value is parsed. In [1,] the second pass finds ']'
            // where a value must start, and value() refuses it.
            out.array.emplace_back();
            if (!value(out.array.back(), depth)) return false;
            skip_space();
            if (at_end()) return fail("unexpected end of input");
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            if (peek() == ']') {
                ++pos_;
                return true;
            }
            return fail("expected ',' or ']'");
        }
    }

    static int hex_digit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool hex4(uint32_t& out) {
        // The cursor never passes the end of the text, so the subtraction can't wrap. On failure
        // it stays on the first of the four digits, which is the position reported.
        if (text_.size() - pos_ < 4) return fail("invalid escape");
        out = 0;
        for (int i = 0; i < 4; ++i) {
            int d = hex_digit(text_[pos_ + i]);
            if (d < 0) return fail("invalid escape");
            out = out * 16 + static_cast<uint32_t>(d);
        }
        pos_ += 4;
        return true;
    }

    // Expects a code point up to 10FFFF that is no surrogate, which string() ensures. For example
    // 20AC takes the three-byte branch and becomes E2 82 AC.
    static void append_utf8(SecureString& s, uint32_t cp) {
        if (cp < 0x80) {
            s += static_cast<char>(cp);
        } else if (cp < 0x800) {
            s += static_cast<char>(0xC0 | (cp >> 6));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            s += static_cast<char>(0xE0 | (cp >> 12));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            s += static_cast<char>(0xF0 | (cp >> 18));
            s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    bool string(SecureString& out) {
        ++pos_;  // opening quote
        for (;;) {
            if (at_end()) return fail("unterminated string");
            // Unsigned, because with a signed char the bytes of multi-byte characters would be
            // negative and be taken for control characters below.
            const unsigned char c = static_cast<unsigned char>(peek());
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c < 0x20) return fail("control character in string");
            if (c == '\\') {
                ++pos_;
                if (at_end()) return fail("unterminated string");
                const char e = peek();
                ++pos_;
                switch (e) {
                    case '"':
                        out += '"';
                        break;
                    case '\\':
                        out += '\\';
                        break;
                    case '/':
                        out += '/';
                        break;
                    case 'b':
                        out += '\b';
                        break;
                    case 'f':
                        out += '\f';
                        break;
                    case 'n':
                        out += '\n';
                        break;
                    case 'r':
                        out += '\r';
                        break;
                    case 't':
                        out += '\t';
                        break;
                    case 'u': {
                        uint32_t cp;
                        if (!hex4(cp)) return false;
                        // A low surrogate is valid only as the second half of a pair, which the
                        // next branch consumes.
                        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("invalid surrogate escape");
                        if (cp >= 0xD800 && cp <= 0xDBFF) {
                            uint32_t low;
                            if (text_.substr(pos_, 2) != "\\u") return fail("invalid surrogate escape");
                            pos_ += 2;
                            if (!hex4(low)) return false;
                            if (low < 0xDC00 || low > 0xDFFF) return fail("invalid surrogate escape");
                            // Each half carries ten bits. D83D and DE00 give 3D shifted to F400,
                            // plus 200, plus 10000, which is 1F600.
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        }
                        // A zero code point is accepted and appends a zero byte, so the string's
                        // size, not a terminator, marks its end.
                        append_utf8(out, cp);
                        break;
                    }
                    default:
                        // Steps back onto the unknown letter so that the error names its position.
                        --pos_;
                        return fail("invalid escape");
                }
                continue;
            }
            const size_t n = utf8_sequence_length(text_, pos_);
            if (n == 0) return fail("invalid UTF-8 in string");
            out.append(text_.data() + pos_, n);
            pos_ += n;
        }
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    // Checks the full number grammar but keeps only the integer digits: -5 stores 5 and 1.5 stores
    // 1, both with plain_uint false. Callers must therefore look at plain_uint and uint_overflow
    // before using uint_value.
    bool number(JsonValue& out) {
        out.kind = JsonValue::Kind::number;
        bool plain = true;
        if (peek() == '-') {
            plain = false;
            ++pos_;
        }
        if (at_end() || !is_digit(peek())) return fail("invalid number");
        uint64_t v = 0;
        bool overflow = false;
        if (peek() == '0') {
            ++pos_;
            // A leading zero must stand alone: 0 and 0.5 pass, 01 doesn't.
            if (!at_end() && is_digit(peek())) return fail("invalid number");
        } else {
            while (!at_end() && is_digit(peek())) {
                const uint64_t d = static_cast<uint64_t>(peek() - '0');
                // Tested before multiplying, since the product would wrap unnoticed. With v at
                // 1844674407370955161 a next digit of 5 still fits and 6 doesn't. The loop reads
                // on after an overflow so that the cursor still ends behind the number.
                if (v > (UINT64_MAX - d) / 10) overflow = true;
                v = v * 10 + d;
                ++pos_;
            }
        }
        if (!at_end() && peek() == '.') {
            plain = false;
            ++pos_;
            if (at_end() || !is_digit(peek())) return fail("invalid number");
            while (!at_end() && is_digit(peek())) ++pos_;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            plain = false;
            ++pos_;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
            if (at_end() || !is_digit(peek())) return fail("invalid number");
            while (!at_end() && is_digit(peek())) ++pos_;
        }
        out.plain_uint = plain;
        out.uint_overflow = overflow;
        out.uint_value = overflow ? 0 : v;
        return true;
    }
};

}  // namespace

// error is written only on failure.
bool read_json(std::string_view text, JsonValue& out, std::string& error) {
    Reader reader(text);
    return reader.read(out, error);
}

// Visits the whole tree, clearing string values at each level. The lists keep their elements, so
// the tree's shape is unchanged.
void wipe_json_value(JsonValue& value) {
    wipe_string(value.string);
    for (JsonValue& v : value.array) wipe_json_value(v);
    for (JsonMember& m : value.object) wipe_json_value(m.value);
}

}  // namespace tulvo::engine

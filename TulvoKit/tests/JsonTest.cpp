/*
 * Tests the JSON layer that the other types are read and written through. Input is parsed to a
 * document and then read as a requested type without conversion. A failure is a DecodingError,
 * which tryDecode returns in its result and the object reader throws. The error tells the kind and
 * the place of the fault but must not repeat the input, which may hold keys. The writer side
 * checks exact text, and the last tests cover the shared rules for unions and for enums stored as
 * text.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "TulvoKit/ControlMessages.hpp"
#include "TulvoKit/IPCIDR.hpp"
#include "TulvoKit/Json.hpp"
#include "TulvoKit/RuntimeStatus.hpp"

using namespace tulvo;

TEST(JsonReader, IntegersMustFitExactly) {
    struct Case {
        std::string text;
        bool fitsUInt16, fitsUInt32, fitsUInt64;
    };
    // The rows sit on both sides of each limit: 65535 and 65536, 4294967295 and 4294967296, and
    // the same for 64 bits. What counts is the value and not the spelling, so "25.0" and "1e2" are
    // integers, while "1.5" is not and "1e300" is too large. "-0" is zero and therefore fits an
    // unsigned type.
    const std::vector<Case> cases = {
        {"0", true, true, true},
        {"65535", true, true, true},
        {"65536", false, true, true},
        {"70000", false, true, true},
        {"4294967295", false, true, true},
        {"4294967296", false, false, true},
        {"18446744073709551615", false, false, true},
        {"18446744073709551616", false, false, false},
        {"-1", false, false, false},
        {"-0", true, true, true},
        {"1.5", false, false, false},
        {"25.0", true, true, true},
        {"1e2", true, true, true},
        {"1e300", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bool(json::tryDecode<std::uint16_t>(c.text)), c.fitsUInt16) << c.text;
        EXPECT_EQ(bool(json::tryDecode<std::uint32_t>(c.text)), c.fitsUInt32) << c.text;
        EXPECT_EQ(bool(json::tryDecode<std::uint64_t>(c.text)), c.fitsUInt64) << c.text;
    }
    // A double cannot hold this value exactly and would round it up to 18446744073709551616, so
    // large integers must not pass through floating point.
    EXPECT_EQ(json::decode<std::uint64_t>("18446744073709551615"), 18446744073709551615ULL);
    EXPECT_EQ(json::decode<std::uint16_t>("25.0"), 25);
    // The negative range reaches one further than the positive one: -9223372036854775808 fits,
    // while the same digits without the sign do not.
    EXPECT_EQ(json::decode<std::int64_t>("-9223372036854775808"), INT64_MIN);
    EXPECT_FALSE(json::tryDecode<std::int64_t>("9223372036854775808"));
}

TEST(JsonReader, TypesAreNotConverted) {
    EXPECT_EQ(json::tryDecode<bool>("1").error().kind(), DecodingError::Kind::typeMismatch);
    EXPECT_EQ(json::tryDecode<std::uint16_t>("true").error().kind(), DecodingError::Kind::typeMismatch);
    EXPECT_EQ(json::tryDecode<std::string>("12").error().kind(), DecodingError::Kind::typeMismatch);
    EXPECT_EQ(json::tryDecode<std::vector<std::string>>(R"("a")").error().kind(),
              DecodingError::Kind::typeMismatch);
    // Null is reported as an absent value, a different kind from the wrong types above.
    EXPECT_EQ(json::tryDecode<std::string>("null").error().kind(), DecodingError::Kind::valueNotFound);
}

TEST(JsonReader, MissingAndNullAreToldApart) {
    const auto document = json::parse(R"({"present":1,"null":null})");
    const auto object = json::Decoder(document).object();
    // decodeIfPresent gives the same empty result for null and for a missing key. Callers that
    // must tell them apart use contains(), or decode(), whose errors differ below.
    EXPECT_EQ(object.decodeIfPresent<int>("present"), 1);
    EXPECT_EQ(object.decodeIfPresent<int>("null"), std::nullopt);
    EXPECT_EQ(object.decodeIfPresent<int>("missing"), std::nullopt);
    EXPECT_TRUE(object.contains("null"));
    EXPECT_FALSE(object.contains("missing"));
    try {
        object.decode<int>("missing");
        // Reached only if nothing was thrown; without it a reader that returned some value would
        // pass unnoticed.
        FAIL();
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.kind(), DecodingError::Kind::keyNotFound);
        EXPECT_EQ(error.localizedDescription(), "The data couldn\u2019t be read because it is missing.");
    }
    try {
        object.decode<int>("null");
        FAIL();
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.kind(), DecodingError::Kind::valueNotFound);
        EXPECT_EQ(error.codingPath(), "null");
    }
}

TEST(JsonReader, ErrorTextsNeverRepeatTheInput) {
    const std::string secret = "c2McuiN9OSinqJ4iESFmvbyyeC0hQlF8IRV1HUkgWVI=";
    // Each input breaks the JSON in a different place, since a parser may quote the text around
    // the fault in its message.
    const std::vector<std::string> inputs = {
        secret,                                  // not JSON at all
        "{\"" + secret + "\": tru",              // broken literal after a key
        "[\"" + secret + "\", " + secret + "]",  // bare word in an array
        "\"" + secret,                           // unterminated string
        std::string("\"\xFF") + secret + "\"",   // not UTF-8
    };
    for (const auto& input : inputs) {
        const auto result = json::tryDecode<std::vector<std::string>>(input);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), DecodingError::Kind::dataCorrupted);
        // Looking for just the first four characters also catches a message that quotes a
        // shortened piece of the input.
        EXPECT_EQ(result.error().description().find("c2Vj"), std::string::npos)
            << result.error().description();
    }
    // Map keys come from the input too: a faulty entry is named by its position only.
    const auto result =
        json::tryDecode<std::map<std::string, std::string>>("{\"a\":\"x\",\"" + secret + "\":1}");
    ASSERT_FALSE(result);
    // Entries count from zero: "a" is entry 0 and valid, and the next one fails because 1 is not a
    // string.
    EXPECT_EQ(result.error().codingPath(), "[entry 1]");
    EXPECT_EQ(result.error().description().find("c2Vj"), std::string::npos);
}

TEST(JsonReader, RefusesDeepNestingAndTrailingGarbage) {
    // A reader that recursed through 100000 levels could exhaust its stack, so this must end in an
    // ordinary error and not a crash.
    EXPECT_FALSE(json::tryDecode<std::vector<int>>(std::string(100000, '[') + std::string(100000, ']')));
    EXPECT_FALSE(json::tryDecode<std::vector<int>>("[] []"));
    EXPECT_FALSE(json::tryDecode<std::vector<int>>(""));
    // White space before and after the value is allowed; a second value is not.
    EXPECT_TRUE(json::tryDecode<std::vector<int>>(" [1, 2] \n"));
    // Brackets inside strings do not count as nesting.
    EXPECT_TRUE(json::tryDecode<std::string>("\"" + std::string(1000, '[') + "\""));
}

TEST(JsonWriter, CompactSortedUnescapedSlashes) {
    json::Value value = json::Value::object();
    value["b"] = "10.0.0.0/8";
    value["a"] = json::Value::array({1, 2});
    value["c"] = "line\nquote\"tab\t";
    // The keys were added as b, a, c and come out sorted, which makes the text stable enough to
    // compare. Slashes stay as they are, while line breaks, tabs and quotes are escaped.
    EXPECT_EQ(json::serialize(value), R"({"a":[1,2],"b":"10.0.0.0/8","c":"line\nquote\"tab\t"})");
    // Bytes that are not UTF-8 are written as U+FFFD instead of failing.
    EXPECT_EQ(json::encode(std::string("a\xFFz")), "\"a\xEF\xBF\xBDz\"");
    EXPECT_EQ(json::encode(std::string("\xC3\xA9")), "\"\xC3\xA9\"");
}

TEST(JsonUnion, NeedsExactlyOneCaseKey) {
    const auto caseOf = [](const std::string& text) {
        const auto document = json::parse(text);
        // The first part of the result is the position in the list of names, so "second" gives 1.
        return json::unionCase(json::Decoder(document), {"first", "second"}).first;
    };
    EXPECT_EQ(caseOf(R"({"second":{}})"), 1u);
    // A key that names no case is ignored and does not count as a second one.
    EXPECT_EQ(caseOf(R"({"first":{},"extra":1})"), 0u);
    for (const char* bad : {"{}", R"({"first":{},"second":{}})", R"({"other":{}})"}) {
        try {
            caseOf(bad);
            FAIL() << bad;
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), DecodingError::Kind::typeMismatch) << bad;
            EXPECT_EQ(error.debugDescription(), "Invalid number of keys found, expected one.") << bad;
        }
    }
    // The value of the case must be an object, even when it has no fields: null, an array and a
    // number are refused, and so is a document that is not an object.
    for (const char* bad : {R"({"first":null})", R"({"first":[]})", R"({"first":1})", "[]"}) {
        EXPECT_THROW(caseOf(bad), DecodingError) << bad;
    }
}

// Every raw-value enum with a coding of its own: each case is written as its text and read back; any other
// text fails, naming the type.
TEST(JsonRawEnum, CasesAreTheirTextsAndAnotherTextNamesTheType) {
    // The enum type cannot be deduced from the argument, which is why the calls below name
    // operator() explicitly. An assertion that fails in here leaves just the lambda, so the types
    // after it are still checked.
    const auto check = []<class E>(const char* typeName) {
        SCOPED_TRACE(typeName);
        // The cases come from the enum's own list, so one added there is tested without a change
        // here.
        for (const E value : E::allCases()) {
            const std::string text = "\"" + std::string(value.rawValue()) + "\"";
            EXPECT_EQ(json::encode(value), text);
            EXPECT_EQ(json::decode<E>(text), value);
        }
        const auto other = json::tryDecode<E>("\"none of them\"");
        ASSERT_FALSE(other);
        EXPECT_EQ(other.error().kind(), DecodingError::Kind::dataCorrupted);
        EXPECT_EQ(other.error().debugDescription(),
                  "Cannot initialize " + std::string(typeName) + " from invalid String value.");
    };
    check.operator()<TunnelHealth>("TunnelHealth");
    // A nested type is named by its last part alone, so the error text says "Kind" and not
    // "TunnelEvent::Kind".
    check.operator()<TunnelEvent::Kind>("Kind");
    check.operator()<TunnelSummary::State>("State");
    check.operator()<IPCIDR::Family>("Family");
}

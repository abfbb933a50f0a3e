/*
 * Checks the ISO 8601 text form of dates in both directions and through JSON. The at helper turns
 * a count of seconds since 1970 into a Date, so expected values are plain numbers. The same
 * instant, 1772352309, runs through the writing, parsing and JSON cases, which makes a shift in
 * one of them stand out.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TulvoKit/Date.hpp"
#include "TulvoKit/Json.hpp"

using namespace tulvo;
using namespace std::chrono;

namespace {
Date at(std::int64_t secondsSinceEpoch) {
    return Date(seconds(secondsSinceEpoch));
}
}  // namespace

TEST(Date, WritesWholeSecondsInUtc) {
    EXPECT_EQ(iso8601String(at(0)), "1970-01-01T00:00:00Z");
    EXPECT_EQ(iso8601String(at(1772352309)), "2026-03-01T08:05:09Z");
    EXPECT_EQ(iso8601String(at(1772352309) + milliseconds(999)), "2026-03-01T08:05:09Z");
    // Fractions are cut towards the past, not towards zero: half a second before 1970 belongs to
    // 23:59:59, not to 00:00:00.
    EXPECT_EQ(iso8601String(at(-1) + milliseconds(500)), "1969-12-31T23:59:59Z");
    EXPECT_EQ(iso8601String(at(951782400)), "2000-02-29T00:00:00Z");
}

TEST(Date, ReadsInternetDateTimes) {
    struct Case {
        std::string text;
        std::int64_t seconds;
    };
    // Offsets are taken off the local time: 09:05:09+01:00 less one hour and 02:35:09-0530 plus
    // five and a half hours are both 08:05:09 UTC.
    const std::vector<Case> cases = {
        {"2026-03-01T08:05:09Z", 1772352309},     {"2026-03-01T09:05:09+01:00", 1772352309},
        {"2026-03-01T02:35:09-0530", 1772352309}, {"1970-01-01T00:00:00Z", 0},
        {"2000-02-29T00:00:00Z", 951782400},      {"1969-12-31T23:59:59Z", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(parseISO8601(c.text), at(c.seconds)) << c.text;

    // Fractions, lower case letters, a space in place of T, hour 24 and second 60 are refused, as
    // is 29 February in 2026, which is not a leap year.
    const std::vector<std::string> bad = {
        "",
        "2026-03-01",
        "2026-03-01T08:05:09",
        "2026-03-01T08:05:09.5Z",
        "2026-03-01 08:05:09Z",
        "2026-03-01t08:05:09z",
        "2026-13-01T08:05:09Z",
        "2026-02-29T08:05:09Z",
        "2026-03-01T24:00:00Z",
        "2026-03-01T08:60:00Z",
        "2026-03-01T08:05:60Z",
        "2026-03-01T08:05:09+1:00",
        "2026-03-01T08:05:09Z ",
        "+2026-03-01T08:05:09Z",
        "9999-12-31T23:59:59Z",
        "1772352309",
    };
    for (const auto& text : bad) EXPECT_FALSE(parseISO8601(text)) << text;
}

TEST(Date, JsonFormIsIsoTextOnly) {
    EXPECT_EQ(json::encode(at(1772352309)), "\"2026-03-01T08:05:09Z\"");
    EXPECT_EQ(json::decode<Date>("\"2026-03-01T08:05:09Z\""), at(1772352309));
    for (const char* bad :
         {"1772352309", "794045109.0", "\"March 1, 2026\"", "\"2026-03-01T08:05:09.000Z\""}) {
        const auto result = json::tryDecode<Date>(bad);
        ASSERT_FALSE(result) << bad;
    }
    EXPECT_EQ(json::tryDecode<Date>("\"yesterday\"").error().debugDescription(),
              "Expected date string to be ISO8601-formatted.");
}

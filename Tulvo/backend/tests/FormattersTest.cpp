/*
 * Pins down the exact texts and numbers that the rate, byte-count, relative-time and duration
 * formatters give. The tests share a fixture that ensures an application object and sets the
 * default QLocale to US English, because the expected strings contain that locale's separators.
 * Most tests walk a table of inputs and stream the input into the failure message, so that a
 * failing row can be told from its neighbours. Rates that arrive as doubles are clamped to whole
 * byte counts before they become text, and one test ties the two paths together.
 */
#include "Tulvo/backend/Formatters.hpp"

#include <gtest/gtest.h>

#include <QLocale>
#include <cmath>
#include <limits>

#include "Tulvo/backend/testing/TestApp.hpp"

namespace tulvo::backend {
namespace {

class FormattersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::ensureApplication();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }
    // The default locale belongs to the whole process, so the German one set by a test here would
    // otherwise reach tests that run later.
    void TearDown() override { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
};

// Fractions are cut, not rounded (2.9 gives 2), and finite values stop at 10^18. Positive infinity
// gives 0 like NaN does, not the upper limit. Converting a double outside the integer's range
// would be undefined in C++, so these inputs need an answer of their own.
TEST_F(FormattersTest, ClampsRatesToDisplayableCounts) {
    const struct {
        double value;
        std::uint64_t expected;
    } cases[] = {
        {-5, 0},
        {std::nan(""), 0},
        {std::numeric_limits<double>::infinity(), 0},
        {-std::numeric_limits<double>::infinity(), 0},
        {0, 0},
        {2.9, 2},
        {1e20, 1'000'000'000'000'000'000ULL},
        {1e18, 1'000'000'000'000'000'000ULL},
        {12345.99, 12345},
    };
    for (const auto& c : cases) EXPECT_EQ(clampedByteCount(c.value), c.expected) << c.value;
}

// Units step by 1024: 1,258,291 / 1,048,576 is 1.2 MB. Fraction digits are a maximum, so
// 1,288,490,189 shows as 1.2 GB and not 1.20, while 1,536 bytes, or 1.5 KB, rounds to 2 KB.
TEST_F(FormattersTest, RatesUseBinaryUnitsWithAdaptiveDigits) {
    const struct {
        std::uint64_t value;
        const char* expected;
    } cases[] = {
        {0, "0 bytes/s"},  // zero is not spelled out
        {1, "1 byte/s"},
        {1023, "1,023 bytes/s"},
        {1024, "1 KB/s"},
        {1536, "2 KB/s"},         // kilobytes without fraction digits
        {1'258'291, "1.2 MB/s"},  // one fraction digit for megabytes
        {1'048'576, "1 MB/s"},    // no padding zeros
        {5'905'580'032, "5.5 GB/s"},
        {1'288'490'189, "1.2 GB/s"},
        {1'342'177'280, "1.25 GB/s"},                           // two for gigabytes
        {std::numeric_limits<std::uint64_t>::max(), "8 EB/s"},  // lowered to the largest signed value
    };
    for (const auto& c : cases) EXPECT_EQ(formatRate(c.value), c.expected) << c.value;
}

// German swaps the two separators: the comma marks decimals and the dot groups thousands. The unit
// words stay as they are.
TEST_F(FormattersTest, RatesFollowTheCurrentLocale) {
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(formatRate(1'258'291), "1,2 MB/s");
    EXPECT_EQ(formatRate(1023), "1.023 bytes/s");
}

// 1,009,664 is exactly 986 * 1024 and so still counts in kilobytes. The last row is 2^61, a round
// 2 exabytes, and yet it is spoken as grouped bytes.
TEST_F(FormattersTest, SpokenAmountsUseTheStylesUnitInWords) {
    const struct {
        std::uint64_t value;
        const char* expected;
    } cases[] = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {2048, "2 kilobytes"},
        {1'009'664, "986 kilobytes"},
        {1'572'864, "1.5 megabytes"},
        {1'342'177'280, "1.25 gigabytes"},
        {1'125'899'906'842'624ULL, "1 petabyte"},
        // Shown in exabytes, which are not spoken: spoken in bytes, as the largest signed value.
        {std::numeric_limits<std::uint64_t>::max(), "9,223,372,036,854,775,807 bytes"},
        {2'305'843'009'213'693'952ULL, "2,305,843,009,213,693,952 bytes"},
    };
    for (const auto& c : cases) EXPECT_EQ(spokenByteCount(c.value), c.expected) << c.value;
}

TEST_F(FormattersTest, SpokenRatesAreClampedAmountsPerSecond) {
    EXPECT_EQ(spokenRate(2048.7), "2 kilobytes per second");
    EXPECT_EQ(spokenRate(-3), "0 bytes per second");
    EXPECT_EQ(spokenRate(std::nan("")), "0 bytes per second");
}

// The range covers the digits with their separators and leaves out the unit: "1,023" takes 5
// characters from position 0. 1e9 / 1,048,576 is 953.67, shown as "953.7", again 5 characters.
TEST_F(FormattersTest, RateTextPartsLocateTheNumber) {
    const struct {
        double rate;
        const char* text;
        TextRange range;
    } cases[] = {
        {0, "0 bytes/s", {0, 1}},    {1023, "1,023 bytes/s", {0, 5}},
        {1e9, "953.7 MB/s", {0, 5}}, {1'342'177'280, "1.25 GB/s", {0, 4}},
        {-1, "0 bytes/s", {0, 1}},
    };
    for (const auto& c : cases) {
        const auto parts = rateTextParts(c.rate);
        EXPECT_EQ(parts.text, c.text) << c.rate;
        // Has to be an ASSERT: the next check dereferences the optional.
        ASSERT_TRUE(parts.numberRange.has_value()) << c.rate;
        EXPECT_EQ(*parts.numberRange, c.range) << c.rate;
        EXPECT_EQ(parts.text, formatRate(clampedByteCount(c.rate)));
    }
}

// A full day is named ("yesterday") and not counted as "1 day ago". The largest input does not fit
// a signed 64-bit number of seconds, so for it the test asks only that some text comes out.
TEST_F(FormattersTest, RelativeTimesUseNamedWordsAndWideUnits) {
    const struct {
        std::uint64_t secondsAgo;
        const char* expected;
    } cases[] = {
        {0, "now"},
        {45, "45 seconds ago"},
        {60, "1 minute ago"},
        {300, "5 minutes ago"},
        {7200, "2 hours ago"},
        {86'400, "yesterday"},
    };
    for (const auto& c : cases) EXPECT_EQ(relativeTimeText(c.secondsAgo), c.expected) << c.secondsAgo;
    EXPECT_FALSE(relativeTimeText(std::numeric_limits<std::uint64_t>::max()).empty());
}

// Negative durations count as zero. A unit that is zero is left out and the next one moves up:
// 172,920 seconds are 2 days, 0 hours and 2 minutes, which gives "2 days, 2 min".
TEST_F(FormattersTest, DurationsShowAtMostTwoUnits) {
    const struct {
        long long seconds;
        const char* abbreviated;
        const char* wide;
    } cases[] = {
        {0, "0 sec", "0 seconds"},
        {-10, "0 sec", "0 seconds"},
        {1, "1 sec", "1 second"},
        {59, "59 sec", "59 seconds"},
        {60, "1 min", "1 minute"},
        {61, "1 min", "1 minute"},  // seconds are not shown from a minute on
        {3600, "1 hr", "1 hour"},
        {3661, "1 hr, 1 min", "1 hour, 1 minute"},
        {90'000, "1 day, 1 hr", "1 day, 1 hour"},
        {90'060, "1 day, 1 hr", "1 day, 1 hour"},  // the third unit is dropped
        {2 * 86'400 + 120, "2 days, 2 min", "2 days, 2 minutes"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(durationText(c.seconds, false), c.abbreviated) << c.seconds;
        EXPECT_EQ(durationText(c.seconds, true), c.wide) << c.seconds;
    }
}

}  // namespace
}  // namespace tulvo::backend

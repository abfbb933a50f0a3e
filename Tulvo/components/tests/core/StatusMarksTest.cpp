#include "Tulvo/components/core/StatusMarks.hpp"

#include <gtest/gtest.h>

#include <QLocale>
#include <cmath>
#include <limits>

#include "Tulvo/backend/Formatters.hpp"

namespace tulvo::components::core {
namespace {

class StatusMarksTest : public ::testing::Test {
  protected:
    void SetUp() override { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
};

TEST_F(StatusMarksTest, EachHealthHasItsSymbolInkAndLabel) {
    const struct {
        backend::DisplayHealth health;
        const char* symbol;
        Ink ink;
        bool hidden;
        const char* label;
    } cases[] = {
        {backend::DisplayHealth::off, "circle", Ink::secondary, true, "Off"},
        {backend::DisplayHealth::connecting, "circle.dotted", Ink::warning, true, "Connecting"},
        {backend::DisplayHealth::healthy, "checkmark.circle.fill", Ink::healthy, true, "Connected"},
        {backend::DisplayHealth::degraded, "exclamationmark.triangle.fill", Ink::warning, false, "Degraded"},
        {backend::DisplayHealth::error, "xmark.octagon.fill", Ink::error, false, "Error"},
    };
    for (const auto& c : cases) {
        const StatusDotLook look = statusDotLook(c.health);
        EXPECT_EQ(look.symbol, c.symbol);
        EXPECT_EQ(look.ink, c.ink) << c.symbol;
        EXPECT_EQ(look.hiddenFromAccessibility, c.hidden) << c.symbol;
        EXPECT_EQ(look.accessibilityLabel, c.label);
    }
    EXPECT_EQ(statusDotWidth(11), 16);
}

TEST_F(StatusMarksTest, RatesWithoutASampleShowADash) {
    const auto rows = rateRows(std::nullopt);
    EXPECT_EQ(rows[0].direction, RateDirection::download);
    EXPECT_EQ(rows[0].symbol, "arrow.down");
    EXPECT_EQ(rows[1].symbol, "arrow.up");
    for (const RateRow& row : rows) EXPECT_EQ(row.text, "\u2013");
    EXPECT_EQ(rows[0].accessibilityLabel, "Download No data yet");
    EXPECT_EQ(rows[1].accessibilityLabel, "Upload No data yet");
}

TEST_F(StatusMarksTest, RatesShowTheClampedValueAndSpeakTheMeasuredOne) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double rx;
        double tx;
        const char* download;
        const char* upload;
    } cases[] = {
        {1536, 1'258'291, "2 KB/s", "1.2 MB/s"},
        {-5, 0, "0 bytes/s", "0 bytes/s"},
        {nan, inf, "0 bytes/s", "0 bytes/s"},
    };
    for (const auto& c : cases) {
        const auto rows = rateRows(backend::RateSample{Date(), c.rx, c.tx});
        EXPECT_EQ(rows[0].text, c.download);
        EXPECT_EQ(rows[1].text, c.upload);
        EXPECT_EQ(rows[0].accessibilityLabel, "Download " + backend::spokenRate(c.rx));
        EXPECT_EQ(rows[1].accessibilityLabel, "Upload " + backend::spokenRate(c.tx));
    }
    EXPECT_EQ(rateRows(backend::RateSample{Date(), 1536, 0})[0].accessibilityLabel,
              "Download 2 kilobytes per second");
}

}  // namespace
}  // namespace tulvo::components::core

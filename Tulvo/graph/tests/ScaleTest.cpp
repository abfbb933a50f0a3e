#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Tulvo/graph/core/ThroughputCurve.hpp"
#include "Tulvo/graph/testing/GraphTestSupport.hpp"

namespace tulvo::graph::core {
namespace {

using testing::at;

TEST(GraphScale, NiceTopIsARoundBinaryValueAboveTheRate) {
    constexpr double KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024, TiB = GiB * 1024;
    const struct {
        double rate;
        double expected;
    } cases[] = {
        {0, 1024},
        {1, 1024},
        {914, 1024},
        {915, 2048},
        {1000, 2048},
        {2000, 3072},
        {5000, 8192},
        {100'000, 204'800},
        {1'023'999, 1'048'576},  // no multiplier is 12 % above: the next unit
        {1'024'000, 2'097'152},  // a unit is left at 1000 of it
        {5e6, 8 * MiB},
        {3e9, 4 * GiB},
        {7.5e11, 800 * GiB},
        {2e12, 3 * TiB},
        {std::nan(""), MiB},
        {-5, 1024},
        // Rates are bounded first: +∞ would make the units grow for ever.
        {std::numeric_limits<double>::infinity(), 1024},
        {-std::numeric_limits<double>::infinity(), 1024},
        {std::numeric_limits<double>::max(), MiB * MiB * MiB},  // 1e18, bounded
        {1e18, MiB * MiB * MiB},
    };
    for (const auto& c : cases) EXPECT_EQ(GraphScale::niceTop(c.rate), c.expected) << c.rate;
}

TEST(GraphScale, GrowsAtOnceAndShrinksOnlyAfterFiveSecondsLower) {
    const struct {
        double rate;
        double time;
        double expectedTop;
    } steps[] = {
        {2000, 0, 3072},                   // grows at once
        {0, 1, 3072},                      // lower: the wait starts
        {0, 5, 3072},       {0, 6, 3072},  // exactly 5 seconds: still waiting
        {0, 6.01, 1024},                   // more than 5: the target of this update
        {5000, 7, 8192},    {0, 8, 8192},  // the wait starts again …
        {7000, 12, 8192},                  // … an equal target restarts it
        {0, 14, 8192},      {0, 18, 8192},
        {3000, 19.5, 4096},  // more than 5 seconds after 14: this update's target, not the lowest seen
    };
    GraphScale scale;
    EXPECT_EQ(scale.top(), 1024);
    for (const auto& s : steps) {
        EXPECT_EQ(scale.update(s.rate, at(s.time)), s.expectedTop) << "at " << s.time;
    }
}

TEST(GraphScale, AHigherTargetClearsTheWait) {
    GraphScale scale;
    scale.update(100'000, at(0));  // 204 800
    scale.update(0, at(1));
    ASSERT_TRUE(scale.lowSince());
    scale.update(1e6, at(2));  // higher
    EXPECT_FALSE(scale.lowSince());
    EXPECT_EQ(scale.update(0, at(6)), 1'048'576);  // the wait starts anew here
    EXPECT_EQ(scale.update(0, at(11.5)), 1024);
}

}  // namespace
}  // namespace tulvo::graph::core

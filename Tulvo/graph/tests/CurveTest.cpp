/*
 * Checks the curve through the rate samples from the bottom up: the tangents, then values,
 * searches and Bézier paths of a single curve, then building the download and upload curves from
 * samples, and last the cache that avoids rebuilding them. Times are seconds relative to a
 * reference date, so the expected numbers can be worked out by hand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "Tulvo/graph/core/ThroughputCurve.hpp"
#include "Tulvo/graph/testing/GraphTestSupport.hpp"

namespace tulvo::graph::core {
namespace {

using testing::at;
using testing::everySecond;

ThroughputCurve curveOf(std::vector<double> times, std::vector<double> values) {
    return ThroughputCurve(std::move(times), std::move(values), at(0));
}

// Leaves a path in seconds and rates, so its points can be compared directly with the samples.
double identity(double v) {
    return v;
}

TEST(MonotoneTangents, AreLimitedToKeepEachSegmentMonotone) {
    // In the circle case the secants are 1, 10 and 1, and averaging gives the tangents 1, 5.5,
    // 5.5, 1. For the first segment the length of (1, 5.5) is 5.59, more than 3, so both are
    // scaled by 3 / 5.59 = 0.5367, giving 0.5367 and 2.9516. The last segment mirrors it.
    const struct {
        std::vector<double> times;
        std::vector<double> values;
        std::vector<double> expected;
    } cases[] = {
        {{}, {}, {}},
        {{0}, {7}, {0}},
        {{0, 2}, {0, 10}, {5, 5}},                                         // two samples: the secant twice
        {{0, 1, 2}, {0, 10, 0}, {10, 0, -10}},                             // a turn gets a flat tangent
        {{0, 1, 2}, {0, 0, 10}, {0, 0, 10}},                               // a flat stretch flattens its ends
        {{0, 1, 2, 3}, {0, 1, 11, 12}, {0.5367, 2.9516, 2.9516, 0.5367}},  // pulled back onto the circle
        {{0, 1, 2}, {3, 3, 3}, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        const auto m = monotoneTangents(c.times, c.values);
        ASSERT_EQ(m.size(), c.expected.size());
        for (std::size_t i = 0; i < m.size(); ++i) EXPECT_NEAR(m[i], c.expected[i], 1e-4) << "index " << i;
    }
}

TEST(ThroughputCurve, ValuesFollowTheHermitePiecesAndStayFlatOutside) {
    const auto curve = curveOf({0, 1, 2, 3}, {0, 1, 11, 12});
    // At 0.5 the piece gives the mean of its ends plus an eighth of the tangent difference: 0.5 +
    // (0.5367 - 2.9516) / 8 = 0.1981. Outside the samples the first or last value is held.
    const struct {
        double x;
        double expected;
    } cases[] = {{-1, 0}, {0, 0}, {0.5, 0.1981}, {1, 1}, {2.5, 11.8019}, {3, 12}, {4, 12}};
    for (const auto& c : cases) EXPECT_NEAR(curve.value(c.x), c.expected, 1e-4) << c.x;
    // No samples read as 0, and a single sample holds for all times.
    EXPECT_EQ(ThroughputCurve().value(5), 0);
    EXPECT_EQ(curveOf({0}, {42}).value(-3), 42);
}

// Jumps, plateaus and near-zero values are where an unlimited cubic would overshoot and show rates
// that never occurred, even negative ones. Each segment is probed at 51 points, both ends
// included.
TEST(ThroughputCurve, BurstyTrafficNeverLeavesTheRangeOfNeighbouringSamples) {
    const std::vector<double> values{0, 0, 5e6, 4.9e6, 10, 0, 7e5, 7e5, 2e7, 0, 1, 3e6, 0};
    std::vector<double> times;
    for (std::size_t i = 0; i < values.size(); ++i) times.push_back(static_cast<double>(i) * 1.3);
    const auto curve = curveOf(times, values);
    for (std::size_t i = 0; i + 1 < times.size(); ++i) {
        const double lo = std::min(values[i], values[i + 1]), hi = std::max(values[i], values[i + 1]);
        for (int step = 0; step <= 50; ++step) {
            const double x = times[i] + (times[i + 1] - times[i]) * step / 50.0;
            const double v = curve.value(x);
            EXPECT_GE(v, lo - 1e-6) << "segment " << i << " at " << x;
            EXPECT_LE(v, hi + 1e-6) << "segment " << i << " at " << x;
        }
    }
}

TEST(ThroughputCurve, SegmentSearchFindsTheLastSampleNotAfterX) {
    const auto curve = curveOf({0, 1, 2.5, 4}, {1, 2, 3, 4});
    // The last sample counts as a segment of its own although no interval follows it, so 4 and 100
    // both give 3. Before the first sample, and for a value that is not a number, there is none.
    const struct {
        double x;
        std::optional<std::size_t> expected;
    } cases[] = {
        {-0.1, std::nullopt},         {0, 0}, {0.99, 0}, {1, 1}, {2.5, 2}, {3.9, 2}, {4, 3}, {100, 3},
        {std::nan(""), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(curve.segment(c.x), c.expected) << c.x;
    EXPECT_EQ(curveOf({5}, {1}).segment(9), 0u);
    EXPECT_EQ(curveOf({5}, {1}).segment(4), std::nullopt);
    EXPECT_EQ(ThroughputCurve().segment(0), std::nullopt);
}

// Both ends of the range are included, as peak(2, 2) shows. The value at 4 is not a number and
// lies in the first two ranges, where it must not displace the 9.
TEST(ThroughputCurve, PeakTakesTheEarliestHighestSampleInTheRange) {
    const auto curve = curveOf({0, 1, 2, 3, 4}, {5, 9, 2, 9, std::nan("")});
    EXPECT_EQ(curve.peak(0, 4), (CurvePoint{1, 9}));    // equal highest: the earlier one
    EXPECT_EQ(curve.peak(1.5, 4), (CurvePoint{3, 9}));  // starts within the range, not at its segment
    EXPECT_EQ(curve.peak(2, 2), (CurvePoint{2, 2}));
    EXPECT_EQ(curve.peak(4, 9), std::nullopt);      // not a number is never taken
    EXPECT_EQ(curve.peak(2.2, 2.8), std::nullopt);  // no sample in the range
    EXPECT_EQ(ThroughputCurve().peak(0, 100), std::nullopt);
}

TEST(ThroughputCurve, NearestTimeGoesToTheEarlierSampleWhenHalfway) {
    // The midpoints are 1 and 4. Exactly there the earlier sample wins; just past them the later
    // one does. Times outside the curve go to its first or last sample.
    const auto curve = curveOf({0, 2, 6}, {1, 1, 1});
    const struct {
        double x;
        std::optional<double> expected;
    } cases[] = {{-5, 0}, {0.9, 0}, {1, 0}, {1.1, 2}, {4, 2}, {4.01, 6}, {50, 6}};
    for (const auto& c : cases) EXPECT_EQ(curve.nearestTime(c.x), c.expected) << c.x;
    EXPECT_EQ(ThroughputCurve().nearestTime(1), std::nullopt);
}

TEST(ThroughputCurve, PathIsOneBezierSegmentPerIntervalContinuedFlat) {
    using Kind = Path::Kind;
    const auto curve = curveOf({0, 1, 2}, {0, 10, 0});  // tangents 10, 0, −10

    // From before the first sample to after the last: starts at the first sample, ends flat.
    const Path full = curve.path(-5, 4, identity, identity);
    // Four elements: the move, two cubics for the two intervals, and the flat line on to 4.
    // Nothing is drawn from -5 to 0.
    ASSERT_EQ(full.elements().size(), 4u);
    EXPECT_EQ(full.elements()[0], (Path::Element{Kind::move, {0, 0}, {}, {}}));
    const auto& first = full.elements()[1];
    EXPECT_EQ(first.kind, Kind::cubic);
    EXPECT_EQ(first.to, (Point{1, 10}));
    // Control points lie a third of the interval in from each end, along the tangents: from (0, 0)
    // with slope 10 to (1/3, 10/3), and from (1, 10) with slope 0 back to (2/3, 10).
    EXPECT_NEAR(first.control1.x, 1.0 / 3, 1e-12);
    EXPECT_NEAR(first.control1.y, 10.0 / 3, 1e-12);
    EXPECT_NEAR(first.control2.x, 2.0 / 3, 1e-12);
    EXPECT_NEAR(first.control2.y, 10, 1e-12);
    EXPECT_EQ(full.elements()[2].to, (Point{2, 0}));
    EXPECT_EQ(full.elements()[3], (Path::Element{Kind::line, {4, 0}, {}, {}}));

    // From within: starts at the last sample at or before the start, may end after the end.
    const Path inner = curve.path(1.5, 1.7, identity, identity);
    // The asked range of 1.5 to 1.7 lies inside one interval, and that whole interval is returned,
    // so callers have to clip.
    ASSERT_EQ(inner.elements().size(), 2u);
    EXPECT_EQ(inner.elements()[0].to, (Point{1, 10}));
    EXPECT_EQ(inner.elements()[1].to, (Point{2, 0}));

    // The mapping functions place it.
    const Path mapped = curve.path(
        0, 1, [](double t) { return 100 + t * 10; }, [](double v) { return 50 - v; });
    // At time 0 the value 0 maps to (100, 50); at time 1 the value 10 maps to (110, 40).
    EXPECT_EQ(mapped.elements()[0].to, (Point{100, 50}));
    EXPECT_EQ(mapped.elements()[1].to, (Point{110, 40}));

    EXPECT_TRUE(ThroughputCurve().path(0, 10, identity, identity).empty());
}

TEST(BuildCurves, DropsRepeatedAndEarlierDatesFromBothCurves) {
    // Each date is compared with the last one kept: the second 11 repeats it and 10.5 precedes it,
    // so both samples go. The first date becomes the reference, which turns 10, 11 and 13 into 0,
    // 1 and 3.
    std::vector<backend::RateSample> samples{
        {at(10), 1, 10}, {at(11), 2, 20}, {at(11), 99, 99}, {at(10.5), 98, 98}, {at(13), 3, 30},
    };
    const CurvePair curves = buildCurves(samples, at(0));
    EXPECT_EQ(curves.download.reference(), at(10));
    EXPECT_EQ(curves.download.times(), (std::vector<double>{0, 1, 3}));
    EXPECT_EQ(curves.download.values(), (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(curves.upload.times(), curves.download.times());
    EXPECT_EQ(curves.upload.values(), (std::vector<double>{10, 20, 30}));

    // Without a first sample the date passed in serves as the reference.
    const CurvePair empty = buildCurves({}, at(77));
    EXPECT_TRUE(empty.download.empty());
    EXPECT_EQ(empty.download.reference(), at(77));
}

class CurveCacheTest : public ::testing::Test {
  protected:
    // A fixed clock makes the reference of an empty list predictable.
    CurveCache cache{[] { return at(0); }};
};

TEST_F(CurveCacheTest, TheSameSamplesAreServedWithoutRebuilding) {
    auto samples = everySecond({{1, 2}, {3, 4}, {5, 6}});
    // Taken as a copy, so that the comparison below does not set the cache's own object against
    // itself.
    const CurvePair first = cache.curves(samples);
    EXPECT_EQ(cache.builds(), 1u);
    EXPECT_EQ(cache.curves(samples), first);
    EXPECT_EQ(cache.builds(), 1u);

    samples.push_back({at(3), 7, 8});
    EXPECT_EQ(cache.curves(samples).download.values().back(), 7);
    EXPECT_EQ(cache.builds(), 2u);
}

// Comparing just the count and the end dates would miss these edits, so the cache has to notice a
// change in any value or date.
TEST_F(CurveCacheTest, SamplesChangedInTheMiddleAreNotServedStale) {
    auto samples = everySecond({{1, 2}, {3, 4}, {5, 6}});
    cache.curves(samples);
    // Same count, same first and last dates, another value in the middle.
    samples[1].rx = 300;
    samples[1].tx = 400;
    const CurvePair& rebuilt = cache.curves(samples);
    EXPECT_EQ(rebuilt.download.values(), (std::vector<double>{1, 300, 5}));
    EXPECT_EQ(rebuilt.upload.values(), (std::vector<double>{2, 400, 6}));
    // A middle date moved while the ends stay.
    samples[1].date = at(1.5);
    EXPECT_EQ(cache.curves(samples).download.times(), (std::vector<double>{0, 1.5, 2}));
}

TEST_F(CurveCacheTest, AnEmptyListIsReferencedToTheClock) {
    const CurvePair& curves = cache.curves({});
    EXPECT_TRUE(curves.download.empty());
    EXPECT_EQ(curves.download.reference(), at(0));
    // A second empty list is a hit as well and does not build again.
    cache.curves({});
    EXPECT_EQ(cache.builds(), 1u);
}

}  // namespace
}  // namespace tulvo::graph::core

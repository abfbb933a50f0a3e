#include "Tulvo/components/core/FlowArrangement.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tulvo::components::core {
namespace {

constexpr double unlimited = std::numeric_limits<double>::infinity();

// Children of fixed sizes that record the width each was offered.
struct Children {
    std::vector<FlowSize> sizes;
    std::vector<std::optional<double>> offered;

    std::vector<FlowMeasure> measures() {
        offered.assign(sizes.size(), std::nullopt);
        std::vector<FlowMeasure> out;
        for (std::size_t i = 0; i < sizes.size(); ++i)
            out.emplace_back([this, i](std::optional<double> width) {
                offered[i] = width;
                return sizes[i];
            });
        return out;
    }
};

TEST(FlowArrangementTest, PlacesChildrenInRows) {
    const struct {
        const char* what;
        std::vector<FlowSize> sizes;
        double maxWidth;
        double spacing;
        std::vector<FlowPoint> positions;
        FlowSize total;
    } cases[] = {
        {"wraps the child that would end past the width",
         {{40, 10}, {40, 14}, {30, 8}},
         100,
         6,
         {{0, 0}, {46, 0}, {0, 20}},
         {100, 28}},
        {"keeps a child that ends exactly at the width",
         {{40, 10}, {54, 10}},
         100,
         6,
         {{0, 0}, {46, 0}},
         {100, 10}},
        {"leaves a child wider than the width alone on its row",
         {{20, 10}, {150, 12}, {20, 10}},
         100,
         4,
         {{0, 0}, {0, 14}, {0, 30}},
         {100, 40}},
        {"never moves the first child of a row", {{150, 10}}, 100, 4, {{0, 0}}, {100, 10}},
        {"takes the widest row without a limit",
         {{40, 10}, {30, 20}},
         unlimited,
         8,
         {{0, 0}, {48, 0}},
         {78, 20}},
        {"takes a finite width in full even when the rows are narrower",
         {{10, 10}},
         300,
         8,
         {{0, 0}},
         {300, 10}},
        {"is empty without children", {}, 120, 6, {}, {120, 0}},
        {"is empty without children and without a limit", {}, unlimited, 6, {}, {0, 0}},
    };
    for (const auto& c : cases) {
        Children children{c.sizes, {}};
        const FlowArrangement arranged = arrange(children.measures(), c.maxWidth, c.spacing);
        EXPECT_EQ(arranged.positions, c.positions) << c.what;
        EXPECT_EQ(arranged.sizes, c.sizes) << c.what;
        EXPECT_EQ(arranged.total, c.total) << c.what;
    }
}

TEST(FlowArrangementTest, OffersEveryChildTheWholeWidth) {
    Children children{{{40, 10}, {40, 10}, {40, 10}}, {}};
    arrange(children.measures(), 100, 6);
    for (const auto& offered : children.offered) EXPECT_EQ(offered, 100.0);

    arrange(children.measures(), unlimited, 6);
    for (const auto& offered : children.offered) EXPECT_EQ(offered, std::nullopt);
}

TEST(FlowArrangementTest, RowHeightIsItsTallestChild) {
    Children children{{{30, 10}, {30, 25}, {30, 5}, {30, 7}}, {}};
    const FlowArrangement arranged = arrange(children.measures(), 64, 2);
    // Two per row: the second row starts below the taller child of the first.
    ASSERT_EQ(arranged.positions.size(), 4u);
    EXPECT_EQ(arranged.positions[2], (FlowPoint{0, 27}));
    EXPECT_EQ(arranged.positions[3], (FlowPoint{32, 27}));
    EXPECT_EQ(arranged.total.height, 34);
}

}  // namespace
}  // namespace tulvo::components::core

// The anti-replay window: each counter once, nothing older than the window.
#include "replay.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using namespace tulvo::wireguard;

namespace {

TEST(ReplayWindow, AcceptsEachCounterOnceWithinTheWindow) {
    struct Step {
        std::uint64_t counter;
        bool accepted;
    };
    const std::uint64_t W = ReplayWindow::kWindow;
    // The edge is exact: once W + 10 is in, 11 is W - 1 behind and still fits, while 10 is W
    // behind and is refused.
    const std::vector<Step> steps = {
        {0, true},      {0, false},        {1, true},
        {5, true},      {3, true},         {5, false},
        {2, true},      {W + 10, true},    {11, true},
        {10, false},  // 10 is too old now
        {W + 9, true},  {W + 10, false},   {3 * W, true},
        {2 * W, false}, {3 * W - 1, true}, {3 * W + 64 * 200, true},
        {3 * W, false},
    };
    ReplayWindow w;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // Asked first, because accept() records the counter. The check below goes one way: a
        // refusal by mayAccept must be confirmed by accept, but a yes is not compared.
        bool may = w.mayAccept(steps[i].counter);
        bool got = w.accept(steps[i].counter);
        EXPECT_EQ(got, steps[i].accepted) << "step " << i << " counter " << steps[i].counter;
        if (!may) {
            EXPECT_FALSE(got) << "step " << i;
        }
    }
    EXPECT_GE(W, 2048u);
}

}  // namespace

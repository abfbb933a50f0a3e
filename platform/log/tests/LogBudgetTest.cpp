#include "platform/log/LogBudget.hpp"

#include <gtest/gtest.h>

namespace tulvo::platform {
namespace {

constexpr std::uint64_t second = 1'000'000'000ull;

TEST(LogBudget, SoManyLinesAWindowThenTheRefusedCountWithTheNextLine) {
    LogBudget budget(40, second);
    const std::uint64_t t0 = 5 * second;
    int admitted = 0;
    for (int i = 0; i < 45; ++i)
        admitted += budget.admit(t0 + static_cast<std::uint64_t>(i) * 1'000'000).admitted;
    EXPECT_EQ(admitted, 40);
    // Still inside the window: refused, and counted.
    EXPECT_FALSE(budget.admit(t0 + second - 1).admitted);
    const auto next = budget.admit(t0 + second);
    EXPECT_TRUE(next.admitted);
    EXPECT_EQ(next.refusedBefore, 6);
    EXPECT_EQ(budget.admit(t0 + second + 1).refusedBefore, 0);
}

TEST(LogBudget, TheRefusedCountIsTakenOnceItsWindowIsOver) {
    LogBudget budget(1, second);
    EXPECT_TRUE(budget.idle(0));
    EXPECT_TRUE(budget.admit(0).admitted);  // a clock that starts at zero starts a window too
    EXPECT_FALSE(budget.admit(1).admitted);
    EXPECT_FALSE(budget.admit(2).admitted);
    EXPECT_FALSE(budget.idle(second));
    EXPECT_EQ(budget.takeRefused(second - 1), 0);  // the window lasts
    EXPECT_EQ(budget.takeRefused(second), 2);
    EXPECT_EQ(budget.takeRefused(second), 0);
    EXPECT_TRUE(budget.idle(second));
    // Taken, it is not reported again with the next line.
    const auto next = budget.admit(second + 1);
    EXPECT_TRUE(next.admitted);
    EXPECT_EQ(next.refusedBefore, 0);
}

}  // namespace
}  // namespace tulvo::platform

#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>

#include "platform/async/clock.hpp"

namespace tulvo {

// Instants and durations of the session's monotonic clock.
using Instant = async::Clock::time_point;
using Duration = async::Clock::duration;

// The continuous clock: like the monotonic clock, but it keeps counting while the machine
// sleeps (CLOCK_BOOTTIME), so settle windows and health ages span a sleep.
std::shared_ptr<async::Clock> continuousClock();

// Uptime in nanoseconds: stands still while the machine sleeps (CLOCK_MONOTONIC).
inline std::uint64_t uptimeNanoseconds() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace tulvo

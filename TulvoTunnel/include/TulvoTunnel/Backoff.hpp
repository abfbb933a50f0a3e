#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>

namespace tulvo {

// Retry delay of the recovery loop: a base that doubles up to two minutes, each delay
// drawn between 0.8 and 1.2 times the base.
struct Backoff {
    static constexpr double start = 5.0;
    static constexpr double cap = 120.0;

    double current = start;

    // The next delay for a given jitter factor (0.8 ... 1.2), in whole milliseconds.
    std::chrono::milliseconds next(double jitter) {
        const double base = current;
        current = std::min(base * 2.0, cap);
        const double seconds = std::min(base * jitter, cap);
        return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0));
    }

    // The next delay with a jitter factor drawn from the system's random numbers.
    std::chrono::milliseconds next() {
        thread_local std::mt19937_64 generator{std::random_device{}()};
        // The closed range [0.8, 1.2]: nextafter makes the upper bound reachable.
        std::uniform_real_distribution<double> jitter(0.8, std::nextafter(1.2, 2.0));
        return next(jitter(generator));
    }

    void reset() { current = start; }
};

}  // namespace tulvo

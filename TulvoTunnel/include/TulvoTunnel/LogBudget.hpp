#pragma once

#include <cstdint>

namespace tulvo {

// Rate limit of the engine's log lines: at most 40 lines in a window of one second.
struct LogBudget {
    static constexpr int linesPerWindow = 40;
    static constexpr std::uint64_t windowNanoseconds = 1'000'000'000ull;

    struct Admission {
        bool admitted;
        int refusedBefore;  // lines refused since the last admitted line (reported only when admitted)
    };

    std::uint64_t windowStart = 0;
    int used = 0;
    int dropped = 0;

    Admission admit(std::uint64_t now) {
        if (now - windowStart < windowNanoseconds) {
            if (used >= linesPerWindow) {
                ++dropped;
                return {false, 0};
            }
        } else {
            windowStart = now;
            used = 0;
        }
        ++used;
        const int refused = dropped;
        dropped = 0;
        return {true, refused};
    }
};

}  // namespace tulvo

// A rate limit of one stream of log lines: at most so many lines in each window; the lines
// refused meanwhile are counted, and the count is reported with the next admitted line (or taken
// once the window is over, for a summary line when no more lines come).
#pragma once

#include <cstdint>

namespace tulvo::platform {

class LogBudget {
  public:
    struct Admission {
        bool admitted;
        int refusedBefore;  // lines refused since the last admitted line (reported only when admitted)
    };

    constexpr LogBudget(int linesPerWindow, std::uint64_t windowNanoseconds) noexcept
        : linesPerWindow_(linesPerWindow), windowNanoseconds_(windowNanoseconds) {}

    // `now` in nanoseconds of a monotonic clock.
    Admission admit(std::uint64_t now) noexcept {
        if (started_ && now - windowStart_ < windowNanoseconds_) {
            if (used_ >= linesPerWindow_) {
                ++refused_;
                return {false, 0};
            }
        } else {
            started_ = true;
            windowStart_ = now;
            used_ = 0;
        }
        ++used_;
        const int refused = refused_;
        refused_ = 0;
        return {true, refused};
    }

    // The lines refused in a window that is over at `now`, which are then no longer reported
    // with the next line; 0 while the window lasts.
    int takeRefused(std::uint64_t now) noexcept {
        if (refused_ == 0 || !windowOver(now)) return 0;
        const int refused = refused_;
        refused_ = 0;
        return refused;
    }

    // Nothing held back and the window over: the budget may be dropped and started afresh.
    bool idle(std::uint64_t now) const noexcept { return refused_ == 0 && windowOver(now); }

  private:
    bool windowOver(std::uint64_t now) const noexcept {
        return !started_ || now - windowStart_ >= windowNanoseconds_;
    }

    int linesPerWindow_;
    std::uint64_t windowNanoseconds_;
    bool started_ = false;
    std::uint64_t windowStart_ = 0;
    int used_ = 0;
    int refused_ = 0;
};

}  // namespace tulvo::platform

// Refused connections, logged at a bounded rate: per user, the first refusal of each second is
// logged at once and the others are counted; the count goes out with that user's next logged
// refusal or, when none follows, as one line of its own once the second is over (flush()).
#pragma once

#include "platform/log/LogBudget.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace tulvo::netd {

class RefusalLog {
  public:
    using Clock = std::chrono::steady_clock;
    using Write = std::function<void(const std::string& line)>;

    // Lines go to `write` (by default tulvo-netd's log, as warnings).
    explicit RefusalLog(Write write = {});

    // A connection of `uid` was refused for `why`.
    void refused(uid_t uid, const std::string& why, Clock::time_point now);
    // Logs the counts of the refusals held back in seconds that are over by `now`; true while some
    // are still held back (flush again later).
    bool flush(Clock::time_point now);

  private:
    struct User {
        platform::LogBudget budget{1, 1'000'000'000ull};
        std::string why;  // of the last refusal
    };
    static std::uint64_t nanoseconds(Clock::time_point t);

    Write write_;
    std::map<uid_t, User> users_;
};

}  // namespace tulvo::netd

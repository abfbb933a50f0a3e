/*
 * Turns refused connections into log lines, with one budget per uid so that a busy user does not
 * silence the others. A refusal either writes a line at once or is counted in its user's budget,
 * and flush() later writes the counts and forgets idle users. The class has no timer: its caller
 * must call flush() again while it returns true.
 */
#include "RefusalLog.hpp"

#include "Log.hpp"

namespace tulvo::netd {

RefusalLog::RefusalLog(Write write) : write_(std::move(write)) {
    if (!write_) write_ = [](const std::string& line) { log::warning("daemon", line); };
}

std::uint64_t RefusalLog::nanoseconds(Clock::time_point t) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

void RefusalLog::refused(uid_t uid, const std::string& why, Clock::time_point now) {
    User& user = users_[uid];
    // Stored even when the line is held back, so that flush() can give the latest reason.
    user.why = why;
    const auto admission = user.budget.admit(nanoseconds(now));
    if (!admission.admitted) return;
    std::string line = "connection of uid " + std::to_string(uid) + " refused: " + why;
    if (admission.refusedBefore > 0)
        line +=
            " (and " + std::to_string(admission.refusedBefore) + " more of this user's not logged before)";
    write_(line);
}

bool RefusalLog::flush(Clock::time_point now) {
    const std::uint64_t at = nanoseconds(now);
    bool pending = false;
    for (auto it = users_.begin(); it != users_.end();) {
        if (const int held = it->second.budget.takeRefused(at); held > 0)
            write_(std::to_string(held) + " more connection(s) of uid " + std::to_string(it->first) +
                   " refused: " + it->second.why);
        if (it->second.budget.idle(at)) {
            // Dropping idle users keeps the map from growing with every uid ever refused; erase
            // returns the next entry, so the loop goes on correctly.
            it = users_.erase(it);
        } else {
            pending = true;
            ++it;
        }
    }
    return pending;
}

}  // namespace tulvo::netd

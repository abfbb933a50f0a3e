// Waiting on the event loop under a deadline, on real time and, for tests whose code sleeps on a
// virtual clock, on that clock's time as well (poll.hpp waits without an event loop).
#pragma once

#include <chrono>
#include <functional>

namespace tulvo::testsupport::qt {

// A clock that the test moves on by hand.
class SteppedClock {
  public:
    // Moves the time on to the earliest deadline anything sleeps until; false when nothing sleeps.
    virtual bool advanceToNext() = 0;

  protected:
    ~SteppedClock() = default;
};

// The usual deadline: generous, it only bounds how long a failing test hangs.
inline constexpr std::chrono::milliseconds waitDeadline = std::chrono::seconds(30);

// Runs the event loop (deleting what was deleted later, as the loop itself would) until
// `condition` holds or `deadline` has passed; returns whether it holds. Events due are processed
// before each look at the condition. With a `clock`, whenever the condition does not hold yet the
// clock moves on to its next sleeper's deadline, and only when nobody sleeps does the wait take a
// millisecond of real time.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline = waitDeadline,
               SteppedClock* clock = nullptr);

}  // namespace tulvo::testsupport::qt

#pragma once
// The app core's time: the wall clock for dates it records, and sleeps on the continuous clock
// (which keeps counting while the computer sleeps) for its poll intervals and waits. Everything
// that waits takes a Clock, so tests run it on virtual time.

#include <QCoro/QCoroTask>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "TulvoKit/Date.hpp"

namespace tulvo::appcore {

// Cuts a sleep short. Copies share one state; cancelling is for good.
class CancelToken {
  public:
    CancelToken();

    void cancel() const;
    bool isCancelled() const noexcept;
    // Runs `action` once when the token is cancelled (at once when it already is). The returned
    // number forgets the action again with `forget`.
    std::uint64_t onCancel(std::function<void()> action) const;
    void forget(std::uint64_t registration) const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

class Clock {
  public:
    virtual ~Clock() = default;

    // The wall clock.
    virtual Date now() const = 0;
    // Suspends for `duration` on the continuous clock, or until `cancel` is cancelled, whichever
    // comes first. `tolerance` is how much later the wake-up may come; a clock may ignore it.
    // Runs on, and resumes on, the calling (main) thread.
    virtual QCoro::Task<void> sleep(std::chrono::milliseconds duration, std::chrono::milliseconds tolerance,
                                    CancelToken cancel) = 0;
};

// The system's clocks: the wall clock, and CLOCK_BOOTTIME timers on the main thread's event loop.
std::shared_ptr<Clock> systemClock();

}  // namespace tulvo::appcore

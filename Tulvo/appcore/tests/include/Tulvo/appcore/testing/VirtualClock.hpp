/*
 * Time here stands still until a test calls advance() or a driver calls advanceToNext(). Each
 * sleep() parks its task at a gate listed with a deadline in elapsed time, and moving the time on
 * opens the gates that fall due. Cancelling opens the gate too, without moving the time.
 */
#pragma once
// A Clock on virtual time: sleeps wait until the test moves the time on past their deadline.

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <memory>
#include <vector>

#include "Tulvo/appcore/Clock.hpp"
#include "Tulvo/backend/Awaitables.hpp"
#include "TulvoKit/Date.hpp"
#include "tests/support/qt/wait.hpp"

namespace tulvo::appcore::testing {

class VirtualClock final : public Clock, public testsupport::qt::SteppedClock {
  public:
    using Duration = std::chrono::milliseconds;

    Date now() const override { return start + elapsed; }

    QCoro::Task<void> sleep(Duration duration, Duration tolerance, CancelToken cancel) override {
        // Recorded before the cancel check, so a sleep refused at once still shows up here. The
        // tolerance is only recorded; it does not shift the deadline.
        requested.push_back(duration);
        tolerances.push_back(tolerance);
        if (cancel.isCancelled()) co_return;
        auto gate = std::make_shared<backend::Gate>();
        sleepers_.push_back({elapsed + duration, gate});
        // The gate opens from a later event loop turn, so cancelling needs events processed before
        // the sleeper wakes.
        const auto registration = cancel.onCancel(
            [gate] { QTimer::singleShot(0, QCoreApplication::instance(), [gate] { gate->open(); }); });
        co_await gate->wait();
        cancel.forget(registration);
    }

    // Sleepers that have not woken yet.
    std::size_t pending() const {
        return std::count_if(sleepers_.begin(), sleepers_.end(),
                             [](const Sleeper& s) { return !s.gate->isOpen(); });
    }

    // Moves the time on, waking each sleeper at its deadline, earliest first.
    void advance(Duration by) {
        const Duration target = elapsed + by;
        for (;;) {
            prune();
            auto next =
                std::min_element(sleepers_.begin(), sleepers_.end(),
                                 [](const Sleeper& a, const Sleeper& b) { return a.deadline < b.deadline; });
            if (next == sleepers_.end() || next->deadline > target) break;
            // A negative duration gives a deadline already past; the maximum keeps time from
            // running backwards.
            elapsed = std::max(elapsed, next->deadline);
            auto gate = next->gate;
            // Removed before the gate opens, since a woken task may sleep again and change the
            // vector.
            sleepers_.erase(next);
            gate->open();
            // Lets woken tasks run before the next search. With advance(200ms) from 0, a task
            // woken at 100 that then sleeps 50 wakes again at 150.
            QCoreApplication::processEvents();
        }
        elapsed = target;
    }

    // Moves the time on to the earliest sleeper's deadline; false when nobody sleeps.
    bool advanceToNext() override {
        prune();
        auto next =
            std::min_element(sleepers_.begin(), sleepers_.end(),
                             [](const Sleeper& a, const Sleeper& b) { return a.deadline < b.deadline; });
        if (next == sleepers_.end()) return false;
        // An overdue sleeper gives a step of zero, which still wakes it.
        advance(std::max(Duration(0), next->deadline - elapsed));
        return true;
    }

    Date start = Date(std::chrono::seconds(1772352000));  // 2026-03-01T08:00:00Z
    Duration elapsed{0};
    std::vector<Duration> requested;
    std::vector<Duration> tolerances;

  private:
    struct Sleeper {
        Duration deadline;
        std::shared_ptr<backend::Gate> gate;
    };
    void prune() {
        std::erase_if(sleepers_, [](const Sleeper& s) { return s.gate->isOpen(); });
    }
    std::vector<Sleeper> sleepers_;
};

}  // namespace tulvo::appcore::testing

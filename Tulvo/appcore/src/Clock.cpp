/*
 * Supplies the system clock and the token that cancels its sleeps. A sleep waits on a gate that
 * either the timer or the token's cancel action opens, and it returns normally in both cases, so
 * the caller has to ask the token which one it was. Both wake-ups go through the event loop, so
 * cancel() returns before the sleeper resumes. Nothing here locks, so a token belongs to one
 * thread.
 */
#include "Tulvo/appcore/Clock.hpp"

#include <sys/timerfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <map>

#include "Tulvo/backend/Awaitables.hpp"

namespace tulvo::appcore {

struct CancelToken::State {
    bool cancelled = false;
    std::uint64_t next = 0;
    std::map<std::uint64_t, std::function<void()>> actions;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() const {
    if (state_->cancelled) return;
    state_->cancelled = true;
    // The actions are moved out before they run, so one that calls forget() or onCancel() cannot
    // disturb the loop.
    auto actions = std::exchange(state_->actions, {});
    for (auto& [registration, action] : actions) action();
}

bool CancelToken::isCancelled() const noexcept {
    return state_->cancelled;
}

std::uint64_t CancelToken::onCancel(std::function<void()> action) const {
    // Too late to register, so the action runs at once. Real registrations start at 1, which makes
    // a later forget(0) harmless.
    if (state_->cancelled) {
        action();
        return 0;
    }
    const std::uint64_t registration = ++state_->next;
    state_->actions.emplace(registration, std::move(action));
    return registration;
}

void CancelToken::forget(std::uint64_t registration) const {
    state_->actions.erase(registration);
}

namespace {

// Wakes a sleeper from the event loop, never from inside the caller of wake().
void wakeLater(const std::shared_ptr<backend::Gate>& gate) {
    QTimer::singleShot(0, QCoreApplication::instance(), [gate] { gate->open(); });
}

class SystemClock final : public Clock {
  public:
    Date now() const override { return std::chrono::system_clock::now(); }

    QCoro::Task<void> sleep(std::chrono::milliseconds duration, std::chrono::milliseconds,
                            CancelToken cancel) override {
        if (cancel.isCancelled()) co_return;
        auto gate = std::make_shared<backend::Gate>();
        // CLOCK_BOOTTIME also counts time the computer spends suspended, so a 60-second sleep that
        // spans a longer suspend ends soon after waking.
        const int fd = timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
        std::unique_ptr<QSocketNotifier> notifier;
        std::unique_ptr<QTimer> fallback;
        if (fd >= 0) {
            itimerspec spec{};
            const auto count = std::max<std::int64_t>(duration.count(), 0);
            // Splits milliseconds into seconds and nanoseconds: 1500 becomes 1 s and 500000000 ns.
            // Negative durations were raised to zero above.
            spec.it_value.tv_sec = static_cast<time_t>(count / 1000);
            spec.it_value.tv_nsec = static_cast<long>((count % 1000) * 1000000);
            if (count == 0) spec.it_value.tv_nsec = 1;  // zero would disarm the timer
            timerfd_settime(fd, 0, &spec, nullptr);
            notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
            QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(),
                             [raw = notifier.get(), gate] {
                                 // The descriptor is never read and so stays readable; without
                                 // this the notifier would fire again and again.
                                 raw->setEnabled(false);
                                 wakeLater(gate);
                             });
        } else {
            // Without a timer descriptor the event loop's monotonic timer stands in.
            fallback = std::make_unique<QTimer>();
            fallback->setSingleShot(true);
            fallback->setTimerType(Qt::PreciseTimer);
            QObject::connect(fallback.get(), &QTimer::timeout, fallback.get(), [gate] { wakeLater(gate); });
            fallback->start(duration);
        }
        const auto registration = cancel.onCancel([gate] { wakeLater(gate); });
        co_await gate->wait();
        // Removes the action of a sleep that has ended, so a token used for many sleeps does not
        // collect old ones.
        cancel.forget(registration);
        // The notifier has to go before the descriptor it watches is closed.
        notifier.reset();
        fallback.reset();
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::shared_ptr<Clock> systemClock() {
    static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

}  // namespace tulvo::appcore

/*
 * Holds up system sleep through logind until the owner's sleep callback reports that it is done.
 * start() launches one thread that owns the bus connection; its loop takes the delay inhibitor,
 * dispatches signals to onSignal and takes a new inhibitor after a wake. release() runs from the
 * done callback or from stop(), possibly on another thread, so the descriptor is guarded by lock_.
 */
#include "SleepMonitor.hpp"

#include "Log.hpp"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace tulvo::netd {

struct SleepMonitorAccess {
    static int onSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<SleepMonitor*>(userdata);
        // sd-bus stores a D-Bus boolean "b" into an int, so a bool here would be overrun.
        int start = 0;
        if (sd_bus_message_read(m, "b", &start) < 0) return 0;
        if (start) {
            log::info("sleep", "system is going to sleep");
            self->onSleep_([self] { self->release(); });
        } else {
            log::info("sleep", "system woke");
            self->onWake_();
            // The used inhibitor is gone after a sleep, so the loop in run() must take a new one
            // or the next sleep would not wait.
            self->retake_ = true;
        }
        return 0;
    }
};

namespace {

int takeInhibitor(sd_bus* bus) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int rc = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                "org.freedesktop.login1.Manager", "Inhibit", &err, &reply, "ssss", "sleep",
                                "tulvo-netd", "Suspending the VPN tunnel", "delay");
    sd_bus_error_free(&err);
    if (rc < 0) return -1;
    int fd = -1;
    // The message owns the descriptor it carries and closes it when unreferenced, so a duplicate
    // must be made first.
    if (sd_bus_message_read(reply, "h", &fd) >= 0) fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    sd_bus_message_unref(reply);
    return fd;
}

}  // namespace

SleepMonitor::SleepMonitor(std::function<void(std::function<void()>)> onSleep, std::function<void()> onWake)
    : onSleep_(std::move(onSleep)), onWake_(std::move(onWake)) {}

SleepMonitor::~SleepMonitor() {
    stop();
}

void SleepMonitor::start() {
    thread_ = std::thread([this] { run(); });
}

void SleepMonitor::stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    release();
}

void SleepMonitor::release() {
    std::lock_guard lock(lock_);
    if (inhibitor_ >= 0) {
        close(inhibitor_);
        inhibitor_ = -1;
    }
}

void SleepMonitor::run() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) {
        log::info("sleep", "no system bus; sleep and wake are not relayed");
        return;
    }
    if (sd_bus_match_signal(bus, nullptr, "org.freedesktop.login1", "/org/freedesktop/login1",
                            "org.freedesktop.login1.Manager", "PrepareForSleep",
                            &SleepMonitorAccess::onSignal, this) < 0) {
        log::info("sleep", "logind cannot be watched; sleep and wake are not relayed");
        sd_bus_flush_close_unref(bus);
        return;
    }
    retake_ = true;
    while (!stopping_) {
        if (retake_.exchange(false)) {
            int fd = takeInhibitor(bus);
            std::lock_guard lock(lock_);
            if (inhibitor_ >= 0) close(inhibitor_);
            inhibitor_ = fd;
        }
        int r = sd_bus_process(bus, nullptr);
        if (r < 0) break;
        if (r > 0) continue;
        // Waits at most 500,000 microseconds, so stop() is noticed within about half a second
        // while the bus is quiet.
        sd_bus_wait(bus, 500'000);
    }
    sd_bus_flush_close_unref(bus);
}

}  // namespace tulvo::netd

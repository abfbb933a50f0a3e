// logind's sleep announcements (PrepareForSleep on the system bus), under a delay inhibitor so
// that the system waits until the tunnel has been suspended. Runs the bus on its own thread; the
// callbacks run on that thread.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace tulvo::netd {

class SleepMonitor {
  public:
    // onSleep gets a callback to call once the sleep has been handled (it releases the inhibitor).
    SleepMonitor(std::function<void(std::function<void()> done)> onSleep, std::function<void()> onWake);
    ~SleepMonitor();
    void start();
    void stop();

  private:
    void run();
    void release();

    std::function<void(std::function<void()>)> onSleep_;
    std::function<void()> onWake_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> retake_{false};
    std::mutex lock_;
    int inhibitor_ = -1;

    friend struct SleepMonitorAccess;
};

}  // namespace tulvo::netd

// Small helpers for tests that need a network namespace of their own: the namespace, a thread
// that runs inside it, TAP/TUN devices whose carrier the test controls, and a frame relay that
// joins two TAP devices of different namespaces like a cable.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>

namespace tulvo::platform::testing {

bool isRoot();

// Runs a shell command; returns its exit status. Output goes to `out` when given.
int sh(const std::string& command, std::string* out = nullptr);

// A name unique to this process: prefix, pid and a counter (at most 15 characters for short prefixes).
std::string uniqueName(const std::string& prefix);

template <class F>
bool pollUntil(std::chrono::milliseconds limit, F&& done) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// A network namespace created for the test and deleted with it; loopback is up.
class Netns {
  public:
    explicit Netns(const std::string& prefix);
    ~Netns();
    Netns(const Netns&) = delete;
    Netns& operator=(const Netns&) = delete;

    const std::string& name() const { return name_; }

    // Runs `ip -n <name> <args>`; throws when it fails.
    void ip(const std::string& args) const;

    // Runs f on a new thread that has entered the namespace and returns its result; sockets and
    // devices f creates belong to the namespace.
    template <class F>
    auto run(F&& f) const -> std::invoke_result_t<F> {
        using R = std::invoke_result_t<F>;
        std::exception_ptr error;
        if constexpr (std::is_void_v<R>) {
            std::thread t([&] {
                try {
                    enter();
                    f();
                } catch (...) {
                    error = std::current_exception();
                }
            });
            t.join();
            if (error) std::rethrow_exception(error);
        } else {
            R result{};
            std::thread t([&] {
                try {
                    enter();
                    result = f();
                } catch (...) {
                    error = std::current_exception();
                }
            });
            t.join();
            if (error) std::rethrow_exception(error);
            return result;
        }
    }

    // Makes the calling thread enter the namespace.
    void enter() const;

  private:
    std::string name_;
};

// A persistent TAP (or TUN) device in a namespace. While attached, the test holds a descriptor
// and the link has carrier; detached, the device stays but its link is down.
class TunTapDevice {
  public:
    enum class Kind { tap, tun };
    TunTapDevice(const Netns& ns, std::string name, Kind kind = Kind::tap);
    ~TunTapDevice();
    TunTapDevice(const TunTapDevice&) = delete;
    TunTapDevice& operator=(const TunTapDevice&) = delete;

    const std::string& name() const { return name_; }
    int fd() const { return fd_; }
    void attach();
    void detach();

  private:
    int open() const;
    const Netns& ns_;
    std::string name_;
    Kind kind_;
    int fd_ = -1;
};

// Copies Ethernet frames between two attached TAP devices in both directions.
class FrameRelay {
  public:
    FrameRelay(const TunTapDevice& a, const TunTapDevice& b);
    ~FrameRelay();

  private:
    int a_, b_;
    int stop_;
    std::thread thread_;
};

}  // namespace tulvo::platform::testing

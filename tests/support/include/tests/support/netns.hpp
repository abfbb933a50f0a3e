// Network namespaces and veth pairs with unique names, removed when dropped.
#pragma once

#include "tests/support/process.hpp"

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace tulvo::testsupport {

// "<prefix><pid>x<counter>", unique within the machine while this process lives, at most
// `maxLength` characters (interface names allow 15).
std::string uniqueName(std::string_view prefix, std::size_t maxLength = 15);

class NetNamespace {
  public:
    // Creates a namespace with a unique name and brings its loopback up.
    explicit NetNamespace(std::string_view prefix = "tns");
    NetNamespace(NetNamespace&& other) noexcept;
    NetNamespace& operator=(NetNamespace&&) = delete;
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;
    ~NetNamespace();

    const std::string& name() const { return name_; }
    // Runs argv inside the namespace (`ip netns exec`).
    CommandResult run(const std::vector<std::string>& argv) const;
    std::string runChecked(const std::vector<std::string>& argv) const;
    // `ip -n <name> <arguments>` with the arguments split at spaces ("addr add 10.0.0.1/24 dev
    // t0"); throws with its output when it fails.
    void ip(std::string_view arguments) const;
    // The argv prefix that runs a command inside the namespace.
    std::vector<std::string> execPrefix() const;

    // Runs `fn` on a thread that has joined this namespace, waits for it and gives its result.
    // Sockets and devices created there stay in the namespace. Exceptions are passed on.
    template <class F>
    auto call(F&& fn) const -> std::invoke_result_t<F> {
        using R = std::invoke_result_t<F>;
        std::exception_ptr error;
        if constexpr (std::is_void_v<R>) {
            std::thread t([&] {
                try {
                    joinThisThread();
                    fn();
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
                    joinThisThread();
                    result = fn();
                } catch (...) {
                    error = std::current_exception();
                }
            });
            t.join();
            if (error) std::rethrow_exception(error);
            return result;
        }
    }
    void enter(const std::function<void()>& fn) const { call(fn); }
    // Moves the calling thread into the namespace (for threads the test keeps running there).
    void joinThisThread() const;

  private:
    std::string name_;
};

// A veth pair joining two namespaces, with an address on each end, both ends up.
class VethPair {
  public:
    // Addresses with prefix, e.g. "10.77.0.1/24" and "10.77.0.2/24" (or IPv6).
    VethPair(const NetNamespace& a, std::string_view addressA, const NetNamespace& b,
             std::string_view addressB);
    VethPair(const VethPair&) = delete;
    VethPair& operator=(const VethPair&) = delete;
    ~VethPair();

    const std::string& nameA() const { return nameA_; }
    const std::string& nameB() const { return nameB_; }

  private:
    const NetNamespace& a_;
    std::string nameA_, nameB_;
};

}  // namespace tulvo::testsupport

/*
 * Reduces the current interfaces and gateways to a signature text and a readable summary, and
 * hands such snapshots to an awaiting coroutine. push and finish change the shared state under the
 * mutex and notify after releasing it. next empties the queue before it looks at the finished
 * flag, so snapshots pushed before finish are still delivered.
 */
#include "TulvoTunnel/PathSnapshot.hpp"

namespace tulvo {

// For a satisfied path with wlan0, rmnet0 and one gateway g the signature is
// "satisfied|wlan0,rmnet0|g". List order is kept, so the same interfaces in another order give a
// different signature.
PathSnapshot PathSnapshot::make(bool satisfied, const std::vector<Interface>& available,
                                const std::vector<std::string>& gateways) {
    std::vector<const Interface*> physical;
    for (const auto& i : available) {
        if (i.type != InterfaceType::other) physical.push_back(&i);
    }
    PathSnapshot s;
    s.satisfied = satisfied;
    s.signature = satisfied ? "satisfied" : "unsatisfied";
    s.signature += "|";
    for (std::size_t i = 0; i < physical.size(); ++i) {
        if (i) s.signature += ",";
        s.signature += physical[i]->name;
    }
    s.signature += "|";
    for (std::size_t i = 0; i < gateways.size(); ++i) {
        if (i) s.signature += ",";
        s.signature += gateways[i];
    }
    if (!satisfied) {
        s.summary = "no usable network";
    } else if (physical.empty()) {
        s.summary = "network available";
    } else {
        // The first interface that is not of type other decides the summary; whatever is neither
        // wifi nor cellular is shown as Ethernet.
        const char* kind = physical.front()->type == InterfaceType::wifi       ? "Wi-Fi"
                           : physical.front()->type == InterfaceType::cellular ? "cellular"
                                                                               : "Ethernet";
        s.summary = physical.front()->name + " (" + kind + ")";
        s.physicalInterface = physical.front()->name;
    }
    return s;
}

PathStream::~PathStream() {
    std::function<void()> termination;
    {
        std::lock_guard guard(mutex_);
        termination = std::move(termination_);
    }
    // Runs after the lock is released, so the handler does not execute while mutex_ is held.
    if (termination) termination();
}

void PathStream::onTermination(std::function<void()> handler) {
    std::lock_guard guard(mutex_);
    termination_ = std::move(handler);
}

void PathStream::push(PathSnapshot snapshot) {
    {
        std::lock_guard guard(mutex_);
        if (finished_) return;
        queue_.push_back(std::move(snapshot));
    }
    wakeup_.notify();
}

void PathStream::finish() {
    {
        std::lock_guard guard(mutex_);
        finished_ = true;
    }
    wakeup_.notify();
}

asio::awaitable<std::optional<PathSnapshot>> PathStream::next() {
    for (;;) {
        {
            std::lock_guard guard(mutex_);
            if (!queue_.empty()) {
                PathSnapshot s = std::move(queue_.front());
                queue_.pop_front();
                co_return s;
            }
            if (finished_) co_return std::nullopt;
        }
        // A wakeup carries no snapshot, so the loop checks queue and flag again.
        co_await wakeup_.wait();
    }
}

}  // namespace tulvo

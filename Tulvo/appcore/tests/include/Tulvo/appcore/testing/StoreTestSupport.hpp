#pragma once
// What the tunnel store's tests share: the application of tests/support/qt, a backend in memory
// that the test scripts, a policy source in memory, an announcer that records, and a driver that runs a task
// to its end on virtual time.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <algorithm>
#include <deque>
#include <exception>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Tulvo/appcore/TunnelStore.hpp"
#include "Tulvo/appcore/testing/VirtualClock.hpp"
#include "Tulvo/backend/Awaitables.hpp"
#include "Tulvo/backend/Errors.hpp"
#include "tests/support/qt/application.hpp"
#include "tests/support/qt/wait.hpp"

namespace tulvo::appcore::testing {

using testsupport::qt::ensureApplication;
using testsupport::qt::waitDeadline;
using testsupport::qt::waitUntil;

// Runs the task to its end: events are processed and, while the task waits on the clock, time
// moves on to the next sleeper's deadline. Returns the value or throws the task's error.
template <class T>
T drive(QCoro::Task<T> task, VirtualClock& clock) {
    bool done = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    [](QCoro::Task<T> inner, bool& finished, std::exception_ptr& failure, auto& out) -> QCoro::Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await inner;
                out.emplace(true);
            } else {
                out.emplace(co_await inner);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        finished = true;
    }(std::move(task), done, error, value);
    if (!done && !waitUntil([&] { return done; }, waitDeadline, &clock)) {
        ADD_FAILURE() << "the task never finished";
        throw std::runtime_error("the task never finished");
    }
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*value);
}

// Processes the events posted so far (tasks the store started for later).
void settle();

// The kind of BackendError the task throws; fails the test when it throws anything else.
template <class T>
std::optional<backend::BackendError> backendErrorOf(QCoro::Task<T> task, VirtualClock& clock) {
    try {
        drive(std::move(task), clock);
    } catch (const backend::BackendError& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected error: " << e.what();
    }
    return std::nullopt;
}

class RecordingAnnouncer final : public Announcer {
  public:
    using Announcer::announce;
    void announce(const std::string& message, const AnnouncedNames& names) override {
        said.push_back(message);
        hidden.push_back(names);
    }
    std::vector<std::string> said;
    std::vector<AnnouncedNames> hidden;  // what the log of each would hide
};

class MemoryPolicySource final : public ManagedPreferenceSource {
  public:
    ForcedPreference value(std::string_view key) const override {
        auto it = forced.find(std::string(key));
        return it == forced.end() ? ForcedPreference::absent : it->second;
    }
    void manage(bool allowUserToggle = true, bool allowUpdates = true) {
        forced["Managed"] = ForcedPreference::forcedTrue;
        forced["AllowUserToggle"] =
            allowUserToggle ? ForcedPreference::forcedTrue : ForcedPreference::forcedFalse;
        forced["AllowUpdates"] = allowUpdates ? ForcedPreference::forcedTrue : ForcedPreference::forcedFalse;
    }
    std::map<std::string, ForcedPreference> forced;
};

// A backend in memory. Every operation is recorded in `calls` ("start <name>" and so on, by the
// tunnel's name in `list`, or its id when it has none) and finishes at once unless the test
// scripted otherwise.
class FakeBackend final : public backend::TunnelBackend {
  public:
    QCoro::Task<std::vector<backend::BackendTunnel>> loadTunnels() override;
    QCoro::Task<void> save(UUID id, std::string name, std::string wgQuick,
                           TunnelPreferences preferences) override;
    QCoro::Task<void> remove(UUID id) override;
    QCoro::Task<void> start(UUID id) override;
    QCoro::Task<void> stop(UUID id) override;
    QCoro::Task<void> applyOnDemand(UUID id, bool wait) override;
    QCoro::Task<ProviderResponse> send(ProviderRequest request, UUID to) override;
    QCoro::Task<std::optional<std::string>> startFailure(UUID id) override;
    QCoro::Task<void> disableUnmanagedTunnels() override;
    QCoro::Task<void> ensureExtensionReady(bool wait) override;

    // Adds a tunnel to the list (kept sorted by insertion; the test adds in name order).
    backend::BackendTunnel& add(std::string name, std::string wgQuick,
                                TunnelSummary::State state = TunnelSummary::State::disconnected,
                                bool profile = false);
    backend::BackendTunnel* find(const UUID& id);
    // Reports a state as the system would: in the list and through onStateChange.
    void report(const UUID& id, TunnelSummary::State state);

    std::string label(const UUID& id);

    std::vector<backend::BackendTunnel> list;
    std::vector<std::string> calls;
    int loads = 0;
    // Each load takes the first gate, if any, and waits at it with the list it read.
    std::deque<std::shared_ptr<backend::Gate>> loadGates;
    std::exception_ptr loadError, saveError, removeError, startError, stopError, applyOnDemandError;
    std::function<QCoro::Task<void>(bool wait)> readiness;  // default: ready at once
    // Runs as stop and send begin, before they act: what happens meanwhile while they wait.
    std::function<QCoro::Task<void>()> meanwhile;
    // The answer to a provider message; default: throws notRunning.
    std::function<ProviderResponse(const ProviderRequest&, const UUID&)> answer;
    std::map<UUID, std::string> startFailures;
    // Runs when start is asked; default: the tunnel reports connecting.
    std::function<void(const UUID&)> onStart;
    bool stopDisconnects = true;
    std::vector<bool> readinessWaits;
};

// A tunnel text that parses (two peers, a host name endpoint and an IPv6 address).
std::string validText(int variant = 1);

}  // namespace tulvo::appcore::testing

namespace tulvo::appcore::testing {

// A store over the fake backend, the policy in memory, virtual time and a recording announcer.
class StoreFixture : public ::testing::Test {
  public:
    void SetUp() override { ensureApplication(); }
    void TearDown() override {
        settle();
        store_.reset();
        settle();
    }

    TunnelStore& store() {
        if (!store_)
            store_ =
                std::make_shared<TunnelStore>(backend, policy, TunnelStore::Environment{clock, announcer});
        return *store_;
    }
    std::shared_ptr<TunnelStore> sharedStore() {
        store();
        return store_;
    }
    template <class T>
    T run(QCoro::Task<T> task) {
        return drive(std::move(task), *clock);
    }
    void load() { run(store().reload()); }
    // The store's copy of the tunnel with this id.
    backend::Tunnel stored(const UUID& id) {
        auto t = store().tunnel(id);
        EXPECT_TRUE(t.has_value());
        return t.value_or(backend::Tunnel{});
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& t : store().tunnels()) out.push_back(t.name);
        return out;
    }
    std::vector<std::string> takeCalls() { return std::exchange(backend->calls, {}); }
    // The backend's calls since the last take, but for those that begin with one of `unwanted`.
    std::vector<std::string> takeCallsExcept(std::initializer_list<std::string_view> unwanted) {
        std::vector<std::string> out;
        for (std::string& call : takeCalls())
            if (std::none_of(unwanted.begin(), unwanted.end(),
                             [&](std::string_view prefix) { return call.rfind(prefix, 0) == 0; }))
                out.push_back(std::move(call));
        return out;
    }
    // A tunnel in the backend's list with a valid configuration.
    UUID add(const std::string& name, TunnelSummary::State state = TunnelSummary::State::disconnected,
             bool profile = false) {
        return backend->add(name, validText(), state, profile).id;
    }

    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    std::shared_ptr<MemoryPolicySource> policy = std::make_shared<MemoryPolicySource>();
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::shared_ptr<RecordingAnnouncer> announcer = std::make_shared<RecordingAnnouncer>();

  private:
    std::shared_ptr<TunnelStore> store_;
};

}  // namespace tulvo::appcore::testing

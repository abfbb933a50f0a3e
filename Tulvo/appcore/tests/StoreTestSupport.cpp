/*
 * Keeps a tunnel backend in memory for the store's tests, together with a sample configuration and
 * a way to let queued events run. The backend's coroutines work on one list and note themselves in
 * calls before anything else, so a test can check their order even when they fail. Errors, gates
 * and callbacks set by the test decide how a call goes on. A prepared error is thrown before save,
 * remove or start touches the list, which therefore stays as it was.
 */
#include "Tulvo/appcore/testing/StoreTestSupport.hpp"

#include <QCoreApplication>
#include <algorithm>

namespace tulvo::appcore::testing {

// Handling one event can queue another, hence several rounds. Nothing here waits for time to pass,
// so work that depends on a longer timer may still be outstanding.
void settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// Variants differ in the private key alone. Tests rely on the rest, such as the endpoint
// vpn.example.net and the search domain corp.example.
std::string validText(int variant) {
    static const char* privateKeys[] = {"JTE5CxOuZ7E4lRPqlxG/fsNh9/WDHEuqNYkZItthq0e=",
                                        "SlVga3aBjJeirbjDztnk7/oFEBsmMTxHUl1oc36JlJ8="};
    // Variants count from 1 and alternate: 1 takes the first key, 2 the second, 3 the first again.
    const std::string key = privateKeys[(variant - 1) % 2];
    return "[Interface]\n"
           "PrivateKey = " +
           key +
           "\n"
           "Address = 10.8.0.2/32, fd00:8::2/128\n"
           "DNS = 10.8.0.1, corp.example\n"
           "\n"
           "[Peer]\n"
           "PublicKey = b3qFkJumsbzH0t3o8/4JFB8qNUBLVmFsd4KNmKOuucQ=\n"
           "Endpoint = vpn.example.net:51820\n"
           "AllowedIPs = 10.8.0.0/24, 0.0.0.0/0\n"
           "\n"
           "[Peer]\n"
           "PublicKey = lJ+qtcDL1uHs9wINGCMuOURPWmVwe4aRnKeyvcjT3uk=\n"
           "Endpoint = 192.0.2.7:51820\n"
           "AllowedIPs = 10.9.0.0/16, ::/0\n";
}

// Falls back to the id, so calls on an unknown tunnel can still be recorded.
std::string FakeBackend::label(const UUID& id) {
    if (auto* t = find(id)) return t->name;
    return id.uuidString();
}

// The reference points into the vector and may dangle after the next add, so callers copy the id
// straight away.
backend::BackendTunnel& FakeBackend::add(std::string name, std::string wgQuick, TunnelSummary::State state,
                                         bool profile) {
    backend::BackendTunnel t;
    t.name = std::move(name);
    t.wgQuick = std::move(wgQuick);
    t.state = state;
    t.isProfileInstalled = profile;
    list.push_back(t);
    return list.back();
}

backend::BackendTunnel* FakeBackend::find(const UUID& id) {
    auto it =
        std::find_if(list.begin(), list.end(), [&](const backend::BackendTunnel& t) { return t.id == id; });
    return it == list.end() ? nullptr : &*it;
}

// The state is stored before the callback runs, so a callback that looks at the list finds the new
// state. An unknown id is still reported.
void FakeBackend::report(const UUID& id, TunnelSummary::State state) {
    if (auto* t = find(id)) t->state = state;
    if (onStateChange) onStateChange(id, state);
}

QCoro::Task<std::vector<backend::BackendTunnel>> FakeBackend::loadTunnels() {
    ++loads;
    calls.push_back("load");
    // List and error are taken before the wait, so what a test changes while the gate is shut does
    // not show up in this load.
    std::vector<backend::BackendTunnel> snapshot = list;
    std::exception_ptr error = loadError;
    if (!loadGates.empty()) {
        // Each load takes one gate, oldest first. It is removed before waiting, so a second load
        // started meanwhile gets the next gate or none.
        std::shared_ptr<backend::Gate> gate = loadGates.front();
        loadGates.pop_front();
        co_await gate->wait();
    }
    if (error) std::rethrow_exception(error);
    co_return snapshot;
}

QCoro::Task<void> FakeBackend::save(UUID id, std::string name, std::string wgQuick,
                                    TunnelPreferences preferences) {
    calls.push_back("save " + name);
    if (saveError) std::rethrow_exception(saveError);
    // A known tunnel keeps its state and profile flag. An unknown id becomes a new, disconnected
    // tunnel without a profile.
    if (auto* t = find(id)) {
        t->name = name;
        t->wgQuick = wgQuick;
        t->preferences = preferences;
    } else {
        list.push_back(backend::BackendTunnel{id, name, wgQuick, preferences,
                                              TunnelSummary::State::disconnected, false});
    }
    co_return;
}

QCoro::Task<void> FakeBackend::remove(UUID id) {
    // The label is made before the erasing, while the name can still be found.
    calls.push_back("remove " + label(id));
    if (removeError) std::rethrow_exception(removeError);
    std::erase_if(list, [&](const backend::BackendTunnel& t) { return t.id == id; });
    co_return;
}

QCoro::Task<void> FakeBackend::start(UUID id) {
    calls.push_back("start " + label(id));
    if (startError) std::rethrow_exception(startError);
    // A test's own callback replaces the usual move to connecting. Nothing here goes on to
    // connected; a test reports that itself.
    if (onStart) {
        onStart(id);
    } else {
        report(id, TunnelSummary::State::connecting);
    }
    co_return;
}

QCoro::Task<void> FakeBackend::stop(UUID id) {
    calls.push_back("stop " + label(id));
    // Runs while the stop is under way. If it removes the tunnel, the lookup further down fails
    // with tunnelNotFound, which is why that lookup comes after it.
    if (meanwhile) {
        auto happening = meanwhile();
        co_await happening;
    }
    if (stopError) std::rethrow_exception(stopError);
    if (!find(id)) throw backend::BackendError::tunnelNotFound();
    if (stopDisconnects) report(id, TunnelSummary::State::disconnected);
    co_return;
}

QCoro::Task<void> FakeBackend::applyOnDemand(UUID id, bool wait) {
    calls.push_back(std::string("applyOnDemand ") + label(id) + (wait ? " wait" : ""));
    if (applyOnDemandError) std::rethrow_exception(applyOnDemandError);
    co_return;
}

QCoro::Task<ProviderResponse> FakeBackend::send(ProviderRequest request, UUID to) {
    calls.push_back("send " + std::string(request.caseName()) + " " + label(to));
    if (meanwhile) {
        auto happening = meanwhile();
        co_await happening;
    }
    // Without a prepared answer the tunnel counts as not running. The check follows the wait, so
    // an answer set meanwhile is used.
    if (!answer) throw backend::BackendError::notRunning();
    co_return answer(request, to);
}

QCoro::Task<std::optional<std::string>> FakeBackend::startFailure(UUID id) {
    calls.push_back("startFailure " + label(id));
    auto it = startFailures.find(id);
    if (it == startFailures.end()) co_return std::nullopt;
    co_return it->second;
}

QCoro::Task<void> FakeBackend::disableUnmanagedTunnels() {
    calls.push_back("disableUnmanaged");
    co_return;
}

// The call is recorded before the wait, so a test can see it while readiness is still pending.
QCoro::Task<void> FakeBackend::ensureExtensionReady(bool wait) {
    calls.push_back(wait ? "ready wait" : "ready");
    readinessWaits.push_back(wait);
    if (readiness) {
        auto waiting = readiness(wait);
        co_await waiting;
    }
}

}  // namespace tulvo::appcore::testing

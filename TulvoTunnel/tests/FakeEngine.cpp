/*
 * Stands in for the engine, the network and the clock, so that sessions can be tested without any
 * of them being real. A FakeEngineScope publishes its engine and then installs a table of
 * functions, which find that engine through instance(), record each call and answer as the test
 * has set. VirtualWorld puts sessions, timers and by default the engine queue on one io context,
 * which is driven from the test's own thread. The scope must outlive the calls made through the
 * table, and the world must outlive its sessions. The remaining functions build the JSON and wire
 * messages that tests feed in.
 */
#include "FakeEngine.hpp"

#include <cstdlib>
#include <cstring>
#include <thread>

namespace tulvo::testing {

// Defined once, so a test can put the same key into a configuration and into an engine's error
// text and then look for its redaction.
const char* const privateKeyA = "AQBPDPPGJosQGbeWIF8RUIWUAkTEOslSROadLV6rVfP=";
const char* const publicKeyB = "QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI=";
const char* const publicKeyC = "Q0NDQ0NDQ0NDQ0NDQ0NDQ0NDQ0NDQ0NDQ0NDQ0NDQ0M=";

namespace {

// Just has to be non-null, because a null handle means a failed start. The fake functions ignore
// the handle they are given, so it is never dereferenced.
tulvo_handle fakeHandle() {
    return reinterpret_cast<tulvo_handle>(static_cast<std::uintptr_t>(0x1000));
}

// The caller owns the result. strdup allocates with malloc, which matches the std::free in
// stringFree; memory from new would not.
char* copy(const std::string& s) {
    return strdup(s.c_str());
}

// Takes its arguments by value because a coroutine may run after its caller has returned; the
// resolver is a pointer and has to live until then. Names without a scripted answer are left out
// of the result but still recorded in the call.
asio::awaitable<Resolutions> scriptedResolve(ScriptedResolver* resolver, std::vector<Endpoint> endpoints,
                                             double timeout, Resolutions earlier,
                                             std::optional<std::string> interface) {
    ScriptedResolver::Call call{{}, timeout, earlier, interface};
    Resolutions out;
    for (const auto& e : endpoints) {
        call.names.push_back(e.description());
        if (auto it = resolver->answers.find(e.description()); it != resolver->answers.end()) out.insert(*it);
    }
    resolver->calls.push_back(std::move(call));
    co_return out;
}

}  // namespace

// A static inside the function is created on first use, so this also works when called during
// static initialisation, as it is just below.
std::shared_ptr<platform::LogSink> quietSink() {
    static const auto sink = std::make_shared<QuietSink>();
    return sink;
}

namespace {
// Installs the quiet sink before the first test.
const bool quietInstalled = [] {
    platform::setLogSink(quietSink());
    return true;
}();
}  // namespace

// Returns a reference to the pointer, so a scope can set and clear it. It is null while no scope
// is alive.
FakeEngine*& FakeEngine::instance() {
    static FakeEngine* current = nullptr;
    return current;
}

// The lambdas capture nothing and reach their state through instance(). Those that use the state
// lock the engine's mutex, apart from version, because the engine's queue may run on another
// thread than the test.
EngineInterface FakeEngine::interface() {
    EngineInterface api;
    api.start = [](const char* json, std::int32_t, char** errorOut) -> tulvo_handle {
        auto& f = *instance();
        std::lock_guard g(f.mutex);
        // Recorded before the failure checks, so startConfigs also holds the attempts that fail,
        // while starts counts only those that succeed.
        f.startConfigs.push_back(json);
        if (f.startFailsWithoutText) return nullptr;
        if (!f.startError.empty()) {
            if (errorOut) *errorOut = copy(f.startError);
            return nullptr;
        }
        ++f.starts;
        return fakeHandle();
    };
    api.stop = [](tulvo_handle) {
        auto& f = *instance();
        std::lock_guard g(f.mutex);
        ++f.stops;
    };
    api.reconfigure = [](tulvo_handle, const char* json, char** errorOut) -> std::int32_t {
        auto& f = *instance();
        // A unique_lock, because the wait below has to give up the mutex. Otherwise a blocked
        // reconfigure would keep the test from clearing the block and the other functions from
        // running.
        std::unique_lock g(f.mutex);
        f.reconfigureConfigs.push_back(json);
        // Set and announced before blocking, so that a test can wait until the call is really
        // inside the engine. With blockReconfigure off, the wait that follows passes at once.
        f.reconfigureEntered = true;
        f.cv.notify_all();
        f.cv.wait(g, [&] { return !f.blockReconfigure; });
        // The text and the code are set independently, since the engine may give a text along with
        // a code that is not a failure.
        if (f.reconfigureText && errorOut) *errorOut = copy(*f.reconfigureText);
        return f.reconfigureResult;
    };
    api.rebind = [](tulvo_handle) -> std::int32_t {
        auto& f = *instance();
        std::lock_guard g(f.mutex);
        ++f.rebinds;
        return f.rebindResult;
    };
    api.suspend = [](tulvo_handle) -> std::int32_t {
        auto& f = *instance();
        std::lock_guard g(f.mutex);
        ++f.suspends;
        return f.suspendResult;
    };
    api.resume = [](tulvo_handle) -> std::int32_t {
        auto& f = *instance();
        std::lock_guard g(f.mutex);
        ++f.resumes;
        return f.resumeResult;
    };
    api.statsJSON = [](tulvo_handle) -> char* {
        auto& f = *instance();
        std::lock_guard g(f.mutex);
        ++f.statsReads;
        // A read without a document gives null but has already been counted, so tests can tell an
        // unanswered read from one that never happened.
        return f.stats ? copy(*f.stats) : nullptr;
    };
    api.setLogger = [](tulvo_log_callback, void*, std::int32_t) {};
    api.stringFree = [](char* s) { std::free(s); };
    // Checks for a missing instance, so outside a scope it gives null.
    api.version = []() -> const char* { return instance() ? instance()->version : nullptr; };
    return api;
}

// The instance is set first, so a call through the new table always finds an engine behind it. The
// destructor goes the other way round and puts the real table back before clearing the pointer.
FakeEngineScope::FakeEngineScope() {
    FakeEngine::instance() = &engine;
    EngineInterface::install(FakeEngine::interface());
}

FakeEngineScope::~FakeEngineScope() {
    EngineInterface::install(EngineInterface::real());
    FakeEngine::instance() = nullptr;
}

// Once poll() runs out of work the io context counts as stopped, and later polls would return at
// once, so restart() comes before each one. Both lambdas hold this, so the world must stay where
// it was built.
VirtualWorld::VirtualWorld() : clock(std::make_shared<async::ManualClock>()) {
    clock->setSettle([this] {
        io.restart();
        io.poll();
    });
    Engine::setQueueFactory([this] { return Engine::Queue{io.get_executor(), nullptr}; });
}

// Stops the sessions while the clock and the io context still exist. An exception from one is
// swallowed, since a destructor must not throw and the remaining sessions still need their stop.
VirtualWorld::~VirtualWorld() {
    for (auto& s : sessions) {
        try {
            run(s->stop("test over"));
        } catch (...) {
        }
    }
    sessions.clear();
    // The factory holds a pointer to this world, so it must be gone before the world is.
    Engine::setQueueFactory(nullptr);
    // Let every task see its end.
    io.restart();
    io.poll();
}

// done is a reference because the completion handler changes it while the loop runs. The first
// 1000 rounds do not sleep and are enough for work on the io context; after that it waits up to 10
// seconds of real time for other threads. It moves no virtual time, so work that sleeps on the
// clock ends in the exception.
void VirtualWorld::settleUntil(const bool& done) {
    for (int i = 0; i < 1000 && !done; ++i) clock->settle();
    // Work on another thread (a real engine queue) comes back in its own time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        clock->settle();
    }
    if (!done) throw std::runtime_error("the work waits on virtual time that nobody moves");
}

// Runs a coroutine to its end from ordinary test code. The handler only keeps the exception, which
// is thrown again here, so the test catches it at its own call and not out of the polling loop.
void VirtualWorld::run(asio::awaitable<void> work) {
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(io, std::move(work), [&](std::exception_ptr e) {
        error = e;
        done = true;
    });
    settleUntil(done);
    if (error) std::rethrow_exception(error);
}

SessionEnvironment VirtualWorld::environment() {
    SessionEnvironment env = SessionEnvironment::onClock(clock);
    // Each call makes a new stream and remembers it, so paths is the one handed out last and is
    // null until the first call.
    env.paths = [this] {
        paths = std::make_shared<PathStream>();
        return paths;
    };
    ScriptedResolver* scripted = &resolver;
    env.resolve = [scripted](std::vector<Endpoint> endpoints, double timeout, Resolutions earlier,
                             std::optional<std::string> interface) {
        // Calls a separate coroutine instead of being one. The captured pointer is passed as an
        // argument and so does not depend on how long this lambda lives.
        return scriptedResolve(scripted, std::move(endpoints), timeout, std::move(earlier),
                               std::move(interface));
    };
    return env;
}

std::shared_ptr<TunnelSession> VirtualWorld::makeSession() {
    auto s = TunnelSession::create(io.get_executor(), events, environment());
    // Keeps a reference, so the world's destructor can stop the session even if the test has
    // dropped its own.
    sessions.push_back(s);
    s->interfaceIndex = [this](const std::string& name) -> std::uint32_t {
        auto it = interfaceIndexes.find(name);
        // A name that the test has not registered gives 0, the value that the system's own lookup
        // uses for no such interface.
        return it == interfaceIndexes.end() ? 0 : it->second;
    };
    return s;
}

// Puts the kind before the message, as in "kind: message", so one comparison checks both and their
// order.
std::vector<std::string> eventTexts(const EventLog& log) {
    std::vector<std::string> out;
    for (const auto& e : log.events()) out.push_back(std::string(rawValue(e.kind)) + ": " + e.message);
    return out;
}

// Leaves the kind out of the text, because the caller has already chosen it.
std::vector<std::string> eventTexts(const EventLog& log, TunnelEvent::Kind kind) {
    std::vector<std::string> out;
    for (const auto& e : log.events()) {
        if (e.kind == kind) out.push_back(e.message);
    }
    return out;
}

// Absent values are left out of the object and not written as null, so a peer without a handshake
// age has no such member. Texts are inserted without escaping and must hold no quotes or
// backslashes.
std::string peerJSON(const char* publicKey, bool hasSession, bool pending, std::optional<std::uint64_t> age,
                     std::optional<std::string> endpoint) {
    std::string s = std::string("{\"public_key\":\"") + publicKey +
                    "\",\"has_session\":" + (hasSession ? "true" : "false") +
                    ",\"handshake_pending\":" + (pending ? "true" : "false") +
                    ",\"rx_bytes\":10,\"tx_bytes\":20";
    if (age) s += ",\"last_handshake_age_secs\":" + std::to_string(*age);
    if (endpoint) s += ",\"endpoint\":\"" + *endpoint + "\"";
    return s + "}";
}

std::string statsJSON(const std::vector<std::string>& peers, bool transportUp, bool tunClosed) {
    std::string s = std::string("{\"listen_port\":51820,\"transport_up\":") +
                    (transportUp ? "true" : "false") + ",\"tun_closed\":" + (tunClosed ? "true" : "false") +
                    ",\"peers\":[";
    // A comma goes before each peer but the first, so no peers give an empty array and two give
    // "a,b".
    for (std::size_t i = 0; i < peers.size(); ++i) s += (i ? "," : "") + peers[i];
    return s + "]}";
}

}  // namespace tulvo::testing

namespace tulvo::testing {

// Any kind other than "status" and "events" gives a reconnect request, so a misspelt kind does not
// fail here.
std::string encodeRequestForTest(const std::string& kind) {
    if (kind == "status") return WireCodec::encode(ProviderRequest::status());
    if (kind == "events") return WireCodec::encode(ProviderRequest::events());
    return WireCodec::encode(ProviderRequest::reconnect());
}

std::string encodeStoreRequestForTest(const std::string& tunnelID, std::optional<std::string> wgQuick) {
    return WireCodec::encode(ProviderRequest::store(tunnelID, std::move(wgQuick)));
}

std::string encodeResponseForTest(const ProviderResponse& response) {
    return WireCodec::encode(response);
}

// The parameter has the same name as the namespace. Before :: only namespaces, types and templates
// are looked up, so json::decode still means the function in the namespace.
EngineConfig decodeEngineConfigForTest(const std::string& json) {
    return json::decode<EngineConfig>(json);
}

}  // namespace tulvo::testing

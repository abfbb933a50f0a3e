/*
 * Runs the life of a tunnel for the system: start, stop, sleep, wake and messages from the app. A
 * start resolves the configuration at once, then a coroutine stops the previous session, obtains
 * and applies the network plan, picks the tunnel descriptor and starts the engine. current_,
 * guarded by currentLock_, names the session that later calls act on; they take the pointer under
 * the lock and await outside it. Sleep and wake pass through a serial job queue to keep their
 * order, while stops and messages are spawned directly on the executor.
 */
#include "TulvoTunnel/PacketTunnelProvider.hpp"

#include <unistd.h>

#include <set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "TulvoTunnel/Engine.hpp"

namespace tulvo {

// ---- LifecycleQueue ----

LifecycleQueue::LifecycleQueue(asio::any_io_executor executor) : state_(std::make_shared<State>()) {
    // The coroutine gets the shared state and not this, so it can finish after the queue object is
    // gone.
    asio::co_spawn(executor, drain(state_), asio::detached);
}

// Does not wait for the jobs. It only sets the flag and wakes the loop, which runs what is still
// queued and then returns.
LifecycleQueue::~LifecycleQueue() {
    {
        std::lock_guard guard(state_->mutex);
        state_->finished = true;
    }
    state_->wakeup.notify();
}

void LifecycleQueue::enqueue(Job job) {
    {
        std::lock_guard guard(state_->mutex);
        // The job is stored before the wake-up, so the loop finds it when it looks at the list
        // again.
        state_->jobs.push_back(std::move(job));
    }
    state_->wakeup.notify();
}

asio::awaitable<void> LifecycleQueue::drain(std::shared_ptr<State> state) {
    for (;;) {
        Job job;
        {
            std::lock_guard guard(state->mutex);
            // Jobs are looked at before the finished flag, which is why those queued before
            // destruction still run.
            if (!state->jobs.empty()) {
                job = std::move(state->jobs.front());
                state->jobs.pop_front();
            } else if (state->finished) {
                co_return;
            }
        }
        if (job) {
            try {
                // The next job is not taken until this one has ended. The job also has to stay in
                // the local variable until then, because a lambda coroutine reads its captures
                // from the lambda object.
                co_await job();
            } catch (...) {
            }
            continue;
        }
        try {
            // The mutex is not held here, otherwise enqueue could not add the job that ends the
            // wait.
            co_await state->wakeup.wait();
        } catch (...) {
            // A wait that fails, for example because it was cancelled, ends the loop for good.
            co_return;
        }
    }
}

// ---- Helpers ----

std::string stopReasonText(std::int64_t reason) {
    // The position in the list is the reason code, so entries must not be reordered or removed: 0
    // is "no reason given" and 17 is "internal error".
    static const char* words[] = {"no reason given",
                                  "stopped by user",
                                  "provider failed",
                                  "no network available",
                                  "unrecoverable network change",
                                  "provider disabled",
                                  "authentication cancelled",
                                  "configuration failed",
                                  "idle timeout",
                                  "configuration disabled",
                                  "configuration removed",
                                  "superseded by another configuration",
                                  "user logged out",
                                  "user switched",
                                  "connection failed",
                                  "system sleep",
                                  "app update",
                                  "internal error"};
    // Codes outside the list stay readable: 18 gives "reason 18" and -1 gives "reason -1".
    if (reason >= 0 && reason < static_cast<std::int64_t>(std::size(words))) return words[reason];
    return "reason " + std::to_string(reason);
}

ConfigSource::Dictionary toDictionary(const netext::Dictionary& dictionary) {
    ConfigSource::Dictionary out = ConfigSource::Dictionary::object();
    for (const auto& [key, value] : dictionary) {
        // The visitor assigns the alternative the variant holds, so each type it can hold must be
        // assignable to the target dictionary.
        std::visit([&out, &key](const auto& v) { out[key] = v; }, value);
    }
    return out;
}

// ---- Provider ----

PacketTunnelProvider::PacketTunnelProvider(asio::any_io_executor executor,
                                           std::shared_ptr<ProviderSystem> system)
    : executor_(executor),
      system_(std::move(system)),
      lifecycle_(executor),
      logs_(std::make_shared<EventLogs>()) {}

// Returns a strong reference, so a session stays alive for a caller that is awaiting it even if a
// stop clears current_ meanwhile.
std::shared_ptr<TunnelSession> PacketTunnelProvider::currentSession() {
    std::lock_guard guard(currentLock_);
    return current_;
}

ConfigStore PacketTunnelProvider::openStore() const {
    return applicationSupport ? ConfigStore::open(*applicationSupport) : ConfigStore::open();
}

// The checks here run before current_ is touched, so a start that is refused leaves a running
// session as it was. Success is reported only by startTask, once the engine is up.
void PacketTunnelProvider::startTunnel(std::optional<ConfigSource::Dictionary> options,
                                       std::function<void(std::optional<ProviderError>)> completion) {
    installEngineLogger();
    providerlog::provider().info("startTunnel (%{public}s)", engineVersion());
    // Shared because the completion is used by this method on an early end and by the coroutine
    // otherwise.
    auto once = std::make_shared<Once<std::optional<ProviderError>>>(std::move(completion));

    const std::optional<netext::TunnelProviderProtocol> protocol = system_->protocolConfiguration();

    // A store that cannot be opened does not end the start. It stays empty and is passed to
    // resolve that way.
    std::optional<ConfigStore> store;
    try {
        store = openStore();
        providerlog::provider().info("configuration store: %{public}s", store->directory().string());
    } catch (const std::exception& e) {
        logRedactedError(std::string("configuration store unavailable: ") + e.what(),
                         providerlog::provider());
    }

    std::optional<ConfigSource::Dictionary> providerConfiguration;
    std::optional<std::string> serverAddress;
    if (protocol) {
        providerConfiguration = toDictionary(protocol->providerConfiguration);
        serverAddress = protocol->serverAddress;
    }

    // Everything this start records belongs to the tunnel of this configuration.
    const std::shared_ptr<EventLog> events =
        logs_->forTunnel(system_->configurationIdentifier().value_or(""));
    // The outcome is an error, a store-only request or a loaded configuration. The first two end
    // the start in the branches below.
    ConfigSource::Outcome outcome =
        ConfigSource::resolve(providerConfiguration, options, serverAddress, store, *events);
    if (auto* error = std::get_if<TunnelError>(&outcome)) {
        events->record(TunnelEvent::Kind::error, error->message());
        once->finish(error->nsError());
        return;
    }
    // Nothing went wrong in this case, yet an error is reported, since finishing without one would
    // tell the system that a tunnel is up.
    if (std::holds_alternative<ConfigSource::StoredOnly>(outcome)) {
        providerlog::provider().info(
            "store-only start: configuration store updated, ending the start without a tunnel");
        once->finish(TunnelError::storedOnly().nsError());
        return;
    }
    // std::get would throw for another alternative, so this has to stay below the two branches
    // that return.
    ConfigSource::Loaded loaded = std::get<ConfigSource::Loaded>(std::move(outcome));
    if (auto refused = refusal(loaded)) {
        events->record(TunnelEvent::Kind::error, refused->message());
        once->finish(refused->nsError());
        return;
    }

    const std::optional<std::string> reportedName = system_->virtualInterfaceName();
    auto session = TunnelSession::create(executor_, events, makeEnvironment());
    std::shared_ptr<TunnelSession> old;
    {
        std::lock_guard guard(currentLock_);
        // The new session becomes current before it is up, so a stop that arrives during the start
        // finds it. The old one is handed to the coroutine, which stops it first.
        old = std::move(current_);
        current_ = session;
    }
    // The hooks hold the provider weakly, so a session does not keep it alive. applySettings
    // reports a cancellation once the provider is gone.
    auto hooks = std::make_shared<ProviderHooks>(std::weak_ptr<TunnelProviderControl>(shared_from_this()));
    asio::co_spawn(executor_,
                   startTask(std::move(old), std::move(session), std::move(loaded), std::move(hooks),
                             reportedName, once),
                   asio::detached);
}

std::optional<TunnelError> PacketTunnelProvider::refusal(const ConfigSource::Loaded& loaded) const {
    // The provider binds the configuration's listen port as root: a configuration whose owner may
    // not bind a port below the system's unprivileged start may not have the provider do it either.
    const std::uint16_t lowest = system_->lowestListenPort();
    // Zero switches the check off.
    if (lowest == 0) return std::nullopt;
    std::optional<std::uint16_t> port;
    try {
        port = TunnelConfig::fromWgQuick(loaded.wgQuick, loaded.name).interface.listenPort;
    } catch (const std::exception&) {
        return std::nullopt;  // the session's checks report what is wrong with the text
    }
    // The limit itself is allowed: with a lowest port of 1024, 1023 is refused and 1024 passes. A
    // configuration without a port passes too.
    if (!port || *port >= lowest) return std::nullopt;
    const std::string lowestText = std::to_string(lowest);
    return TunnelError::invalidConfiguration(
        "ListenPort " + std::to_string(*port) + " is below " + lowestText +
        ", the lowest port that users other than root may use on this system "
        "(net.ipv4.ip_unprivileged_port_start). Choose a port from " +
        lowestText + " to 65535, or leave ListenPort out.");
}

asio::awaitable<void> PacketTunnelProvider::startTask(
    std::shared_ptr<TunnelSession> old, std::shared_ptr<TunnelSession> session, ConfigSource::Loaded loaded,
    std::shared_ptr<ProviderHooks> hooks, std::optional<std::string> reportedName,
    std::shared_ptr<Once<std::optional<ProviderError>>> once) {
    // The old session is stopped completely before the new one prepares its plan, applies settings
    // or starts an engine.
    if (old) co_await old->stop("superseded");
    // bringUp returns the exception instead of throwing it, because co_await is not allowed inside
    // a catch block and the clean-up below has to await.
    std::exception_ptr error =
        co_await bringUp(session, std::move(loaded), std::move(hooks), std::move(reportedName));
    if (!error) {
        // The system hears of the success first; reportStarted may take its time without delaying
        // it.
        once->finish(std::nullopt);
        co_await session->reportStarted();
        co_return;
    }
    const ProviderError nsError = TunnelError::nsError(error);
    session->events->record(TunnelEvent::Kind::error,
                            "Tunnel failed to start: " + nsError.localizedDescription);
    // Whatever was already set up is taken down before the system is told about the failure.
    co_await session->stop("start failed");
    {
        std::lock_guard guard(currentLock_);
        // During the awaits a newer start may have put its own session here, or a stop may have
        // cleared it. Without the comparison this failed start would drop the newer session.
        if (current_ == session) current_.reset();
    }
    once->finish(nsError);
}

// Goes through the steps in a fixed order: plan, settings, descriptor, engine. A failure in any of
// them comes back as the return value, and an empty pointer means success.
asio::awaitable<std::exception_ptr> PacketTunnelProvider::bringUp(std::shared_ptr<TunnelSession> session,
                                                                  ConfigSource::Loaded loaded,
                                                                  std::shared_ptr<ProviderHooks> hooks,
                                                                  std::optional<std::string> reportedName) {
    try {
        NetworkPlan plan = co_await session->prepare(loaded.wgQuick, loaded.name, hooks);
        // Throws if the system rejects the plan, so no descriptor is looked for and no engine is
        // started in that case.
        co_await hooks->applySettings(std::move(plan));

        const UtunDiscovery scan = scanDescriptors();
        // Builds a list for the log, such as "utun3(fd 7), utun4(fd 9)".
        std::string found;
        for (const auto& i : scan.interfaces) {
            if (!found.empty()) found += ", ";
            found += i.name + "(fd " + std::to_string(i.fileDescriptor) + ")";
        }
        providerlog::provider().info(
            "utun: system reports %{public}s; open utun descriptors: [%{public}s]; %{public}ld descriptors "
            "open in total",
            reportedName.value_or("none"), found, scan.openDescriptors);

        // The chosen descriptor is a copy that belongs to this method, so every path from here on
        // has to close it.
        const UtunDiscovery::Interface chosen = selectInterface(scan, reportedName, *session->events);
        providerlog::provider().info("utun: using %{public}s (our copy: fd %{public}d)", chosen.name,
                                     chosen.fileDescriptor);
        // The error is kept aside so that the descriptor is closed after a failed start as well as
        // after a good one.
        std::exception_ptr engineError;
        try {
            co_await session->startEngine(chosen.fileDescriptor, chosen.name);
        } catch (...) {
            engineError = std::current_exception();
        }
        ::close(chosen.fileDescriptor);
        co_return engineError;
    } catch (...) {
        co_return std::current_exception();
    }
}

void PacketTunnelProvider::stopTunnel(std::int64_t reason, std::function<void()> completion) {
    asio::co_spawn(executor_, stopTask(reason, std::move(completion)), asio::detached);
}

asio::awaitable<void> PacketTunnelProvider::stopTask(std::int64_t reason, std::function<void()> completion) {
    providerlog::provider().info("stopTunnel reason %{public}ld", static_cast<long>(reason));
    std::shared_ptr<TunnelSession> session;
    {
        std::lock_guard guard(currentLock_);
        // Taking the session out under the lock means that a second stop finds none. It still
        // calls its completion.
        session = std::move(current_);
        current_.reset();
    }
    if (session) co_await session->stop(stopReasonText(reason));
    providerlog::provider().info("stopTunnel done; %{public}ld descriptors open",
                                 scanDescriptors().openDescriptors);
    // The stored copy is deleted only when the configuration itself was removed, and after the
    // session has stopped. Other reasons leave it in place.
    if (reason == static_cast<std::int64_t>(netext::StopReason::configurationRemoved)) removeStoredCopy();
    if (completion) completion();
}

// Needs a tunnel identifier from the system's configuration. If the protocol, the key, a string
// value or a valid UUID is missing, or the store does not open, it returns without a log line. A
// failed deletion is logged and not reported to the caller.
void PacketTunnelProvider::removeStoredCopy() {
    const auto protocol = system_->protocolConfiguration();
    if (!protocol) return;
    auto value = protocol->providerConfiguration.find(TulvoIdentifiers::providerConfigTunnelIDKey);
    if (value == protocol->providerConfiguration.end()) return;
    const auto* text = std::get_if<std::string>(&value->second);
    if (!text) return;
    const auto id = UUID::fromUUIDString(*text);
    if (!id) return;
    std::optional<ConfigStore> store;
    try {
        store = openStore();
    } catch (...) {
        return;
    }
    std::string failure;
    try {
        // The lock is held for the whole deletion, as in the other methods here that delete
        // copies, and is released before the result is logged.
        std::lock_guard guard(ConfigStore::lock());
        store->deleteCopy(*id);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) {
        logRedactedError("stored configuration not removed: " + failure, providerlog::provider());
    } else {
        providerlog::provider().info("stored configuration removed with its VPN configuration");
    }
}

// The system gets its completion after the session has gone to sleep, or at once when there is no
// session.
void PacketTunnelProvider::sleep(std::function<void()> completion) {
    auto once = std::make_shared<Once<>>(std::move(completion));
    auto session = currentSession();
    if (!session) {
        once->finish();
        return;
    }
    // The job keeps the session that was current when the call came in, so it does not act on one
    // that was started later.
    lifecycle_.enqueue([session, once]() -> asio::awaitable<void> {
        co_await session->sleep();
        once->finish();
    });
}

void PacketTunnelProvider::wake() {
    auto session = currentSession();
    if (!session) return;
    // Uses the same queue as sleep, so a wake that follows closely cannot overtake the sleep
    // before it.
    lifecycle_.enqueue([session]() -> asio::awaitable<void> { co_await session->wake(); });
}

// ---- Messages ----

void PacketTunnelProvider::handleAppMessage(
    std::vector<std::uint8_t> message, std::optional<std::vector<std::string>> visible,
    std::function<void(std::optional<std::vector<std::uint8_t>>)> completion) {
    // Keeps the provider alive until the reply has been delivered.
    auto self = shared_from_this();
    asio::co_spawn(
        executor_,
        [self, message = std::move(message), visible = std::move(visible),
         completion = std::move(completion)]() mutable -> asio::awaitable<void> {
            auto reply = co_await self->answer(std::move(message), std::move(visible));
            // The reply is empty only if the response could not be encoded; a request that cannot
            // be read gets a failure reply.
            if (completion) completion(std::move(reply));
        },
        asio::detached);
}

// The two identifiers are handled independently and either may be missing. A tunnelID that is not
// a UUID is treated like a missing one: nothing is deleted and no failure is reported.
void PacketTunnelProvider::forgetConfiguration(const std::optional<std::string>& identifier,
                                               const std::optional<std::string>& tunnelID,
                                               std::function<void(std::optional<std::string>)> completion) {
    if (identifier) logs_->forget(*identifier);
    std::optional<std::string> failure;
    if (auto id = tunnelID ? UUID::fromUUIDString(*tunnelID) : std::nullopt) {
        try {
            // Opening the store is inside the try as well, so a store that is unavailable is
            // reported to the caller as a failure text.
            const ConfigStore store = openStore();
            std::lock_guard guard(ConfigStore::lock());
            store.deleteCopy(*id);
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    if (failure) {
        logRedactedError("stored configuration of a removed configuration not removed: " + *failure,
                         providerlog::provider());
    } else {
        providerlog::provider().info("what was kept for a removed configuration is gone");
    }
    // The text is moved away here, so the logging above has to come first.
    if (completion) completion(std::move(failure));
}

void PacketTunnelProvider::sweepStoredCopies(
    const std::vector<std::string>& keep,
    std::function<void(std::optional<std::string>, std::map<std::string, std::uint64_t>)> completion) {
    // Texts that are not UUIDs are skipped, and duplicates fall together in the set.
    std::set<UUID> kept;
    for (const auto& text : keep)
        if (auto id = UUID::fromUUIDString(text)) kept.insert(*id);
    std::map<std::string, std::uint64_t> sizes;
    std::optional<std::string> failure;
    try {
        const ConfigStore store = openStore();
        std::lock_guard guard(ConfigStore::lock());
        // The keys are written from the parsed UUIDs, so they follow the form of uuidString and
        // not the spelling used in keep. If the sweep throws, the map stays empty.
        for (const auto& [id, bytes] : store.sweep(kept)) sizes[id.uuidString()] = bytes;
    } catch (const std::exception& e) {
        failure = e.what();
        logRedactedError("stored configurations not swept: " + *failure, providerlog::provider());
    }
    if (completion) completion(std::move(failure), std::move(sizes));
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> PacketTunnelProvider::answer(
    std::vector<std::uint8_t> message, std::optional<std::vector<std::string>> visible) {
    // The session is read once, so one request is answered from one session even if another
    // becomes current during an await.
    const std::shared_ptr<TunnelSession> session = currentSession();
    ProviderResponse reply = ProviderResponse::ok();
    std::optional<ProviderRequest> request;
    try {
        request = decodeProviderRequest(message);
    } catch (const std::exception& e) {
        reply = ProviderResponse::failure(std::string("Unreadable request: ") + e.what());
    }
    if (request) {
        switch (requestKind(*request)) {
            case RequestKind::status:
                // The failure is set first and replaced only when a status arrives. A missing
                // session and a session without an answer therefore look the same to the app.
                reply = ProviderResponse::failure("The tunnel is not running.");
                if (session) {
                    std::optional<TunnelRuntimeStatus> status = co_await session->statusAnswer();
                    if (status) reply = ProviderResponse::status(*status);
                }
                break;
            case RequestKind::events:
                // Needs no session, so events can still be read after the tunnel has stopped.
                // visible limits which tunnels are included, and without it all are.
                reply = ProviderResponse::events(logs_->events(visible));
                break;
            case RequestKind::reconnect:
                if (!session) {
                    reply = ProviderResponse::failure("The tunnel is not running.");
                } else {
                    reply = co_await session->reconnect();
                }
                break;
            case RequestKind::store: {
                const StoreRequest store = storeRequest(*request);
                std::optional<ConfigStore> opened;
                try {
                    opened = openStore();
                } catch (...) {
                }
                // The identifier declared in the next condition stays in scope for the final
                // branch, which uses it after it has been checked there.
                if (!opened) {
                    reply = ProviderResponse::failure("The configuration store is unavailable.");
                } else if (auto id = UUID::fromUUIDString(store.tunnelID); !id) {
                    reply = ProviderResponse::failure("The tunnel identifier is not valid.");
                } else {
                    try {
                        ConfigSource::storeOrDelete(store.wgQuick, *id, *opened);
                        reply = ProviderResponse::ok();
                    } catch (const std::exception& e) {
                        reply = ProviderResponse::failure(
                            std::string("Could not store the tunnel configuration: ") + e.what());
                    }
                }
                break;
            }
        }
    }
    try {
        // An encoding failure cannot be sent as a reply, so it is logged and the app gets nothing
        // back.
        co_return encodeProviderResponse(reply);
    } catch (const std::exception& e) {
        logRedactedError(std::string("could not encode response: ") + e.what(), providerlog::provider());
        co_return std::nullopt;
    }
}

// ---- What the session asks of the provider ----

asio::awaitable<std::optional<std::string>> PacketTunnelProvider::setTunnelNetworkSettings(
    TunnelNetworkSettings settings) {
    auto system = system_;
    // The lambda is mutable because the settings are moved out of it, so it can be started only
    // once.
    auto initiation = [system, settings = std::move(settings)](auto handler) mutable {
        auto ex = asio::get_associated_executor(handler);
        // The handler can only be moved, so it is shared to let the callback be copied.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        // Keeps the executor's context running while the coroutine waits for the system's answer.
        auto guard = std::make_shared<asio::executor_work_guard<decltype(ex)>>(asio::make_work_guard(ex));
        system->setTunnelNetworkSettings(
            std::move(settings), [shared, guard, ex](std::optional<netext::Error> error) {
                // The system may answer on a thread of its own. The dispatch brings the result
                // back to the coroutine's executor, and the work guard is released after the
                // handler has been called.
                asio::dispatch(ex, [shared, guard, error = std::move(error)]() mutable {
                    (*shared)(std::move(error));
                    guard->reset();
                });
            });
    };
    auto result =
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<netext::Error>)>(
            std::move(initiation), asio::use_awaitable);
    // Only the description of the error is passed on; applySettings puts it into its exception.
    if (result) co_return result->localizedDescription;
    co_return std::nullopt;
}

void PacketTunnelProvider::setReasserting(bool reasserting) {
    system_->setReasserting(reasserting);
}

void PacketTunnelProvider::cancelTunnelWithError(const ProviderError& error) {
    system_->cancelTunnelWithError(error);
}

}  // namespace tulvo

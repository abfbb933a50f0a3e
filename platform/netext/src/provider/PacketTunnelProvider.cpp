/*
 * Connects a tunnel provider to tulvo-netd through a socket that carries one JSON object per line.
 * runSystemExtension wraps the socket in an ExtensionHost, makes it known to the provider and runs
 * the io_context until the host stops it. Incoming lines become calls of the provider's virtual
 * methods, whose completion handlers return to the host's strand and send the answer. Calls in the
 * other direction, such as setTunnelNetworkSettings, fetch the host under lock_ and continue on
 * the same strand. A session number, set by each start, ties messages to one run of the tunnel.
 */
#include "platform/netext/PacketTunnelProvider.hpp"

#include "../common/Channel.hpp"

#include <sys/stat.h>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace tulvo::netext {

namespace detail {

namespace {

// Builds errors for failures noticed in this process, under the same domain and codes that
// setTunnelNetworkSettings uses.
Error localError(NetdErrorCode code, std::string message) {
    return Error{netdErrorDomain, static_cast<std::int64_t>(code), std::move(message)};
}

// This is 2^53 - 1, up to which a double holds every integer exactly. Ids and session numbers read
// from messages must not exceed it.
constexpr std::int64_t maxID = 9007199254740991;
constexpr std::size_t maxVisible = 65536;  // configuration identifiers in one message
constexpr std::size_t maxKept = 1 << 18;   // tunnel IDs in one sweep

// Calls the wrapped function at most once, whichever thread calls.
template <typename F>
class OnceOnly {
  public:
    // The state is shared because a std::function may copy its target. If each copy had its own
    // flag, each could call the handler once.
    explicit OnceOnly(F f) : state_(std::make_shared<State>(std::move(f))) {}
    template <typename... A>
    void operator()(A&&... args) const {
        // exchange sets the flag and returns its old value in one step, so of two threads calling
        // together just one sees false. A separate test and store could let both through.
        if (state_->called.exchange(true)) {
            std::fputs("tulvo provider: completion handler called more than once\n", stderr);
            return;
        }
        state_->f(std::forward<A>(args)...);
    }

  private:
    struct State {
        explicit State(F function) : f(std::move(function)) {}
        F f;
        std::atomic<bool> called{false};
    };
    std::shared_ptr<State> state_;
};

}  // namespace

// Session state, pending settings and the tunnel descriptor are used on the strand, so they need
// no lock. Public methods may be called from other threads because they dispatch to it first. The
// host must be owned by a shared_ptr, as its methods call shared_from_this; completion handlers
// keep only weak references, so one that is called late does nothing once the host is gone.
class ExtensionHost : public std::enable_shared_from_this<ExtensionHost> {
  public:
    ExtensionHost(asio::io_context& io, PacketTunnelProvider& provider, UniqueFd fd)
        : io_(io), strand_(asio::make_strand(io)), provider_(provider) {
        Channel::Limits limits;
        // One line may take 8 MiB and the queue 64 MiB. Descriptors must be accepted because the
        // TUN device arrives as one, beside a settingsResult.
        limits.maxLine = 8 << 20;
        limits.maxQueuedBytes = 64 << 20;
        limits.acceptDescriptors = true;
        channel_ = std::make_shared<Channel>(strand_, std::move(fd), limits);
    }

    // Separate from the constructor because shared_from_this works only once a shared_ptr owns the
    // object. The handlers hold weak references: the host owns the channel, and strong ones would
    // form a cycle that keeps both alive.
    void start() {
        asio::dispatch(strand_, [self = shared_from_this()] {
            std::weak_ptr<ExtensionHost> weak = self;
            Channel::Handlers h;
            h.onLine = [weak](std::string_view line) {
                if (auto s = weak.lock()) s->onLine(line);
            };
            h.onOversized = [] {
                std::fputs("tulvo provider: a message from tulvo-netd was too long\n", stderr);
            };
            h.onClosed = [weak] {
                if (auto s = weak.lock()) s->onClosed();
            };
            self->channel_->start(std::move(h));
        });
    }

    // The completion waits in pendingSettings_ under a fresh id until a settingsResult with that
    // id arrives or the channel closes. Absent settings are sent as null.
    void setSettings(std::optional<TunnelNetworkSettings> settings,
                     PacketTunnelProvider::SettingsCompletion done) {
        asio::dispatch(strand_, [self = shared_from_this(), settings = std::move(settings),
                                 done = std::move(done)]() mutable {
            if (!self->sessionActive_ || self->channel_->isClosed()) {
                // Posted rather than dispatched: if the caller is already on the strand, dispatch
                // could run the completion before this call has returned.
                asio::post(self->strand_, [done = std::move(done)] {
                    done(localError(NetdErrorCode::notConnected, "The tunnel is not active."));
                });
                return;
            }
            // The entry is stored before the message goes out, so that an answer always has
            // something to match.
            std::uint64_t id = self->nextID_++;
            self->pendingSettings_.emplace(id, std::move(done));
            self->channel_->send({{"type", "setSettings"},
                                  {"session", self->session_},
                                  {"id", id},
                                  {"settings", settings ? wire::toJson(*settings) : wire::Json(nullptr)}});
        });
    }

    // The session number is added here, on the strand, where it may be read. Without an active
    // session the message is dropped and the caller is not told.
    void sendIfActive(wire::Json message) {
        asio::dispatch(strand_, [self = shared_from_this(), message = std::move(message)]() mutable {
            if (!self->sessionActive_) return;
            message["session"] = self->session_;
            self->channel_->send(message);
        });
    }

  private:
    // Handlers read and check their fields before they call the provider, so a message with a bad
    // field is logged and dropped without reaching it. The channel stays open for the next line.
    void onLine(std::string_view line) {
        try {
            auto message = wire::parseObject(line);
            wire::Reader r(message, "");
            std::string type = r.string("type", 64);
            if (type == "start") return onStart(r);
            if (type == "stop") return onStop(r);
            if (type == "sleep") return onSleep(r);
            if (type == "wake") return provider_.wake();
            if (type == "message") return onMessage(r);
            if (type == "settingsResult") return onSettingsResult(r);
            if (type == "forget") return onForget(r);
            if (type == "sweep") return onSweep(r);
            std::fputs("tulvo provider: unknown message from tulvo-netd\n", stderr);
        } catch (const wire::ProtocolError& e) {
            std::fprintf(stderr, "tulvo provider: unreadable message from tulvo-netd: %s\n", e.what());
        }
    }

    // The order matters: fields are decoded first, then the provider's values are replaced, and
    // the session is made active before startTunnel. The provider may therefore request its
    // network settings from inside startTunnel; with the session still inactive, that request
    // would fail with notConnected.
    void onStart(const wire::Reader& r) {
        auto session = static_cast<std::uint64_t>(r.integer("session", 1, maxID));
        std::optional<Dictionary> options;
        // A missing field and an explicit null both mean a start without options.
        if (r.has("options") && !r.isNull("options"))
            options = wire::dictionaryFrom(r.json().at("options"), "options");
        auto protocol = wire::protocolFrom(r.object("protocol"));
        auto name = r.string("interfaceName", 16);
        auto identifier = r.optionalString("identifier", 64);
        // An absent port becomes 0, which sets no lower bound. The checked range makes the later
        // cast to 16 bits lossless.
        auto lowestPort = r.optionalInteger("lowestListenPort", 0, 65535).value_or(0);
        {
            // The getters may run on the provider's own threads, hence the lock. It is released
            // before startTunnel, which may call those getters.
            std::lock_guard lock(provider_.lock_);
            provider_.protocol_ = std::move(protocol);
            provider_.interfaceName_ = name;
            provider_.configurationIdentifier_ = std::move(identifier);
            provider_.lowestListenPort_ = static_cast<std::uint16_t>(lowestPort);
            provider_.reasserting_ = false;
        }
        // Closes a descriptor left from an earlier session, so it cannot be taken for the device
        // of the new one.
        tunFD_.reset();
        session_ = session;
        sessionActive_ = true;
        std::weak_ptr<ExtensionHost> weak = shared_from_this();
        auto strand = strand_;
        // The handler keeps its own copy of the session number, so a late completion reports the
        // start it belongs to, even if session_ has changed since.
        provider_.startTunnel(
            std::move(options), OnceOnly([weak, strand, session](std::optional<Error> error) {
                asio::dispatch(strand, [weak, session, error = std::move(error)] {
                    auto self = weak.lock();
                    if (!self) return;
                    self->channel_->send({{"type", "startCompleted"},
                                          {"session", session},
                                          {"error", error ? wire::toJson(*error) : wire::Json(nullptr)}});
                    // A failed start ends the session at once, without waiting for a stop; after
                    // success it stays active.
                    if (error) self->endSession(session);
                });
            }));
    }

    // The session remains active while the provider stops, so it can still send settings. It ends
    // only after stopCompleted has been handed to the channel.
    void onStop(const wire::Reader& r) {
        auto session = static_cast<std::uint64_t>(r.integer("session", 1, maxID));
        auto reason = static_cast<StopReason>(r.integer("reason", INT32_MIN, INT32_MAX));
        std::weak_ptr<ExtensionHost> weak = shared_from_this();
        auto strand = strand_;
        provider_.stopTunnel(reason, OnceOnly([weak, strand, session] {
                                 asio::dispatch(strand, [weak, session] {
                                     auto self = weak.lock();
                                     if (!self) return;
                                     self->channel_->send({{"type", "stopCompleted"}, {"session", session}});
                                     self->endSession(session);
                                 });
                             }));
    }

    // The id is returned unchanged so that the answer can be matched to its request. Sleep is not
    // bound to a session.
    void onSleep(const wire::Reader& r) {
        auto id = r.integer("id", 0, maxID);
        std::weak_ptr<ExtensionHost> weak = shared_from_this();
        auto strand = strand_;
        provider_.sleep(OnceOnly([weak, strand, id] {
            asio::dispatch(strand, [weak, id] {
                if (auto self = weak.lock()) self->channel_->send({{"type", "sleepCompleted"}, {"id", id}});
            });
        }));
    }

    // Carries an application's message to the provider and its reply back under the same id. No
    // reply is sent as null, which keeps it distinct from an empty one.
    void onMessage(const wire::Reader& r) {
        auto id = r.integer("id", 0, maxID);
        auto data = wire::decodeBytes(r.string("data", 3 * wire::maxLongText), "data");
        MessageAudience audience;
        audience.visibleConfigurations = r.optionalStringArray("visibleConfigurations", maxVisible, 64);
        std::weak_ptr<ExtensionHost> weak = shared_from_this();
        auto strand = strand_;
        provider_.handleAppMessageWithAudience(
            std::move(data), audience, OnceOnly([weak, strand, id](std::optional<Bytes> reply) {
                asio::dispatch(strand, [weak, id, reply = std::move(reply)] {
                    auto self = weak.lock();
                    if (!self) return;
                    self->channel_->send(
                        {{"type", "messageReply"},
                         {"id", id},
                         {"data", reply ? wire::Json(wire::encodeBytes(*reply)) : wire::Json(nullptr)}});
                });
            }));
    }

    // Involves no session, so it also works when no tunnel has been started in this process.
    // Either identifier may be absent.
    void onForget(const wire::Reader& r) {
        auto id = r.integer("id", 0, maxID);
        auto identifier = r.optionalString("identifier", 64);
        auto tunnelID = r.optionalString("tunnelID", 64);
        std::weak_ptr<ExtensionHost> weak = shared_from_this();
        auto strand = strand_;
        provider_.forgetConfiguration(
            std::move(identifier), std::move(tunnelID),
            OnceOnly([weak, strand, id](std::optional<Error> error) {
                asio::dispatch(strand, [weak, id, error = std::move(error)] {
                    if (auto self = weak.lock())
                        self->channel_->send({{"type", "forgotten"},
                                              {"id", id},
                                              {"error", error ? wire::toJson(*error) : wire::Json(nullptr)}});
                });
            }));
    }

    // Passes on the tunnel IDs to keep; the provider answers with an error or none, and with the
    // copies it still has.
    void onSweep(const wire::Reader& r) {
        auto id = r.integer("id", 0, maxID);
        auto keep = r.stringArray("keep", maxKept, 64);
        std::weak_ptr<ExtensionHost> weak = shared_from_this();
        auto strand = strand_;
        provider_.sweepStoredCopies(
            std::move(keep), OnceOnly([weak, strand, id](std::optional<Error> error,
                                                         std::map<std::string, std::uint64_t> kept) {
                asio::dispatch(strand, [weak, id, error = std::move(error), kept = std::move(kept)] {
                    auto self = weak.lock();
                    if (!self) return;
                    // Created as an object so that an empty map is sent as {}. Each member pairs a
                    // tunnel ID with its size in bytes, so a copy of 120 bytes under "a" gives
                    // {"a":120}.
                    wire::Json copies = wire::Json::object();
                    for (const auto& [tunnelID, bytes] : kept) copies[tunnelID] = bytes;
                    self->channel_->send({{"type", "swept"},
                                          {"id", id},
                                          {"error", error ? wire::toJson(*error) : wire::Json(nullptr)},
                                          {"copies", std::move(copies)}});
                });
            }));
    }

    void onSettingsResult(const wire::Reader& r) {
        auto id = static_cast<std::uint64_t>(r.integer("id", 0, maxID));
        bool descriptor = r.optionalBoolean("descriptor").value_or(false);
        // The descriptor is taken before the id is looked up, so it does not stay behind in the
        // channel when the id is unknown. It must also be held before `done` runs, since the
        // provider may look for the device from there.
        if (descriptor) {
            // Kept for the tunnel's lifetime: the provider finds it in its descriptor table.
            if (UniqueFd fd = channel_->takeDescriptor(); fd) tunFD_ = std::move(fd);
        }
        std::optional<Error> error;
        if (auto e = r.optionalObject("error")) error = wire::errorFrom(*e);
        // An id that is not pending is ignored. The entry is moved out and erased before the call,
        // because `done` may request new settings and thereby change the map.
        auto it = pendingSettings_.find(id);
        if (it == pendingSettings_.end()) return;
        auto done = std::move(it->second);
        pendingSettings_.erase(it);
        done(std::move(error));
    }

    // Acts only for the session that is still current. If session 4 has started before the stop of
    // session 3 completes, endSession(3) changes nothing and the descriptor of 4 stays open.
    void endSession(std::uint64_t session) {
        if (session != session_ || !sessionActive_) return;
        sessionActive_ = false;
        tunFD_.reset();
    }

    // No answer can arrive any more, so pending settings requests fail first. Without an active
    // session the process finishes at once; otherwise the provider gets five seconds to stop its
    // tunnel, and whichever comes first, its completion or the timer, leads to finish.
    void onClosed() {
        for (auto& [id, done] : pendingSettings_)
            done(localError(NetdErrorCode::connectionFailed, "The connection to tulvo-netd was lost."));
        pendingSettings_.clear();
        if (!sessionActive_) return finish();
        // tulvo-netd went away: stop the tunnel, but do not wait for ever.
        auto timer = std::make_shared<asio::steady_timer>(strand_, std::chrono::seconds(5));
        std::weak_ptr<ExtensionHost> weak = shared_from_this();
        // Both paths run on the strand, so a plain bool is enough. It is needed because cancelling
        // the timer also calls the wait handler, with an error code that is ignored, and `once`
        // then runs a second time.
        auto finished = std::make_shared<bool>(false);
        auto once = [weak, finished] {
            if (*finished) return;
            *finished = true;
            if (auto self = weak.lock()) self->finish();
        };
        // The handler holds the timer itself, which keeps it alive after onClosed has returned.
        timer->async_wait([timer, once](const asio::error_code&) { once(); });
        auto strand = strand_;
        provider_.stopTunnel(StopReason::none, OnceOnly([strand, once, timer] {
                                 asio::dispatch(strand, [once, timer] {
                                     timer->cancel();
                                     once();
                                 });
                             }));
    }

    // Stopping the context makes io.run() return in runSystemExtension.
    void finish() {
        sessionActive_ = false;
        tunFD_.reset();
        io_.stop();
    }

    asio::io_context& io_;
    asio::strand<asio::io_context::executor_type> strand_;
    // Held by reference, so the provider must outlive the host.
    PacketTunnelProvider& provider_;
    std::shared_ptr<Channel> channel_;
    // Keeps the last number after a session has ended; sessionActive_ tells whether it still
    // counts.
    std::uint64_t session_ = 0;
    bool sessionActive_ = false;
    // Owns the TUN descriptor. The provider uses it without owning it, and endSession, finish or
    // the next start closes it.
    UniqueFd tunFD_;
    std::map<std::uint64_t, PacketTunnelProvider::SettingsCompletion> pendingSettings_;
    std::uint64_t nextID_ = 1;
};

}  // namespace detail

PacketTunnelProvider::PacketTunnelProvider() = default;
PacketTunnelProvider::~PacketTunnelProvider() = default;

// The default has nothing to prepare and completes at once, so the request is answered without
// delay.
void PacketTunnelProvider::sleep(std::function<void()> completionHandler) {
    completionHandler();
}

void PacketTunnelProvider::wake() {}

void PacketTunnelProvider::handleAppMessage(Bytes, MessageCompletion completionHandler) {
    completionHandler(std::nullopt);
}

// Drops the audience and falls back to the simpler method, so a provider that overrides only
// handleAppMessage still receives its messages. One that must tell callers apart overrides this
// method.
void PacketTunnelProvider::handleAppMessageWithAudience(Bytes messageData, const MessageAudience&,
                                                        MessageCompletion completionHandler) {
    handleAppMessage(std::move(messageData), std::move(completionHandler));
}

// The default reports success, which suits a provider that keeps nothing for a configuration. One
// that does must override it, or its data stays while the answer says it is gone.
void PacketTunnelProvider::forgetConfiguration(std::optional<std::string>, std::optional<std::string>,
                                               std::function<void(std::optional<Error>)> completionHandler) {
    completionHandler(std::nullopt);
}

// The empty map states that no copies are kept.
void PacketTunnelProvider::sweepStoredCopies(std::vector<std::string>, SweepCompletion completionHandler) {
    completionHandler(std::nullopt, {});
}

// The lock covers only the copying of the pointer; the strong reference then keeps the host alive
// during the call. Without a host the completion runs at once on the caller's thread, whereas an
// inactive session is reported later from the strand.
void PacketTunnelProvider::setTunnelNetworkSettings(std::optional<TunnelNetworkSettings> settings,
                                                    SettingsCompletion completionHandler) {
    std::shared_ptr<detail::ExtensionHost> host;
    {
        std::lock_guard lock(lock_);
        host = host_.lock();
    }
    if (!host) {
        completionHandler(Error{netdErrorDomain, static_cast<std::int64_t>(NetdErrorCode::connectionFailed),
                                "The provider is not connected to tulvo-netd."});
        return;
    }
    host->setSettings(std::move(settings), std::move(completionHandler));
}

// The flag is stored even when there is no host or session, but the message goes out only in an
// active session. The next start sets it back to false.
void PacketTunnelProvider::setReasserting(bool reasserting) {
    std::shared_ptr<detail::ExtensionHost> host;
    {
        std::lock_guard lock(lock_);
        reasserting_ = reasserting;
        host = host_.lock();
    }
    if (host) host->sendIfActive({{"type", "setReasserting"}, {"value", reasserting}});
}

bool PacketTunnelProvider::reasserting() const {
    std::lock_guard lock(lock_);
    return reasserting_;
}

// Only sends the request; the session stays active here until a stop completes, a pending start
// fails or the channel closes.
void PacketTunnelProvider::cancelTunnelWithError(std::optional<Error> error) {
    std::shared_ptr<detail::ExtensionHost> host;
    {
        std::lock_guard lock(lock_);
        host = host_.lock();
    }
    if (host)
        host->sendIfActive(
            {{"type", "cancel"}, {"error", error ? wire::toJson(*error) : wire::Json(nullptr)}});
}

// Returns a copy made under the lock, so a later start cannot change what the caller holds. The
// value stays available after the session has ended.
std::optional<TunnelProviderProtocol> PacketTunnelProvider::protocolConfiguration() const {
    std::lock_guard lock(lock_);
    return protocol_;
}

std::optional<std::string> PacketTunnelProvider::virtualInterfaceName() const {
    std::lock_guard lock(lock_);
    return interfaceName_;
}

std::optional<std::string> PacketTunnelProvider::configurationIdentifier() const {
    std::lock_guard lock(lock_);
    return configurationIdentifier_;
}

std::uint16_t PacketTunnelProvider::lowestListenPort() const {
    std::lock_guard lock(lock_);
    return lowestListenPort_;
}

// Checks that the number is an open socket before taking ownership of it; a closed descriptor or
// an ordinary file is refused. The call then blocks in io.run() until the host finishes.
int runSystemExtension(asio::io_context& io, PacketTunnelProvider& provider, int channelFD) {
    struct stat st {};
    if (channelFD < 0 || fstat(channelFD, &st) != 0 || !S_ISSOCK(st.st_mode)) {
        std::fputs("tulvo provider: no channel to tulvo-netd\n", stderr);
        return 1;
    }
    auto host = std::make_shared<detail::ExtensionHost>(io, provider, UniqueFd(channelFD));
    {
        // The host is published before it starts, so the provider can reach it from the first
        // message on.
        std::lock_guard lock(provider.lock_);
        provider.host_ = host;
    }
    host->start();
    io.run();
    {
        // Handlers still queued in the context may hold the host, so the weak pointer need not
        // have expired. Resetting it makes later calls of the provider find no host.
        std::lock_guard lock(provider.lock_);
        provider.host_.reset();
    }
    return 0;
}

int runSystemExtension(asio::io_context& io, PacketTunnelProvider& provider) {
    const char* text = std::getenv("TULVO_NETD_FD");
    if (text == nullptr) {
        std::fputs("tulvo provider: not started by tulvo-netd\n", stderr);
        return 1;
    }
    char* end = nullptr;
    long fd = std::strtol(text, &end, 10);
    // The whole text must be a number: "7" passes, while "7x" leaves `end` at the x and an empty
    // value leaves it at the start. The upper limit also keeps the cast to int exact.
    if (end == text || *end != '\0' || fd < 0 || fd > 65535) return 1;
    // Removed so that programs the provider starts do not inherit the variable and take the number
    // for a channel of their own.
    unsetenv("TULVO_NETD_FD");
    return runSystemExtension(io, provider, static_cast<int>(fd));
}

}  // namespace tulvo::netext

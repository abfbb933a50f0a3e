/*
 * Carries the app's requests to tulvo-netd over a local stream socket and brings answers and
 * events back, on one I/O thread. A request method builds a JSON object and posts it there; send
 * numbers it, keeps its handler in pending_ and writes it, and onLine finds that handler again by
 * the number. typed and plain turn the raw answer into the caller's completion, which deliver
 * hands to the executor. Events go through onEvent to the change handlers or to an activation's
 * delegate. When the connection is lost, pending requests fail, known statuses become invalid and
 * a timer tries to connect again.
 */
#include "platform/netext/Client.hpp"

#include "../common/Channel.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace tulvo::netext {

namespace {

Error clientError(NetdErrorCode code, std::string message) {
    return Error{netdErrorDomain, static_cast<std::int64_t>(code), std::move(message)};
}

Error lostError() {
    return clientError(NetdErrorCode::connectionFailed, "The connection to tulvo-netd was lost.");
}

// Why no connection could be made, after the socket's answer (the errno of connect).
Error unreachableError(int connectError, const std::string& socketPath) {
    // The value 0 also lands in the default case: ensureConnected leaves it so when it fails
    // before connect, for example on a path too long for the address. EAGAIN, from a listener
    // whose backlog is full, ends there too.
    switch (connectError) {
        case EACCES:
        case EPERM:
            return clientError(
                NetdErrorCode::notPermitted,
                "tulvo-netd refused the connection: this user may not use " + socketPath + ".");
        case ENOENT:
        case ECONNREFUSED:
            return clientError(NetdErrorCode::notRunning,
                               "tulvo-netd is not running: nothing listens on " + socketPath + ".");
        default:
            return clientError(NetdErrorCode::connectionFailed, "tulvo-netd cannot be reached.");
    }
}

}  // namespace

class Client::Impl : public std::enable_shared_from_this<Impl> {
  public:
    // Runs on the I/O thread with the answer: a result object, or an error.
    using Handler = std::function<void(const wire::Json* result, const Error* error)>;

    Impl(Executor executor, ClientOptions options)
        : executor_(std::move(executor)),
          options_(std::move(options)),
          work_(asio::make_work_guard(io_)),
          alive_(std::make_shared<std::atomic<bool>>(true)) {}

    // Separate from the constructor because shared_from_this works only once a shared_ptr owns the
    // object. The first connection is tried on the I/O thread, so building a Client neither waits
    // for the daemon nor fails when it is not running.
    void begin() {
        thread_ = std::thread([this] { io_.run(); });
        asio::post(io_, [self = shared_from_this()] {
            if (!self->ensureConnected()) self->scheduleReconnect();
        });
    }

    // The order matters: alive_ goes false first, so that deliveries still queued in the executor
    // do nothing and no new connection is opened. Dropping the channel, the timers and the work
    // guard then leaves run() nothing to wait for, and the join can finish. Handlers still pending
    // are dropped without a call, so their completions never run.
    void end() {
        alive_->store(false);
        asio::post(io_, [this] {
            if (channel_) channel_->close();
            channel_.reset();
            pending_.clear();
            activations_.clear();
            if (reconnect_) reconnect_->cancel();
            work_.reset();  // run() returns once the cancelled waits have ended
        });
        if (thread_.joinable()) thread_.join();
    }

    // Hands `f` to the caller's executor, unless the client is gone by then.
    void deliver(std::function<void()> f) {
        // The flag is captured through its own shared_ptr, since the executor may run the task
        // after this object is gone. It is read when the task runs, not when it is queued.
        auto alive = alive_;
        auto guarded = [alive, f = std::move(f)] {
            if (alive->load()) f();
        };
        if (executor_) {
            executor_(std::move(guarded));
        } else {
            // Without an executor the callback runs right here, on the I/O thread, so a slow one
            // holds up answers, events and timeouts.
            guarded();
        }
    }

    void call(std::string op, wire::Json params, Handler handler) {
        asio::post(io_, [self = shared_from_this(), op = std::move(op), params = std::move(params),
                         handler = std::move(handler)]() mutable {
            self->send(op, std::move(params), std::move(handler));
        });
    }

    void setConfigurationsChangedHandler(std::function<void()> h) {
        std::lock_guard lock(lock_);
        configurationsChanged_ = std::move(h);
    }

    void setStatusChangedHandler(std::function<void(const std::string&, Status)> h) {
        std::lock_guard lock(lock_);
        statusChanged_ = std::move(h);
    }

    // Answers from the cache that hello and statusChanged events fill, without asking the daemon.
    // An unknown identifier gives invalid, and so does a known one after the connection was lost.
    Status status(const std::string& identifier) const {
        std::lock_guard lock(lock_);
        auto it = statuses_.find(identifier);
        return it == statuses_.end() ? Status::invalid : it->second;
    }

    void addActivation(std::int64_t id, ActivationDelegate d) { activations_[id] = std::move(d); }
    std::int64_t reserveID() { return nextID_++; }

    asio::io_context& io() { return io_; }

    // On the I/O thread.
    void send(const std::string& op, wire::Json params, Handler handler, std::int64_t id = 0) {
        if (!ensureConnected()) {
            Error e = unreachableError(connectError_, options_.socketPath);
            handler(nullptr, &e);
            return;
        }
        // Zero asks for the next number; nextID_ starts at 1, so zero is never in use.
        // ensureConnected above may already have sent hello: on a new client that takes 1 and an
        // ordinary first request gets 2.
        if (id == 0) id = nextID_++;
        params["id"] = id;
        params["op"] = op;
        Pending p;
        p.handler = std::move(handler);
        p.timer = std::make_unique<asio::steady_timer>(io_, options_.requestTimeout);
        p.timer->async_wait([self = shared_from_this(), id](const asio::error_code& ec) {
            if (ec) return;
            auto it = self->pending_.find(id);
            // A wait that had already expired when cancel was called still arrives without an
            // error, so a missing entry is normal and means that the request has ended another
            // way.
            if (it == self->pending_.end()) return;
            auto timedOut = std::move(it->second.handler);
            self->pending_.erase(it);
            Error e = clientError(NetdErrorCode::timedOut, "tulvo-netd did not answer in time.");
            timedOut(nullptr, &e);
        });
        // Filed before the write: if the write fails, the channel reports its closing in a later
        // task, and onLost then finds this request and fails it.
        pending_.emplace(id, std::move(p));
        channel_->send(params);
    }

  private:
    struct Pending {
        Handler handler;
        std::unique_ptr<asio::steady_timer> timer;
    };

    bool ensureConnected() {
        if (channel_ && !channel_->isClosed()) return true;
        connectError_ = 0;
        // Once told to end, never connect again: a reconnect that was already due, or a call
        // posted meanwhile, would otherwise open a connection that keeps run() from returning.
        if (!alive_->load()) return false;
        // Non-blocking: a daemon that does not accept (full backlog) must not hold this thread.
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return false;
        UniqueFd owned(fd);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The path needs room for its ending zero byte: sun_path holds 108 bytes on Linux, so 107
        // characters fit and 108 are refused. Cutting a longer path would address another socket.
        if (options_.socketPath.size() >= sizeof addr.sun_path) return false;
        std::strncpy(addr.sun_path, options_.socketPath.c_str(), sizeof addr.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            connectError_ = errno;
            return false;
        }
        Channel::Limits limits;
        limits.maxLine = 64 << 20;
        limits.maxQueuedBytes = 64 << 20;
        channel_ = std::make_shared<Channel>(io_.get_executor(), std::move(owned), limits);
        // Weak, since this object owns the channel and the channel keeps these handlers: a strong
        // reference would be a cycle.
        std::weak_ptr<Impl> weak = shared_from_this();
        std::weak_ptr<Channel> thisChannel = channel_;
        Channel::Handlers h;
        h.onLine = [weak](std::string_view line) {
            if (auto self = weak.lock()) self->onLine(line);
        };
        // An oversized line is passed over and the connection stays. If it was an answer, its
        // request ends through its timer.
        h.onOversized = [] {};
        // The channel posts this report, so it can arrive after ensureConnected has put a new
        // channel in place. Without the comparison the old report would drop the new connection.
        h.onClosed = [weak, thisChannel] {
            auto self = weak.lock();
            if (self && self->channel_ == thisChannel.lock()) self->onLost();
        };
        channel_->start(std::move(h));
        // lost_ is read before it is cleared, so that hello's handler knows whether this is a
        // reconnect. In that case it also announces the configurations as changed, because events
        // may have been missed in between; on the first connection it reports statuses alone.
        bool again = lost_;
        lost_ = false;
        send("hello", wire::Json::object(),
             [self = shared_from_this(), again](const wire::Json* result, const Error*) {
                 if (!result) return;
                 std::map<std::string, Status> fresh;
                 try {
                     wire::Reader r(*result, "result");
                     // A missing key makes at throw, and the wide catch below then keeps the
                     // cached statuses. Inside the object, an entry that is not an integer from 0
                     // to 5 is skipped: with a as 3 and b as 9, a becomes connected and b gets no
                     // entry.
                     const auto& statuses = r.json().at("statuses");
                     if (statuses.is_object())
                         for (auto it = statuses.begin(); it != statuses.end(); ++it)
                             if (it->is_number_integer() && it->get<int>() >= 0 && it->get<int>() <= 5)
                                 fresh[it.key()] = static_cast<Status>(it->get<int>());
                 } catch (const std::exception&) {
                     return;
                 }
                 self->replaceStatuses(std::move(fresh));
                 if (again) self->notifyConfigurationsChanged();
             });
        return true;
    }

    void scheduleReconnect() {
        if (!alive_->load()) return;
        if (!reconnect_) reconnect_ = std::make_unique<asio::steady_timer>(io_);
        // Setting a new expiry cancels a wait still pending on the same timer, so at most one
        // reconnect is waiting. The wait holds a weak reference and so does not keep this object
        // alive.
        reconnect_->expires_after(options_.reconnectDelay);
        reconnect_->async_wait([weak = weak_from_this()](const asio::error_code& ec) {
            auto self = weak.lock();
            if (!self || ec) return;
            if (!self->ensureConnected()) self->scheduleReconnect();
        });
    }

    void onLost() {
        channel_.reset();
        lost_ = true;
        // The map is emptied before the handlers run, so a request timer that fires late finds no
        // entry and the request gets one outcome. Completions hear of the loss before the statuses
        // change.
        auto pending = std::move(pending_);
        pending_.clear();
        Error e = lostError();
        for (auto& [id, p] : pending) {
            p.timer->cancel();
            p.handler(nullptr, &e);
        }
        replaceStatuses({});
        notifyConfigurationsChanged();
        scheduleReconnect();
    }

    // Reports the differences, not the full map. With a connected and b connecting before, and a
    // connected and c disconnected now, b is reported as invalid, c as disconnected and a not at
    // all. A new entry that is invalid is left out, since an unknown identifier already reads as
    // invalid.
    void replaceStatuses(std::map<std::string, Status> fresh) {
        std::vector<std::pair<std::string, Status>> changes;
        {
            std::lock_guard lock(lock_);
            for (const auto& [id, s] : statuses_) {
                auto it = fresh.find(id);
                Status now = it == fresh.end() ? Status::invalid : it->second;
                if (now != s) changes.emplace_back(id, now);
            }
            for (const auto& [id, s] : fresh)
                if (statuses_.count(id) == 0 && s != Status::invalid) changes.emplace_back(id, s);
            statuses_ = std::move(fresh);
        }
        // Done outside the lock: without an executor the handler runs here and now, and if it
        // called status() it would wait for a mutex that this thread holds.
        for (auto& [id, s] : changes) notifyStatus(id, s);
    }

    void notifyStatus(const std::string& identifier, Status status) {
        std::function<void(const std::string&, Status)> h;
        {
            std::lock_guard lock(lock_);
            h = statusChanged_;
        }
        if (h) deliver([h, identifier, status] { h(identifier, status); });
    }

    void notifyConfigurationsChanged() {
        std::function<void()> h;
        {
            std::lock_guard lock(lock_);
            h = configurationsChanged_;
        }
        if (h) deliver(h);
    }

    // An event key decides first, then the id. A line that is not a readable object, has no
    // integer id, or answers a request that has already timed out is ignored.
    void onLine(std::string_view line) {
        wire::Json message;
        try {
            message = wire::parseObject(line);
        } catch (const wire::ProtocolError&) {
            return;
        }
        if (message.contains("event")) return onEvent(message);
        auto id = message.find("id");
        if (id == message.end() || !id->is_number_integer()) return;
        auto it = pending_.find(id->get<std::int64_t>());
        if (it == pending_.end()) return;
        auto p = std::move(it->second);
        pending_.erase(it);
        p.timer->cancel();
        // The handler gets a pointer into message, valid only during this call, so it has to read
        // or copy what it needs at once. A result that is not an object falls through to the error
        // path.
        if (auto result = message.find("result"); result != message.end() && result->is_object())
            return p.handler(&*result, nullptr);
        Error e =
            clientError(NetdErrorCode::invalidRequest, "tulvo-netd gave an answer that cannot be read.");
        if (auto error = message.find("error"); error != message.end()) {
            try {
                e = wire::errorFrom(wire::Reader(*error, "error"));
            } catch (const wire::ProtocolError&) {
            }
        }
        p.handler(nullptr, &e);
    }

    void onEvent(const wire::Json& message) {
        try {
            wire::Reader r(message, "");
            std::string event = r.string("event", 64);
            if (event == "statusChanged") {
                std::string identifier = r.string("identifier", 64);
                auto status = static_cast<Status>(r.integer("status", 0, 5));
                {
                    std::lock_guard lock(lock_);
                    if (status == Status::invalid) {
                        statuses_.erase(identifier);
                    } else {
                        statuses_[identifier] = status;
                    }
                }
                notifyStatus(identifier, status);
            } else if (event == "configurationsChanged") {
                notifyConfigurationsChanged();
            } else if (event == "activation") {
                auto request = r.integer("request", 0, INT64_MAX);
                // request is the id of the activate request. The delegate stays filed until that
                // request ends, so an event arriving later is ignored.
                auto it = activations_.find(request);
                if (it == activations_.end()) return;
                std::string kind = r.string("kind", 32);
                if (kind == "replace") {
                    auto existing = wire::propertiesFrom(r.object("existing"));
                    auto replacement = wire::propertiesFrom(r.object("replacement"));
                    // The callback and both property sets are copied, because the executor may run
                    // the task after message and the delegate's entry are gone. The decision is
                    // made there and returns to the I/O thread through call. A delegate without
                    // this callback means replace.
                    auto decide = it->second.actionForReplacingExtension;
                    std::weak_ptr<Impl> weak = shared_from_this();
                    deliver([weak, decide, existing, replacement, request] {
                        ReplacementAction action =
                            decide ? decide(existing, replacement) : ReplacementAction::replace;
                        if (auto self = weak.lock())
                            self->call(
                                "activationAction",
                                {{"request", request},
                                 {"action", action == ReplacementAction::replace ? "replace" : "cancel"}},
                                [](const wire::Json*, const Error*) {});
                    });
                } else if (kind == "needsApproval") {
                    if (auto f = it->second.requestNeedsUserApproval) deliver(f);
                }
            }
        } catch (const wire::ProtocolError&) {
        }
    }

    Executor executor_;
    ClientOptions options_;
    // Declared before the work guard and the timers, since members are built in this order and
    // destroyed in reverse: those objects refer to io_ and must not outlive it.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
    std::shared_ptr<std::atomic<bool>> alive_;

    // I/O thread only.
    std::shared_ptr<Channel> channel_;
    std::map<std::int64_t, Pending> pending_;
    std::map<std::int64_t, ActivationDelegate> activations_;
    std::int64_t nextID_ = 1;
    std::unique_ptr<asio::steady_timer> reconnect_;
    bool lost_ = false;
    int connectError_ = 0;  // of the last connection that could not be made

    mutable std::mutex lock_;
    std::map<std::string, Status> statuses_;
    std::function<void()> configurationsChanged_;
    std::function<void(const std::string&, Status)> statusChanged_;

    friend class Client;
};

namespace {

// Turns a raw answer into a typed completion, reading the result on the I/O thread.
template <typename T, typename Read>
Client::Impl::Handler typed(Client::Impl* impl, std::function<void(Result<T>)> completion, Read read) {
    std::weak_ptr<Client::Impl> weak = impl->weak_from_this();
    return [weak, completion = std::move(completion), read](const wire::Json* result, const Error* error) {
        auto self = weak.lock();
        if (!self || !completion) return;
        if (!result) {
            // Copied, as error points at a local variable of whoever ended the request, and that
            // variable is gone when the executor runs the task later.
            Error e = *error;
            self->deliver([completion, e] { completion(Result<T>(e)); });
            return;
        }
        try {
            // Read now, while result is still valid. A ProtocolError from read becomes an
            // invalidRequest error, so the completion is called in that case too.
            T value = read(wire::Reader(*result, "result"));
            self->deliver([completion, value = std::move(value)]() mutable {
                completion(Result<T>(std::move(value)));
            });
        } catch (const wire::ProtocolError&) {
            Error e =
                clientError(NetdErrorCode::invalidRequest, "tulvo-netd gave an answer that cannot be read.");
            self->deliver([completion, e] { completion(Result<T>(e)); });
        }
    };
}

Client::Impl::Handler plain(Client::Impl* impl, Client::Completion completion) {
    std::weak_ptr<Client::Impl> weak = impl->weak_from_this();
    return [weak, completion = std::move(completion)](const wire::Json* result, const Error* error) {
        auto self = weak.lock();
        if (!self || !completion) return;
        std::optional<Error> e;
        if (!result) e = *error;
        self->deliver([completion, e] { completion(e); });
    };
}

}  // namespace

Client::Client(Executor executor, ClientOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {
    impl_->begin();
}

// Blocks until the I/O thread has ended, so it must not run on that thread, which is where
// callbacks run when there is no executor.
Client::~Client() {
    impl_->end();
}

void Client::setConfigurationsChangedHandler(std::function<void()> handler) {
    impl_->setConfigurationsChangedHandler(std::move(handler));
}

void Client::setStatusChangedHandler(std::function<void(const std::string&, Status)> handler) {
    impl_->setStatusChangedHandler(std::move(handler));
}

void Client::loadAllConfigurations(std::function<void(Result<std::vector<Configuration>>)> completion) {
    impl_->call(
        "loadAll", wire::Json::object(),
        typed<std::vector<Configuration>>(impl_.get(), std::move(completion), [](const wire::Reader& r) {
            // One entry that cannot be read fails the whole load: the exception leaves the loop
            // and typed turns it into an error. The third entry is read under the name
            // configurations[2].
            std::vector<Configuration> out;
            const auto& list = r.array("configurations", 1 << 16);
            for (std::size_t i = 0; i < list.size(); ++i)
                out.push_back(wire::configurationFrom(
                    wire::Reader(list[i], "configurations[" + std::to_string(i) + "]")));
            return out;
        }));
}

void Client::loadConfiguration(const std::string& identifier,
                               std::function<void(Result<Configuration>)> completion) {
    impl_->call("load", {{"identifier", identifier}},
                typed<Configuration>(impl_.get(), std::move(completion), [](const wire::Reader& r) {
                    return wire::configurationFrom(r.object("configuration"));
                }));
}

// The completion gets the configuration from the answer, not the one passed in; after a first save
// that is where the new identifier is found.
void Client::saveConfiguration(const Configuration& configuration,
                               std::function<void(Result<Configuration>)> completion) {
    impl_->call("save", {{"configuration", wire::toJson(configuration)}},
                typed<Configuration>(impl_.get(), std::move(completion), [](const wire::Reader& r) {
                    return wire::configurationFrom(r.object("configuration"));
                }));
}

void Client::removeConfiguration(const std::string& identifier, Completion completion) {
    impl_->call("remove", {{"identifier", identifier}}, plain(impl_.get(), std::move(completion)));
}

Status Client::status(const std::string& identifier) const {
    return impl_->status(identifier);
}

// Absent options leave the key out, while an empty dictionary still sends it. The completion
// covers the answer to this request; later changes of the connection come as statusChanged events.
void Client::startTunnel(const std::string& identifier, std::optional<Dictionary> options,
                         Completion completion) {
    wire::Json params{{"identifier", identifier}};
    if (options) params["options"] = wire::toJson(*options);
    impl_->call("start", std::move(params), plain(impl_.get(), std::move(completion)));
}

void Client::stopTunnel(const std::string& identifier, Completion completion) {
    impl_->call("stop", {{"identifier", identifier}}, plain(impl_.get(), std::move(completion)));
}

void Client::sendProviderMessage(const std::string& identifier, const Bytes& message,
                                 std::function<void(Result<std::optional<Bytes>>)> completion) {
    impl_->call("sendMessage", {{"identifier", identifier}, {"data", wire::encodeBytes(message)}},
                typed<std::optional<Bytes>>(impl_.get(), std::move(completion), [](const wire::Reader& r) {
                    std::optional<Bytes> out;
                    if (auto data = r.optionalString("data", 3 * wire::maxLongText))
                        out = wire::decodeBytes(*data, "data");
                    return out;
                }));
}

void Client::fetchLastDisconnectError(const std::string& identifier,
                                      std::function<void(Result<std::optional<Error>>)> completion) {
    impl_->call("lastDisconnectError", {{"identifier", identifier}},
                typed<std::optional<Error>>(impl_.get(), std::move(completion), [](const wire::Reader& r) {
                    // Two errors can arrive: one in the Result means that this request failed,
                    // while the optional inside it is the disconnect error asked for, empty if the
                    // answer has none.
                    std::optional<Error> out;
                    if (auto e = r.optionalObject("error")) out = wire::errorFrom(*e);
                    return out;
                }));
}

void Client::requestExtensionProperties(
    const std::string& extensionIdentifier,
    std::function<void(Result<std::vector<ExtensionProperties>>)> completion) {
    impl_->call("extensionProperties", {{"extension", extensionIdentifier}},
                typed<std::vector<ExtensionProperties>>(
                    impl_.get(), std::move(completion), [](const wire::Reader& r) {
                        std::vector<ExtensionProperties> out;
                        const auto& list = r.array("properties", 64);
                        for (std::size_t i = 0; i < list.size(); ++i)
                            out.push_back(wire::propertiesFrom(
                                wire::Reader(list[i], "properties[" + std::to_string(i) + "]")));
                        return out;
                    }));
}

void Client::submitActivation(const std::string& extensionIdentifier, const std::string& bundleShortVersion,
                              const std::string& bundleVersion, ActivationDelegate delegate) {
    wire::Json params{{"extension", extensionIdentifier},
                      {"bundleShortVersion", bundleShortVersion},
                      {"bundleVersion", bundleVersion}};
    asio::post(
        impl_->io(), [impl = impl_, params = std::move(params), delegate = std::move(delegate)]() mutable {
            // The delegate is filed before send, which may fail at once and then call the handler
            // that erases the entry. The other way round, that entry would stay behind.
            std::int64_t id = impl->reserveID();
            impl->addActivation(id, delegate);
            std::weak_ptr<Impl> weak = impl;
            impl->send(
                "activate", std::move(params),
                [weak, id, delegate](const wire::Json* result, const Error* error) {
                    auto self = weak.lock();
                    if (!self) return;
                    // The erase ends event delivery for this activation; the handler holds its own
                    // copy of the delegate for the final call.
                    self->activations_.erase(id);
                    if (!result) {
                        Error e = *error;
                        if (auto f = delegate.didFailWithError) self->deliver([f, e] { f(e); });
                        return;
                    }
                    auto outcome = result->value("result", std::string());
                    auto r = outcome == "willCompleteAfterReboot" ? ActivationResult::willCompleteAfterReboot
                                                                  : ActivationResult::completed;
                    if (auto f = delegate.didFinishWithResult) self->deliver([f, r] { f(r); });
                },
                id);
        });
}

void Client::simulateSleep(std::function<void(Result<bool>)> completion) {
    impl_->call("simulateSleep", wire::Json::object(),
                typed<bool>(impl_.get(), std::move(completion),
                            [](const wire::Reader& r) { return r.boolean("relayed"); }));
}

void Client::simulateWake(Completion completion) {
    impl_->call("simulateWake", wire::Json::object(), plain(impl_.get(), std::move(completion)));
}

void Client::simulateNetwork(std::optional<SimulatedNetwork> network, Completion completion) {
    wire::Json params = wire::Json::object();
    if (network) {
        params["network"] = {{"interfaceType", network->interfaceType},
                             {"interfaceName", network->interfaceName},
                             {"ssid", network->ssid}};
    } else {
        // The key is sent as null instead of being left out, so that having no simulated network
        // is an explicit value.
        params["network"] = nullptr;
    }
    impl_->call("simulateNetwork", std::move(params), plain(impl_.get(), std::move(completion)));
}

}  // namespace tulvo::netext

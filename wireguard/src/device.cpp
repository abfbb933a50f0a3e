/*
 * Runs the life of the device: the outbound, timer and inbound coroutines and the UDP binding.
 * start(), resume() and setListenPort() lead to bindOn(), which publishes a new binding and starts
 * the receive loop; suspend(), stop() and a port change go through dropConnection(), which ends
 * that loop and waits until the sender is released. state_ decides which calls take effect, and no
 * call here leads out of stopped. The binding is replaced under stateMutex_, and Device mostly
 * forwards to Impl.
 */
#include "device_impl.hpp"

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <string>
#include <utility>

namespace tulvo::wireguard {

using namespace detail;

// ---- the implementation's lifecycle ----

Device::Impl::Impl(asio::any_io_executor ex, const SecretKey& key, std::uint16_t port,
                   std::shared_ptr<UdpTransportFactory> udp, std::shared_ptr<PacketIo> packets,
                   std::shared_ptr<LogSink> log, DeviceOptions options)
    : ex_(std::move(ex)),
      clock_(options.clock ? options.clock : async::systemClock()),
      udp_(std::move(udp)),
      packets_(std::move(packets)),
      log_(std::move(log)),
      options_(options),
      registry_(std::make_shared<IndexRegistry>()),
      identity_(makeIdentity(key)),
      port_(port),
      mtu_(options.mtu) {
    ensureSodium();
    publish();
}

Device::Impl::~Impl() {
    wipe(cookieSecret_);
}

// Reports a task's failure before the task ends with it. An abort error counts as a normal end
// only if this coroutine was itself cancelled; the same error without a cancellation is reported.
// `self` keeps the Impl alive until the body has ended.
asio::awaitable<void> Device::Impl::guarded(std::shared_ptr<Impl> self, const char* name,
                                            asio::awaitable<void> body) {
    auto cancellation = co_await asio::this_coro::cancellation_state;
    std::exception_ptr failure;
    try {
        co_await std::move(body);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    if (!(isAborted(failure) && cancellation.cancelled() != asio::cancellation_type::none)) {
        self->taskFailed(name, failure);
    }
    std::rethrow_exception(failure);
}

// The callback replaces the log line, and what it throws is swallowed, so that guarded() can go on
// to rethrow the task's own failure.
void Device::Impl::taskFailed(const char* name, const std::exception_ptr& failure) {
    if (options_.onTaskFailure) {
        try {
            options_.onTaskFailure(failure);
        } catch (...) {
        }
        return;
    }
    const std::string what = describe(failure);
    log(LogLevel::error, kDeviceLogTarget, "a device task failed and has ended",
        LogField{"task", std::string_view(name)}, LogField{"error", std::string_view(what)});
}

// Starts only what has never run or has finished, so repeated calls do not double a loop. bindOn()
// calls it too, which brings back a loop that failed earlier once the device gets a new
// connection.
void Device::Impl::startMissingTasks() {
    if (state_ != State::running) return;
    if (!outboundTask_.valid() || outboundTask_.finished()) {
        outboundTask_ =
            async::spawn(ex_, guarded(shared_from_this(), "outbound", outboundLoop(shared_from_this())));
    }
    if (!timerTask_.valid() || timerTask_.finished()) {
        timerTask_ = async::spawn(ex_, guarded(shared_from_this(), "timers", timerLoop(shared_from_this())));
    }
}

void Device::Impl::startReceiving() {
    receiveTask_ = async::spawn(
        ex_, guarded(shared_from_this(), "inbound", receiveLoop(shared_from_this(), binding_.receiver)));
}

asio::awaitable<void> Device::Impl::dropConnection() {
    // The receive loop is joined before the binding is taken away, so it no longer uses the
    // receiver by then. guarded() has already reported a real failure, hence the empty catch.
    auto task = receiveTask_;
    task.abort();
    if (task.valid()) {
        try {
            co_await task.join();
        } catch (...) {
        }
    }
    receiveTask_ = {};
    UdpBinding dropped;
    std::shared_ptr<async::Broadcast> released;
    {
        // The binding is only moved out under the lock. Destroying it below may run the deleter
        // from trackedSender(), which wakes waiters and so runs without stateMutex_.
        std::lock_guard lock(stateMutex_);
        dropped = std::exchange(binding_, UdpBinding{});
        released = std::move(senderReleased_);
        publishLocked();
    }
    dropped = {};
    // A send still in progress holds the sender until it returns; the connection is gone only
    // when that has ended too.
    if (released) co_await released->waitChange(0);
}

// Wraps the sender in a second shared_ptr whose deleter drops the original and then notifies
// `released`. It runs when the last user lets go, for instance a cookie reply still being sent,
// and that is how dropConnection() learns that the old sender is out of use.
std::shared_ptr<UdpSender> Device::Impl::trackedSender(std::shared_ptr<UdpSender> sender,
                                                       std::shared_ptr<async::Broadcast> released) {
    UdpSender* raw = sender.get();
    return std::shared_ptr<UdpSender>(
        raw, [sender = std::move(sender), released = std::move(released)](UdpSender*) mutable {
            sender.reset();
            released->notifyAll();
        });
}

asio::awaitable<DeviceResult> Device::Impl::bindOn(std::uint16_t port) {
    auto result = co_await udp_->bind(port);
    if (result.error) co_return DeviceError(DeviceErrorCode::bind, result.error, port);
    auto released = std::make_shared<async::Broadcast>();
    result.binding.sender = trackedSender(std::move(result.binding.sender), released);
    {
        std::lock_guard lock(stateMutex_);
        binding_ = std::move(result.binding);
        senderReleased_ = std::move(released);
        // If port 0 was asked for, the system chooses one; storing the bound port makes
        // listenPort() report it and resume() ask for it again.
        port_ = binding_.localPort;
        publishLocked();
    }
    startReceiving();
    startMissingTasks();
    log(LogLevel::info, kDeviceLogTarget, "UDP socket bound", LogField{"port", std::uint64_t{port_}});
    co_return DeviceResult{};
}

asio::awaitable<DeviceResult> Device::Impl::start() {
    if (state_ == State::stopped) co_return DeviceError(DeviceErrorCode::stopped);
    if (state_ == State::running) co_return DeviceResult{};
    auto r = co_await bindOn(port_);
    if (!r) co_return r;
    // The startMissingTasks() call inside bindOn() did nothing on this path, as the state was not
    // yet running. A failed bind returns before this line, so start() can be tried again.
    state_ = State::running;
    startMissingTasks();
    co_return DeviceResult{};
}

asio::awaitable<void> Device::Impl::stop() {
    if (state_ == State::stopped) co_return;
    // Set before the first wait, so that startMissingTasks() refuses to bring back the loops
    // aborted below.
    state_ = State::stopped;
    for (auto* t : {&outboundTask_, &timerTask_}) {
        auto task = *t;
        task.abort();
        if (task.valid()) {
            try {
                co_await task.join();
            } catch (...) {
            }
        }
        *t = {};
    }
    co_await dropConnection();
    std::vector<std::shared_ptr<Peer>> peers;
    {
        std::lock_guard lock(stateMutex_);
        peers = peers_;
    }
    for (auto& p : peers) {
        dropKeys(*p);
        p->handshakeDone.notifyAll();
    }
    log(LogLevel::info, kDeviceLogTarget, "device stopped");
}

void Device::Impl::abortTasks() {
    outboundTask_.abort();
    timerTask_.abort();
    receiveTask_.abort();
}

asio::awaitable<void> Device::Impl::suspend() {
    if (state_ != State::running) co_return;
    // Set before the wait, so that a setListenPort() arriving meanwhile only records its port. The
    // outbound and timer loops are not stopped here.
    suspended_ = true;
    co_await dropConnection();
}

asio::awaitable<DeviceResult> Device::Impl::resume() {
    if (state_ == State::stopped) co_return DeviceError(DeviceErrorCode::stopped);
    if (state_ == State::created) co_return DeviceError(DeviceErrorCode::notStarted);
    suspended_ = false;
    if (hasConnection()) co_return DeviceResult{};
    co_return co_await bindOn(listenPort());
}

asio::awaitable<DeviceResult> Device::Impl::setListenPort(std::uint16_t port) {
    if (state_ == State::stopped) co_return DeviceError(DeviceErrorCode::stopped);
    // No socket is opened in these states: the port is stored, and start() or resume() binds it
    // later.
    if (state_ == State::created || suspended_) {
        std::lock_guard lock(stateMutex_);
        port_ = port;
        co_return DeviceResult{};
    }
    // The same port without a connection still goes on to bind, so repeating the call retries a
    // bind that failed.
    if (port == listenPort() && hasConnection()) co_return DeviceResult{};
    co_await dropConnection();
    {
        std::lock_guard lock(stateMutex_);
        port_ = port;
    }
    co_return co_await bindOn(port);
}

bool Device::Impl::hasConnection() const {
    std::lock_guard lock(stateMutex_);
    return binding_.sender != nullptr;
}

std::uint16_t Device::Impl::listenPort() const {
    std::lock_guard lock(stateMutex_);
    return port_;
}

// ---- the facade ----

Device::Device(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A destructor cannot co_await, so the tasks are only told to end; each holds a shared_ptr to the
// Impl, which lives on until they have finished. stop() is the call that waits.
Device::~Device() {
    impl_->abortTasks();
}

std::shared_ptr<Device> Device::create(asio::any_io_executor executor, const SecretKey& privateKey,
                                       std::uint16_t listenPort, std::shared_ptr<UdpTransportFactory> udp,
                                       std::shared_ptr<PacketIo> packets, std::shared_ptr<LogSink> log,
                                       DeviceOptions options) {
    auto impl = std::make_shared<Impl>(std::move(executor), privateKey, listenPort, std::move(udp),
                                       std::move(packets), std::move(log), options);
    return std::shared_ptr<Device>(new Device(std::move(impl)));
}

asio::awaitable<DeviceResult> Device::start() {
    co_return co_await impl_->start();
}
asio::awaitable<void> Device::stop() {
    co_await impl_->stop();
}
asio::awaitable<void> Device::suspend() {
    co_await impl_->suspend();
}
asio::awaitable<DeviceResult> Device::resume() {
    co_return co_await impl_->resume();
}
asio::awaitable<DeviceResult> Device::setListenPort(std::uint16_t port) {
    co_return co_await impl_->setListenPort(port);
}
std::uint16_t Device::listenPort() const {
    return impl_->listenPort();
}
bool Device::hasActiveConnection() const {
    return impl_->hasConnection();
}
bool Device::isSuspended() const {
    return impl_->suspended();
}
void Device::setPrivateKey(const SecretKey& privateKey) {
    impl_->setPrivateKey(privateKey);
}
PublicKey Device::publicKey() const {
    return impl_->publicKey();
}
void Device::addPeer(const PeerConfig& peer) {
    impl_->addPeer(peer);
}
bool Device::updatePeer(const PublicKey& publicKey, const PeerUpdate& update) {
    return impl_->updatePeer(publicKey, update);
}
bool Device::removePeer(const PublicKey& publicKey) {
    return impl_->removePeer(publicKey);
}
std::vector<PeerInfo> Device::peers() const {
    return impl_->peers();
}
void Device::setMtu(std::uint16_t mtu) {
    impl_->setMtu(mtu);
}
std::uint16_t Device::mtu() const {
    return impl_->mtu();
}
asio::awaitable<DeviceResult> Device::startHandshake(const PublicKey& publicKey) {
    co_return co_await impl_->startHandshake(publicKey);
}

}  // namespace tulvo::wireguard

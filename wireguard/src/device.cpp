// Placeholder until the protocol lands: the interface is final, the behaviour is not.
#include "wireguard/device.hpp"

#include "platform/async/clock.hpp"

#include <mutex>

namespace tulvo::wireguard {

class Device::Impl {
  public:
    mutable std::mutex mutex;
    SecretKey key;
    std::uint16_t port = 0;
    std::uint16_t mtu = 1420;
    std::shared_ptr<UdpTransportFactory> udp;
    UdpBinding binding;
    bool started = false, stopped = false, suspended = false;
    std::vector<PeerConfig> peers;
};

Device::Device(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Device::~Device() = default;

std::shared_ptr<Device> Device::create(asio::any_io_executor, const SecretKey& privateKey,
                                       std::uint16_t listenPort, std::shared_ptr<UdpTransportFactory> udp,
                                       std::shared_ptr<PacketIo>, std::shared_ptr<LogSink>,
                                       DeviceOptions options) {
    auto impl = std::make_shared<Impl>();
    impl->key = privateKey;
    impl->port = listenPort;
    impl->udp = std::move(udp);
    impl->mtu = options.mtu;
    return std::shared_ptr<Device>(new Device(std::move(impl)));
}

asio::awaitable<DeviceResult> Device::start() {
    auto r = co_await impl_->udp->bind(impl_->port);
    if (r.error) co_return DeviceError(DeviceErrorCode::Bind, r.error, impl_->port);
    impl_->binding = r.binding;
    impl_->port = r.binding.localPort;
    impl_->started = true;
    co_return DeviceResult{};
}
asio::awaitable<void> Device::stop() {
    impl_->binding = {};
    impl_->stopped = true;
    co_return;
}
asio::awaitable<void> Device::suspend() {
    impl_->binding = {};
    impl_->suspended = true;
    co_return;
}
asio::awaitable<DeviceResult> Device::resume() {
    impl_->suspended = false;
    auto r = co_await impl_->udp->bind(impl_->port);
    if (r.error) co_return DeviceError(DeviceErrorCode::Bind, r.error, impl_->port);
    impl_->binding = r.binding;
    co_return DeviceResult{};
}
asio::awaitable<DeviceResult> Device::setListenPort(std::uint16_t port) {
    impl_->port = port;
    co_return DeviceResult{};
}
std::uint16_t Device::listenPort() const {
    return impl_->port;
}
bool Device::hasActiveConnection() const {
    return impl_->binding.sender != nullptr;
}
bool Device::isSuspended() const {
    return impl_->suspended;
}
void Device::setPrivateKey(const SecretKey& privateKey) {
    impl_->key = privateKey;
}
PublicKey Device::publicKey() const {
    return impl_->key.publicKey();
}
void Device::addPeer(const PeerConfig& peer) {
    impl_->peers.push_back(peer);
}
bool Device::updatePeer(const PublicKey&, const PeerUpdate&) {
    return false;
}
bool Device::removePeer(const PublicKey&) {
    return false;
}
std::vector<PeerInfo> Device::peers() const {
    return {};
}
void Device::setMtu(std::uint16_t mtu) {
    impl_->mtu = mtu;
}
std::uint16_t Device::mtu() const {
    return impl_->mtu;
}
asio::awaitable<DeviceResult> Device::startHandshake(const PublicKey&) {
    co_return DeviceError(DeviceErrorCode::NoSuchPeer);
}

}  // namespace tulvo::wireguard

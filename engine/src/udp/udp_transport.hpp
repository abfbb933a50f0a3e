// The engine's UDP transport: the factory through which the WireGuard device opens its one dual-stack IPv6
// UDP socket (IPv4 peers through IPv4-mapped addresses), optionally pinned to one interface.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <memory>
#include <system_error>

#include "engine/engine_status.hpp"
#include "platform/async/clock.hpp"
#include "wireguard/transport.hpp"

namespace tulvo::engine {

struct BoundSocket {
    std::error_code error;
    int fd = -1;
    uint16_t local_port = 0;
};

// Opens one non-blocking, close-on-exec dual-stack socket bound to [::]:port, pinned to `interface_index`
// when that is not 0. A port of 0 lets the system choose.
BoundSocket open_dual_stack_socket(uint16_t port, uint32_t interface_index);

class UdpTransport final : public wireguard::UdpTransportFactory {
  public:
    UdpTransport(asio::any_io_executor executor, std::shared_ptr<EngineStatus> status,
                 std::shared_ptr<async::Clock> clock);

    // build_udp_transport: a sender and a receiver over one new socket, or the system error.
    asio::awaitable<wireguard::UdpBindResult> bind(uint16_t port) override;

  private:
    // Retries a fixed port that is in use 25 times, 10 ms apart.
    asio::awaitable<BoundSocket> bind_udp_socket(uint16_t port, uint32_t interface_index);

    asio::any_io_executor executor_;
    std::shared_ptr<EngineStatus> status_;
    std::shared_ptr<async::Clock> clock_;
};

}  // namespace tulvo::engine

// Connects the WireGuard implementation's log events to the engine's log bridge.
#pragma once

#include <memory>
#include <string_view>

#include "wireguard/log.hpp"

namespace tulvo::engine {

// The target under which the WireGuard implementation's device logs.
inline constexpr std::string_view kWireGuardDeviceTarget = wireguard::kDeviceLogTarget;

// The sink every engine hands its device: each event goes through the bridge like the engine's own.
std::shared_ptr<wireguard::LogSink> wireguard_log_sink();

// Nothing to install beyond the shared sink; kept as the one-time step of the bridge.
void install_wireguard_log_bridge();

}  // namespace tulvo::engine

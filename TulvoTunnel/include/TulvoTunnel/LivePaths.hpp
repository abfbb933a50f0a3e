#pragma once

#include <asio/any_io_executor.hpp>

#include <memory>

#include "TulvoTunnel/PathSnapshot.hpp"
#include "platform/pathmonitor/PathMonitor.hpp"

namespace tulvo {

// The snapshot of one path the monitor reports.
PathSnapshot snapshotOf(const platform::NetworkPath& path);

// A new subscription to the platform path monitor; the monitor is cancelled when the stream goes.
std::shared_ptr<PathStream> livePathStream(const asio::any_io_executor& executor);

}  // namespace tulvo

// The engine's supervisor: keeps the UDP transport usable without help from the host.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>

#include "engine/engine.hpp"

namespace tulvo::engine {

// Never ends on its own; the engine's stop cancels it.
asio::awaitable<void> run_supervisor(std::shared_ptr<EngineShared> shared);

// "250ms", "1s": a back-off as a whole number and its unit.
std::string backoff_text(std::chrono::milliseconds d);

}  // namespace tulvo::engine

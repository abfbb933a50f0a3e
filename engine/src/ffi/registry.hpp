// The process-wide handle registry behind the C interface.
#pragma once

#include <memory>

#include "engine/instance.hpp"
#include "engine/tulvo_engine.h"

namespace tulvo::engine {

// Registers a started engine under the next handle (4096, 4112, ...) and returns the handle.
tulvo_handle register_engine(std::shared_ptr<EngineInstance> instance);

}  // namespace tulvo::engine

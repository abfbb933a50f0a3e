#pragma once
// The engine's C interface.
#include "engine/tulvo_engine.h"

// A control message as one line: its JSON form without any line break, then a newline.
#pragma once

#include <string>

#include "TulvoKit/ControlMessages.hpp"

namespace tulvo {

// Throws the JSON encoder's error unchanged.
std::string encodeControlLine(const ControlRequest& request);
std::string encodeControlLine(const ControlResponse& response);

}  // namespace tulvo

// Texts handed to the host through the C interface.
#pragma once

#include <string_view>

namespace tulvo::engine {

// A new NUL-terminated copy with every NUL byte left out; freed only with tulvo_string_free.
char* to_c_string(std::string_view text);

}  // namespace tulvo::engine

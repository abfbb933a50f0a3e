#include "engine/text.h"

#include <cstring>

namespace tulvo::engine {

std::string os_error_text(int err) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    return format_text("{} (os error {})", text, err);
}

}  // namespace tulvo::engine

/*
 * Hands out text in malloc memory and releases it with free; leaving out NUL bytes keeps C readers
 * from stopping early, so "a\0b" arrives as "ab".
 */
#include "ffi/c_string.hpp"

#include <cstdlib>
#include <new>

#include "engine/tulvo_engine.h"

namespace tulvo::engine {

char* to_c_string(std::string_view text) {
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out == nullptr) throw std::bad_alloc();
    size_t n = 0;
    for (char c : text) {
        if (c != '\0') out[n++] = c;
    }
    out[n] = '\0';
    return out;
}

}  // namespace tulvo::engine

extern "C" void tulvo_string_free(char* text) {
    std::free(text);
}

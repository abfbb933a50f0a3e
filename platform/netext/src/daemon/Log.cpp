#include "Log.h"

#include <cstdio>
#include <mutex>

namespace tulvo::netd::log {

namespace {
std::mutex outputLock;

void write(int level, std::string_view category, const std::string& text) {
    std::lock_guard lock(outputLock);
    std::fprintf(stderr, "<%d>[%.*s] %s\n", level, static_cast<int>(category.size()), category.data(),
                 text.c_str());
    std::fflush(stderr);
}
}  // namespace

void info(std::string_view category, const std::string& text) {
    write(6, category, text);
}
void warning(std::string_view category, const std::string& text) {
    write(4, category, text);
}
void error(std::string_view category, const std::string& text) {
    write(3, category, text);
}

}  // namespace tulvo::netd::log

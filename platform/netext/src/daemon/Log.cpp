/*
 * Sends each message to a platform logger picked by category, which logger() creates on first use
 * and keeps for the life of the process.
 */
#include "Log.hpp"

#include "platform/log/Logger.hpp"

#include <map>
#include <memory>
#include <mutex>

namespace tulvo::netd::log {

namespace {

// Our texts never carry configuration text or keys, so they are logged as public.
const platform::Logger& logger(std::string_view category) {
    static std::mutex lock;
    static std::map<std::string, std::unique_ptr<platform::Logger>, std::less<>> loggers;
    std::lock_guard guard(lock);
    auto it = loggers.find(category);
    if (it == loggers.end())
        it = loggers
                 .emplace(std::string(category),
                          std::make_unique<platform::Logger>("tulvo-netd", std::string(category)))
                 .first;
    // The reference stays valid after the lock is released because entries are never erased and
    // the map holds pointers, so later insertions do not move a logger.
    return *it->second;
}

}  // namespace

void info(std::string_view category, const std::string& text) {
    logger(category).info("%{public}s", text);
}
void warning(std::string_view category, const std::string& text) {
    logger(category).notice("%{public}s", text);
}
void error(std::string_view category, const std::string& text) {
    logger(category).error("%{public}s", text);
}

}  // namespace tulvo::netd::log

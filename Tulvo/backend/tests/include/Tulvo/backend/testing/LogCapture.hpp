/*
 * Puts a sink of its own in place as the process's log sink, gathers records under a lock and
 * hands the test copies of them.
 */
#pragma once
// Collects the log records of the process while it lives.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log/Logger.hpp"

namespace tulvo::backend::testing {

class LogCapture {
  public:
    struct Line {
        std::string category;
        platform::LogLevel level;
        std::string message;
    };

    LogCapture() : sink_(std::make_shared<Sink>()) { platform::setLogSink(sink_); }
    // Leaves no sink set instead of bringing back an earlier one, so captures can't be nested.
    ~LogCapture() { platform::setLogSink(nullptr); }

    std::vector<Line> lines() const {
        // The copy is made before the lock is released, so logging may go on while the test reads
        // it.
        std::lock_guard lock(sink_->mutex);
        return sink_->lines;
    }
    std::vector<std::string> messages(const std::string& category) const {
        std::vector<std::string> out;
        for (const auto& line : lines()) {
            if (line.category == category) out.push_back(line.message);
        }
        return out;
    }

  private:
    struct Sink : platform::LogSink {
        void write(const platform::LogRecord& record) noexcept override {
            std::lock_guard lock(mutex);
            // The texts are copied into strings of their own, so a line outlives its record.
            lines.push_back({std::string(record.category), record.level, std::string(record.message)});
        }
        mutable std::mutex mutex;
        std::vector<Line> lines;
    };
    std::shared_ptr<Sink> sink_;
};

}  // namespace tulvo::backend::testing

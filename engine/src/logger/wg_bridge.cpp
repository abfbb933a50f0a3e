/*
 * Forwards log events from the WireGuard implementation into the engine's own logging. One shared
 * sink maps the level, copies the message and fields into owned strings with the message first,
 * and passes them to on_log_event, which folds and delivers them like the engine's events. The
 * sink keeps no state of its own.
 */
#include "logger/wg_bridge.hpp"

#include <variant>
#include <vector>

#include "logger/log.hpp"

namespace tulvo::engine {
namespace {

LogLevel engine_level(wireguard::LogLevel level) {
    switch (level) {
        case wireguard::LogLevel::trace:
            return LogLevel::trace;
        case wireguard::LogLevel::debug:
            return LogLevel::debug;
        case wireguard::LogLevel::info:
            return LogLevel::info;
        case wireguard::LogLevel::warn:
            return LogLevel::warn;
        case wireguard::LogLevel::error:
            return LogLevel::error;
    }
    // Reached only by a value outside the enumerators, which is then reported at the most severe
    // level.
    return LogLevel::error;
}

class BridgeSink final : public wireguard::LogSink {
  public:
    bool enabled(wireguard::LogLevel level, std::string_view) const override {
        return log_enabled(engine_level(level));
    }

    void log(const wireguard::LogEvent& event) override {
        const LogLevel level = engine_level(event.level);
        // Checked here too, so that an event logged without asking enabled() first costs no field
        // conversion.
        if (!log_enabled(level)) return;
        std::vector<LogField> fields;
        fields.reserve(event.fields.size() + 1);
        fields.push_back(LogField{"message", std::string(event.message)});
        for (const wireguard::LogField& f : event.fields) {
            std::string value = std::visit(
                [](const auto& v) -> std::string {
                    using V = std::decay_t<decltype(v)>;
                    // Text is copied unchanged; other types go through to_text, as in log_field.
                    if constexpr (std::is_same_v<V, std::string_view>) {
                        return std::string(v);
                    } else {
                        return to_text(v);
                    }
                },
                f.value);
            fields.push_back(LogField{std::string(f.name), std::move(value)});
        }
        on_log_event(level, event.target, fields);
    }
};

}  // namespace

std::shared_ptr<wireguard::LogSink> wireguard_log_sink() {
    static const std::shared_ptr<wireguard::LogSink> sink = std::make_shared<BridgeSink>();
    return sink;
}

void install_wireguard_log_bridge() {
    (void)wireguard_log_sink();
}

}  // namespace tulvo::engine

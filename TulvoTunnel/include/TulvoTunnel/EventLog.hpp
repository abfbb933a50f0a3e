#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "TulvoTunnel/Kit.hpp"

namespace tulvo {

// The newest events of one tunnel. The logs of one provider process number their events in one
// sequence (EventLogs), so that the events of several tunnels merge in the order they happened.
class EventLog {
  public:
    static constexpr std::size_t capacity = 200;
    static constexpr std::size_t messageLimit = 300;  // user-perceived characters

    // A log numbering its events on its own, from 1.
    EventLog();
    // A log numbering its events from a sequence shared with other logs.
    explicit EventLog(std::shared_ptr<std::atomic<std::uint64_t>> numbers);

    // Redacts and shortens the message, appends the event and mirrors it to the log.
    TunnelEvent record(TunnelEvent::Kind kind, std::string_view message);

    // A copy of the kept events, oldest first.
    std::vector<TunnelEvent> events() const;

  private:
    std::shared_ptr<std::atomic<std::uint64_t>> numbers_;
    mutable std::mutex lock_;
    std::vector<TunnelEvent> events_;
};

// The event logs of the provider process, one per tunnel, a tunnel being one configuration of the
// system (the key is the configuration's identifier; empty when the system named none). The events
// of a tunnel reach only those who may see its configuration. Logs of earlier tunnels stay, up to
// maximumLogs of them; a new tunnel beyond that takes the place of the one started longest ago.
class EventLogs {
  public:
    static constexpr std::size_t maximumLogs = 32;

    EventLogs();

    // The log of the tunnel with this key, created when there is none; it becomes the most recent.
    std::shared_ptr<EventLog> forTunnel(const std::string& key);

    // The newest EventLog::capacity events of the tunnels with these keys (of every tunnel when
    // none are given), oldest first.
    std::vector<TunnelEvent> events(const std::optional<std::vector<std::string>>& keys = std::nullopt) const;

    // Drops the log of the tunnel with this key.
    void forget(const std::string& key);

  private:
    std::shared_ptr<std::atomic<std::uint64_t>> numbers_;
    mutable std::mutex lock_;
    std::vector<std::pair<std::string, std::shared_ptr<EventLog>>> logs_;  // most recently started last
};

// The first `limit` grapheme clusters of a UTF-8 text (invalid bytes become U+FFFD).
std::string prefixOfCharacters(std::string_view text, std::size_t limit);

}  // namespace tulvo

#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "TulvoTunnel/Kit.hpp"

namespace tulvo {

// The newest events of the provider process, shared by the provider and all its sessions.
class EventLog {
  public:
    static constexpr std::size_t capacity = 200;
    static constexpr std::size_t messageLimit = 300;  // user-perceived characters

    // Redacts and shortens the message, appends the event and mirrors it to the log.
    TunnelEvent record(TunnelEvent::Kind kind, std::string_view message);

    // A copy of the kept events, oldest first.
    std::vector<TunnelEvent> events() const;

  private:
    struct State {
        std::uint64_t nextID = 1;
        std::vector<TunnelEvent> events;
    };
    mutable std::mutex lock_;
    State state_;
};

// The first `limit` grapheme clusters of a UTF-8 text (invalid bytes become U+FFFD).
std::string prefixOfCharacters(std::string_view text, std::size_t limit);

}  // namespace tulvo

/*
 * Records tunnel events in bounded in-memory logs and writes each one to the system log as well.
 * Logs created by EventLogs draw their ids from one shared counter, so events of several tunnels
 * can be merged in recording order by sorting on the id. The collection has its own lock, which is
 * released before the single logs are read under theirs. When a limit is reached, the oldest
 * entries go first.
 */
#include "TulvoTunnel/EventLog.hpp"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <iterator>
#include <memory>

#include "TulvoTunnel/ProviderLog.hpp"

namespace tulvo {

// Cuts between user-visible characters, so a letter is not parted from its accents. For "e", a
// combining acute and "x" (4 bytes) with limit 1, the first boundary lies after two UTF-16 units,
// and the accented letter is kept as 3 bytes.
std::string prefixOfCharacters(std::string_view text, std::size_t limit) {
    // Every character takes at least one byte, so a short text is whole.
    if (text.size() <= limit) return std::string(text);
    const icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    std::string out;
    if (U_FAILURE(status) || !it) {
        // Without break rules, fall back to code points.
        int32_t end = unicode.moveIndex32(0, static_cast<int32_t>(limit));
        unicode.tempSubString(0, end).toUTF8String(out);
        return out;
    }
    it->setText(unicode);
    int32_t end = it->first();
    for (std::size_t count = 0; count < limit; ++count) {
        const int32_t next = it->next();
        // The text can have more bytes than the limit but fewer characters. Three two-byte letters
        // with limit 4 get here on the fourth step and are kept whole.
        if (next == icu::BreakIterator::DONE) {
            end = unicode.length();
            break;
        }
        end = next;
    }
    unicode.tempSubString(0, end).toUTF8String(out);
    return out;
}

EventLog::EventLog() : EventLog(std::make_shared<std::atomic<std::uint64_t>>(1)) {}

EventLog::EventLog(std::shared_ptr<std::atomic<std::uint64_t>> numbers) : numbers_(std::move(numbers)) {}

TunnelEvent EventLog::record(TunnelEvent::Kind kind, std::string_view message) {
    // Redaction comes before the cut, because a secret that was cut first might no longer be
    // recognised.
    const std::string text = prefixOfCharacters(Redactor::redact(std::string(message)), messageLimit);
    std::optional<TunnelEvent> event;
    {
        std::lock_guard guard(lock_);
        // The id is taken under the lock, so ids rise in stored order even when several threads
        // record at once.
        event = TunnelEvent{numbers_->fetch_add(1), currentDate(), kind, text};
        events_.push_back(*event);
        if (events_.size() > capacity) {
            events_.erase(events_.begin(),
                          events_.begin() + static_cast<std::ptrdiff_t>(events_.size() - capacity));
        }
    }
    const bool serious = kind == TunnelEvent::Kind::warning || kind == TunnelEvent::Kind::error;
    const std::string raw(rawValue(kind));
    if (serious) {
        providerlog::events().error("%{public}s: %{private}s", raw, text);
    } else {
        providerlog::events().info("%{public}s: %{private}s", raw, text);
    }
    return *event;
}

std::vector<TunnelEvent> EventLog::events() const {
    std::lock_guard guard(lock_);
    return events_;
}

EventLogs::EventLogs() : numbers_(std::make_shared<std::atomic<std::uint64_t>>(1)) {}

// The list is ordered by last request, so its front is the log that has gone unasked the longest.
// With a, b, c stored, asking for a gives b, c, a; if the list is then full, a new key drops b. A
// dropped log still works for those who hold it, but events() no longer finds it.
std::shared_ptr<EventLog> EventLogs::forTunnel(const std::string& key) {
    std::lock_guard guard(lock_);
    auto it = std::find_if(logs_.begin(), logs_.end(), [&](const auto& entry) { return entry.first == key; });
    std::shared_ptr<EventLog> log;
    if (it != logs_.end()) {
        log = std::move(it->second);
        logs_.erase(it);
    } else {
        log = std::make_shared<EventLog>(numbers_);
        if (logs_.size() >= maximumLogs) logs_.erase(logs_.begin());
    }
    logs_.emplace_back(key, log);
    return log;
}

// No key list means every log, while an empty list matches none.
std::vector<TunnelEvent> EventLogs::events(const std::optional<std::vector<std::string>>& keys) const {
    std::vector<std::shared_ptr<EventLog>> chosen;
    {
        std::lock_guard guard(lock_);
        for (const auto& [key, log] : logs_) {
            if (!keys || std::find(keys->begin(), keys->end(), key) != keys->end()) chosen.push_back(log);
        }
    }
    std::vector<TunnelEvent> merged;
    for (const auto& log : chosen) {
        auto events = log->events();
        merged.insert(merged.end(), std::make_move_iterator(events.begin()),
                      std::make_move_iterator(events.end()));
    }
    std::sort(merged.begin(), merged.end(),
              [](const TunnelEvent& a, const TunnelEvent& b) { return a.id < b.id; });
    // The merged list is held to the size of a single log, and the newest events are the ones
    // kept.
    if (merged.size() > EventLog::capacity)
        merged.erase(merged.begin(),
                     merged.begin() + static_cast<std::ptrdiff_t>(merged.size() - EventLog::capacity));
    return merged;
}

// The shared counter is left alone, so a log made later for the same key continues with higher
// ids.
void EventLogs::forget(const std::string& key) {
    std::lock_guard guard(lock_);
    std::erase_if(logs_, [&](const auto& entry) { return entry.first == key; });
}

}  // namespace tulvo

#include "TulvoTunnel/EventLog.hpp"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <memory>

#include "TulvoTunnel/ProviderLog.hpp"

namespace tulvo {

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
        if (next == icu::BreakIterator::DONE) {
            end = unicode.length();
            break;
        }
        end = next;
    }
    unicode.tempSubString(0, end).toUTF8String(out);
    return out;
}

TunnelEvent EventLog::record(TunnelEvent::Kind kind, std::string_view message) {
    const std::string text = prefixOfCharacters(Redactor::redact(std::string(message)), messageLimit);
    std::optional<TunnelEvent> event;
    {
        std::lock_guard guard(lock_);
        event = TunnelEvent{state_.nextID, currentDate(), kind, text};
        ++state_.nextID;
        state_.events.push_back(*event);
        if (state_.events.size() > capacity) {
            state_.events.erase(
                state_.events.begin(),
                state_.events.begin() + static_cast<std::ptrdiff_t>(state_.events.size() - capacity));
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
    return state_.events;
}

}  // namespace tulvo

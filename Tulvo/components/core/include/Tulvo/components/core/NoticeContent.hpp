#pragma once
// What the empty state, the notices and the error announcements of the app say and offer.
// QtCore only (the texts are localised); the widgets of Tulvo/components/EmptyState.hpp and
// Tulvo/components/ErrorAccessibility.hpp show it.

#include <optional>
#include <string>

#include "Tulvo/backend/SystemExtensionActivator.hpp"

namespace tulvo::components::core {

// How a control announces its problem to assistive technologies: an entry labelled "Error"
// with the message; none without a message.
std::optional<std::string> accessibilityErrorDescription(const std::optional<std::string>& message);

// The outcome of an import, as the user is told of it.
struct ImportNoticeText {
    std::string title;
    std::string message;  // may be empty
    friend bool operator==(const ImportNoticeText&, const ImportNoticeText&) = default;
};

// The notice block: the title, the message only when there is one, and one accessible label
// for the whole block.
struct NoticeBlockContent {
    std::string title;
    std::optional<std::string> message;
    std::string accessibilityLabel;
    friend bool operator==(const NoticeBlockContent&, const NoticeBlockContent&) = default;
};
NoticeBlockContent noticeBlock(const ImportNoticeText& notice);

// The one-line notice while the network extension needs someone, with its fix-it button.
struct ExtensionNoticeContent {
    enum class Action { none, openSettings, retry };
    std::string text;
    Action action = Action::none;
    std::string actionTitle;  // empty without an action
    friend bool operator==(const ExtensionNoticeContent&, const ExtensionNoticeContent&) = default;
};
// None without an activator or while it has nothing to say.
std::optional<ExtensionNoticeContent> extensionNotice(const backend::SystemExtensionActivator::State* state,
                                                      const std::optional<std::string>& notice);

// What the empty state shows: on a managed computer only a sentence; otherwise the import button
// (with the file-import problem as its accessibility error), the other ways to add a tunnel and,
// while there is an import notice, its block.
struct EmptyStateContent {
    bool managed = false;
    std::string managedText;
    std::optional<std::string> importError;
    std::optional<NoticeBlockContent> notice;
    friend bool operator==(const EmptyStateContent&, const EmptyStateContent&) = default;
};
// `importErrorText`: the file-import problem to announce, as the importer gives it.
EmptyStateContent emptyState(bool isManaged, const std::optional<ImportNoticeText>& notice,
                             const std::optional<std::string>& importErrorText);

// The notice block as tall as its text when that fits in 140 pixels; else a 120-pixel scroll
// view around it.
struct NoticeBlockFit {
    bool scrolls;
    int height;
    friend bool operator==(const NoticeBlockFit&, const NoticeBlockFit&) = default;
};
constexpr NoticeBlockFit fitNoticeBlock(int idealHeight) noexcept {
    return idealHeight <= 140 ? NoticeBlockFit{false, idealHeight} : NoticeBlockFit{true, 120};
}

// Whether the alert of an import notice is presented.
constexpr bool presentsImportAlert(bool hasNotice, bool suppressed) noexcept {
    return hasNotice && !suppressed;
}

}  // namespace tulvo::components::core

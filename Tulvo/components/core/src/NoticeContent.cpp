#include "Tulvo/components/core/NoticeContent.hpp"

#include "Tulvo/backend/Utf8.hpp"
#include "TulvoKit/PlatformTexts.hpp"

namespace tulvo::components::core {

namespace {

std::string errorLabel() {
    //: Label of the problem a control announces to assistive technologies, as in “Error: The MTU must be
    //: between 576 and 65535.”
    return backend::utf8(QCoreApplication::translate("Tulvo", "Error", "accessibility"));
}

}  // namespace

std::optional<std::string> accessibilityErrorDescription(const std::optional<std::string>& message) {
    if (!message) return std::nullopt;
    return errorLabel() + ": " + *message;
}

NoticeBlockContent noticeBlock(const ImportNoticeText& notice) {
    NoticeBlockContent block;
    block.title = notice.title;
    if (!notice.message.empty()) block.message = notice.message;
    // The error symbol, the title and the message, read as one.
    block.accessibilityLabel = errorLabel() + ", " + notice.title;
    if (block.message) block.accessibilityLabel += ", " + *block.message;
    return block;
}

std::optional<ExtensionNoticeContent> extensionNotice(const backend::SystemExtensionActivator::State* state,
                                                      const std::optional<std::string>& notice) {
    if (!state || !notice) return std::nullopt;
    ExtensionNoticeContent content;
    content.text = onThisPlatform(*notice);
    using Kind = backend::SystemExtensionActivator::State::Kind;
    switch (state->kind()) {
        case Kind::awaitingApproval:
            content.action = ExtensionNoticeContent::Action::openSettings;
            //: Button beside the notice that the network extension waits for approval.
            content.actionTitle =
                onThisPlatform(backend::utf8(QCoreApplication::translate("Tulvo", "Open System Settings")));
            break;
        case Kind::failed:
            content.action = ExtensionNoticeContent::Action::retry;
            //: Button beside the notice that the network extension could not be installed.
            content.actionTitle = backend::utf8(QCoreApplication::translate("Tulvo", "Retry"));
            break;
        default:
            break;
    }
    return content;
}

EmptyStateContent emptyState(bool isManaged, const std::optional<ImportNoticeText>& notice,
                             const std::optional<std::string>& importErrorText) {
    EmptyStateContent content;
    if (isManaged) {
        content.managed = true;
        //: Shown instead of the tunnel list on a managed computer that has no tunnels yet.
        content.managedText = onThisPlatform(backend::utf8(
            QCoreApplication::translate("Tulvo", "No tunnels have been assigned to this Mac yet.")));
        return content;
    }
    content.importError = importErrorText;
    if (notice) content.notice = noticeBlock(*notice);
    return content;
}

}  // namespace tulvo::components::core

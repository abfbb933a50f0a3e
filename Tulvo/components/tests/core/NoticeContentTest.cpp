#include "Tulvo/components/core/NoticeContent.hpp"

#include <gtest/gtest.h>

namespace tulvo::components::core {
namespace {

using Kind = backend::SystemExtensionActivator::State::Kind;
using Action = ExtensionNoticeContent::Action;

TEST(NoticeContentTest, AControlAnnouncesItsProblemOnlyWhenItHasOne) {
    EXPECT_EQ(accessibilityErrorDescription(std::nullopt), std::nullopt);
    EXPECT_EQ(accessibilityErrorDescription(std::string("MTU must be a number.")),
              "Error: MTU must be a number.");
}

TEST(NoticeContentTest, ANoticeBlockShowsItsMessageOnlyWhenThereIsOne) {
    const NoticeBlockContent titleOnly = noticeBlock({"Could not import 1 tunnel", ""});
    EXPECT_EQ(titleOnly.title, "Could not import 1 tunnel");
    EXPECT_EQ(titleOnly.message, std::nullopt);
    EXPECT_EQ(titleOnly.accessibilityLabel, "Error, Could not import 1 tunnel");

    const NoticeBlockContent both = noticeBlock({"Could not import 1 tunnel", "home.conf: no [Interface]"});
    EXPECT_EQ(both.message, "home.conf: no [Interface]");
    EXPECT_EQ(both.accessibilityLabel, "Error, Could not import 1 tunnel, home.conf: no [Interface]");
}

TEST(NoticeContentTest, TheExtensionNoticeOffersTheFixForItsState) {
    const struct {
        std::optional<backend::SystemExtensionActivator::State> state;
        std::optional<std::string> notice;
        std::optional<ExtensionNoticeContent> expected;
    } cases[] = {
        {Kind::awaitingApproval, "Allow Tulvo in System Settings › General › Login Items & Extensions",
         ExtensionNoticeContent{"Allow Tulvo with “sudo tulvo-netd approve”", Action::openSettings,
                                "Show How to Allow"}},
        {backend::SystemExtensionActivator::State::failed("Couldn’t install the network extension."),
         "Couldn’t install the network extension.",
         ExtensionNoticeContent{"Couldn’t install the network extension.", Action::retry, "Retry"}},
        {Kind::needsRestart, "Restart this Mac to finish installing the network extension.",
         ExtensionNoticeContent{"Restart this computer to finish installing the network extension.",
                                Action::none, ""}},
        {Kind::ready, std::nullopt, std::nullopt},
        {std::nullopt, "an activator that is not there yet", std::nullopt},
    };
    for (const auto& c : cases) {
        const backend::SystemExtensionActivator::State* state = c.state ? &*c.state : nullptr;
        EXPECT_EQ(extensionNotice(state, c.notice), c.expected) << c.notice.value_or("(none)");
    }
}

TEST(NoticeContentTest, AManagedComputerShowsOnlyItsSentence) {
    const EmptyStateContent managed =
        emptyState(true, ImportNoticeText{"Imported 2 tunnels", ""}, std::string("Imported 2 tunnels"));
    EXPECT_TRUE(managed.managed);
    EXPECT_EQ(managed.managedText, "No tunnels have been assigned to this computer yet.");
    EXPECT_EQ(managed.importError, std::nullopt);
    EXPECT_EQ(managed.notice, std::nullopt);
}

TEST(NoticeContentTest, AnUnmanagedEmptyStateCarriesTheImportProblem) {
    const EmptyStateContent quiet = emptyState(false, std::nullopt, std::nullopt);
    EXPECT_FALSE(quiet.managed);
    EXPECT_EQ(quiet.importError, std::nullopt);
    EXPECT_EQ(quiet.notice, std::nullopt);

    // A clipboard notice is shown in the block but is not the import button's problem: the
    // importer gives no error text for it.
    const ImportNoticeText clipboard{"No configuration on the clipboard", "Copy the text…"};
    const EmptyStateContent fromClipboard = emptyState(false, clipboard, std::nullopt);
    EXPECT_EQ(fromClipboard.importError, std::nullopt);
    EXPECT_EQ(fromClipboard.notice, noticeBlock(clipboard));

    const EmptyStateContent fromFiles =
        emptyState(false, ImportNoticeText{"Could not import the tunnel", "Access denied"},
                   std::string("Could not import the tunnel\nAccess denied"));
    EXPECT_EQ(fromFiles.importError, "Could not import the tunnel\nAccess denied");
}

TEST(NoticeContentTest, ALongNoticeScrolls) {
    EXPECT_EQ(fitNoticeBlock(40), (NoticeBlockFit{false, 40}));
    EXPECT_EQ(fitNoticeBlock(140), (NoticeBlockFit{false, 140}));
    EXPECT_EQ(fitNoticeBlock(141), (NoticeBlockFit{true, 120}));
}

TEST(NoticeContentTest, TheAlertShowsOnlyAnUnsuppressedNotice) {
    EXPECT_TRUE(presentsImportAlert(true, false));
    EXPECT_FALSE(presentsImportAlert(true, true));
    EXPECT_FALSE(presentsImportAlert(false, false));
}

}  // namespace
}  // namespace tulvo::components::core

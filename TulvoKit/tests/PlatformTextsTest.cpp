/*
 * Checks the replacement of phrases written for macOS with wording that fits the current system.
 * One test compares whole sentences before and after onThisPlatform; the other runs every entry of
 * the phrase table through it, so new entries are covered without a new case.
 */
#include <gtest/gtest.h>

#include "TulvoKit/PlatformTexts.hpp"

namespace tulvo {
namespace {

TEST(PlatformTexts, SentencesSayWhatIsTrueHere) {
    const struct {
        std::string_view written;
        std::string_view here;
    } cases[] = {
        {"This Mac’s tunnels are managed by your organization.",
         "This computer’s tunnels are managed by your organization."},
        {"Restart this Mac to finish installing the network extension.",
         "Restart this computer to finish installing the network extension."},
        {"macOS rejected the tunnel network settings: ", "The system rejected the tunnel network settings: "},
        {"FwMark has no effect on macOS and was ignored.", "FwMark has no effect here and was ignored."},
        {"Couldn’t read this tunnel from your Keychain. Unlock the Keychain and try again.",
         "Couldn’t read this tunnel from your keyring. Unlock the keyring and try again."},
        {"Allow Tulvo in System Settings › General › Login Items & Extensions.",
         "Allow Tulvo with “sudo tulvo-netd approve”."},
        {"Couldn’t change the login item. Check System Settings › General › Login Items & Extensions.",
         "Couldn’t change the login item. Check your desktop’s autostart settings."},
        {"This tunnel is turned off in System Settings. Turn it on under VPN, then connect again.",
         "This tunnel is turned off in the system’s VPN settings. Save it again to turn it on, then connect "
         "again."},
        {"macOS: 14.2", "System: 14.2"},
        {"Open System Settings", "Show How to Allow"},
        {"Use tulvo in Terminal", "Use tulvo in a terminal"},
        {"⌘D", "Ctrl+D"},
        {"⌘,", "Ctrl+,"},
        // A phrase may occur twice; text around it stays.
        {"this Mac and this Mac", "this computer and this computer"},
        // Sentences that name no other system are unchanged.
        {"That tunnel was removed.", "That tunnel was removed."},
        {"Macro", "Macro"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(onThisPlatform(c.written), c.here) << c.written;
    }
}

TEST(PlatformTexts, NoReplacementLeavesAPhraseOfTheTableBehind) {
    // A replacement that itself held a phrase of the table would depend on the table's order.
    for (const PlatformPhrase& phrase : platformPhrases()) {
        // Running a replacement through again must change nothing. If one contained "this Mac",
        // for example, it would come back as "this computer" and fail here.
        EXPECT_EQ(onThisPlatform(phrase.here), phrase.here) << phrase.here;
        // Each phrase must turn into its own replacement as a whole. This fails if a shorter entry
        // takes effect inside a longer one first and leaves the rest of it unmatched.
        EXPECT_EQ(onThisPlatform(phrase.written), phrase.here) << phrase.written;
    }
}

}  // namespace
}  // namespace tulvo

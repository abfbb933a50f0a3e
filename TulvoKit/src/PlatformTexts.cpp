#include "TulvoKit/PlatformTexts.hpp"

#include <array>

namespace tulvo {

namespace {

// Whole places first, then the shorter phrases that some of them contain.
constexpr std::array phrases = {
    // Where an administrator approves the network extension.
    PlatformPhrase{"in System Settings › General › Login Items & Extensions",
                   "with “sudo tulvo-netd approve”"},
    // Where a user manages the programs that start at login.
    PlatformPhrase{"Check System Settings › General › Login Items & Extensions.",
                   "Check your desktop’s autostart settings."},
    // Where a user turns a VPN configuration back on: saving the tunnel in the app enables it.
    PlatformPhrase{
        "is turned off in System Settings. Turn it on under VPN, then connect again.",
        "is turned off in the system’s VPN settings. Save it again to turn it on, then connect again."},
    // The report's line with the operating system's version.
    PlatformPhrase{"macOS: ", "System: "},
    // The button beside that notice: an administrator allows the extension with a command, so
    // the button shows how rather than opening a settings pane.
    PlatformPhrase{"Open System Settings", "Show How to Allow"},
    PlatformPhrase{"This Mac’s", "This computer’s"},
    PlatformPhrase{"this Mac’s", "this computer’s"},
    PlatformPhrase{"This Mac", "This computer"},
    PlatformPhrase{"this Mac", "this computer"},
    PlatformPhrase{"has no effect on macOS", "has no effect here"},
    PlatformPhrase{"macOS rejected", "The system rejected"},
    PlatformPhrase{"macOS no longer has", "The system no longer has"},
    PlatformPhrase{"your Keychain", "your keyring"},
    PlatformPhrase{"the Keychain", "the keyring"},
    PlatformPhrase{"in Terminal", "in a terminal"},
    PlatformPhrase{"to the Applications folder", "to the folder it was installed in"},
    PlatformPhrase{"Show in Dock", "Show in Taskbar"},
    // The modifier of the app's keyboard shortcuts, as a menu shows it beside a command.
    PlatformPhrase{"⌘", "Ctrl+"},
};

}  // namespace

std::span<const PlatformPhrase> platformPhrases() noexcept {
    return phrases;
}

std::string onThisPlatform(std::string_view text) {
    std::string out(text);
    for (const PlatformPhrase& phrase : phrases) {
        for (std::size_t at = out.find(phrase.written); at != std::string::npos;
             at = out.find(phrase.written, at + phrase.here.size())) {
            out.replace(at, phrase.written.size(), phrase.here);
        }
    }
    return out;
}

}  // namespace tulvo

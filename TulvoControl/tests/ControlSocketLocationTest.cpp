/*
 * Checks where the control socket is placed and which directories may hold it. The location tests
 * set the environment and compare the resulting path. The directory tests build a directory, or
 * something in its place, under a temporary root and see whether ensurePrivateDirectory accepts
 * it, creating it when it is absent.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "ControlTestSupport.hpp"
#include "TulvoControl/ControlSocketLocation.hpp"
#include "TulvoControl/ControlTransport.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"

namespace tulvo {
namespace {

using testing::TempDir;

// Returns the error as a value so that a test can compare it; absent means the directory was
// accepted. The call can also create the directory.
std::optional<ControlTransportError> refusal(const std::string& directory) {
    try {
        ensurePrivateDirectory(directory);
    } catch (const ControlTransportError& e) {
        return e;
    }
    return std::nullopt;
}

// Uses lstat, so a symbolic link reports its own mode and not that of its target.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

TEST(ControlSocketLocation, DefaultPathFollowsTheDataHome) {
    const std::string tail =
        std::string("/") + TulvoIdentifiers::appBundleID + "/control/" + TulvoIdentifiers::controlSocketName;
    ::setenv("HOME", "/home/someone", 1);
    ::setenv("XDG_DATA_HOME", "/data/home", 1);
    EXPECT_EQ(ControlSocketLocation::defaultSocketPath(), "/data/home" + tail);
    ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
    // A relative XDG_DATA_HOME counts as unset, and the path falls back to .local/share under
    // HOME.
    EXPECT_EQ(ControlSocketLocation::defaultSocketPath(), "/home/someone/.local/share" + tail);
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(ControlSocketLocation::defaultSocketPath(), "/home/someone/.local/share" + tail);
    // Spells the tail out, because the expectations above use the same constants as the code and
    // would follow a changed identifier unnoticed.
    EXPECT_EQ(tail, "/org.tulvo.Tulvo/control/control.sock");
}

TEST(ControlSocketLocation, DirectoryOfAPath) {
    EXPECT_EQ(controlDirectoryOf("/a/b/control.sock"), "/a/b");
    EXPECT_EQ(controlDirectoryOf("/control.sock"), "/");
    EXPECT_EQ(controlDirectoryOf("control.sock"), ".");
    // A trailing slash doesn't count as an empty last component: b is removed and /a remains.
    EXPECT_EQ(controlDirectoryOf("/a/b/"), "/a");
}

TEST(PrivateDirectory, CreatedOnAFreshAccountThenOnlyTested) {
    TempDir home;
    const std::string app = home / "share/org.tulvo.Tulvo";
    const std::string control = app + "/control";
    const mode_t old = ::umask(077);  // chmod after mkdir keeps the bits a strict umask would drop
    ensurePrivateDirectory(control);
    ::umask(old);
    EXPECT_TRUE(S_ISDIR(modeOf(app)));
    // The mask 07777 also covers the set-id and sticky bits, so the mode must be 0700 and nothing
    // more.
    EXPECT_EQ(modeOf(control) & 07777, 0700u);
    EXPECT_FALSE(refusal(control));
    // A sticky bit does not matter.
    ASSERT_EQ(::chmod(control.c_str(), 01700), 0);
    EXPECT_FALSE(refusal(control));
}

TEST(PrivateDirectory, RefusesWhatIsNotPrivate) {
    TempDir root;
    const std::string privateDir = root / "private";
    ASSERT_EQ(::mkdir(privateDir.c_str(), 0700), 0);

    const struct {
        const char* name;
        // The directory cases call chmod after mkdir because the umask may take bits from the mode
        // given to mkdir.
        std::function<void(const std::string&)> make;
        mode_t expectMode;  // the refused thing stays as it was (0 for don't care)
    } cases[] = {
        {"mode0755", [](const std::string& p) { ::mkdir(p.c_str(), 0700), ::chmod(p.c_str(), 0755); }, 0755},
        {"mode0750", [](const std::string& p) { ::mkdir(p.c_str(), 0700), ::chmod(p.c_str(), 0750); }, 0750},
        {"regularFile", [](const std::string& p) { testing::Fd(::creat(p.c_str(), 0700)); }, 0700},
        {"symlinkToPrivate", [&](const std::string& p) { (void)!::symlink(privateDir.c_str(), p.c_str()); },
         0},
    };
    for (const auto& c : cases) {
        const std::string path = root / c.name;
        c.make(path);
        // The symlink's target would be accepted by itself, so that case is refused for being a
        // link.
        const auto error = refusal(path);
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(*error, ControlTransportError::insecureDirectory(path)) << c.name;
        if (c.expectMode) {
            EXPECT_EQ(modeOf(path) & 07777, c.expectMode) << c.name;
        }
    }
}

TEST(PrivateDirectory, RefusesAnotherOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
    TempDir root;
    const std::string path = root / "theirs";
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    // The mode stays 0700, which leaves the owner as the only reason to refuse.
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    const auto error = refusal(path);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, ControlTransportError::insecureDirectory(path));
}

}  // namespace
}  // namespace tulvo

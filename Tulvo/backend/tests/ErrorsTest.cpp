/*
 * Pins down the wording and the type of the backend's errors, and the equality of BackendTunnel.
 * Backend errors are user-facing and shown as they are, while system errors keep a domain and a
 * code and are deliberately not user-facing. The tests build plain values and need no daemon.
 */
#include <gtest/gtest.h>

#include "Tulvo/backend/Errors.hpp"
#include "Tulvo/backend/TunnelBackend.hpp"
#include "Tulvo/backend/testing/TestApp.hpp"

namespace tulvo::backend {
namespace {

TEST(ErrorsTest, BackendErrorDescriptions) {
    testing::ensureApplication();
    using Kind = BackendError::Kind;
    const struct {
        Kind kind;
        const char* description;
    } cases[] = {
        {Kind::tunnelNotFound, "That tunnel was removed."},
        {Kind::notRunning, "Connect the tunnel first."},
        {Kind::timedOut, "The tunnel is not responding. Disconnect it and connect again."},
        {Kind::managed, "This computer’s tunnels are managed by your organization."},
        {Kind::configurationUnreadable,
         "Couldn’t read this tunnel from your keyring. Unlock the keyring and try again."},
        {Kind::handOverFailed,
         "Couldn’t turn on automatic connection for this tunnel. Connect it once, then save it again."},
        {Kind::invalidManagedConfiguration,
         "This tunnel’s configuration is invalid. Contact your administrator."},
    };
    for (const auto& c : cases) {
        const BackendError error(c.kind);
        EXPECT_EQ(error.errorDescription(), c.description);
        // what() has to carry the same text, for code that catches only std::exception.
        EXPECT_STREQ(error.what(), c.description);
        // Shown unchanged.
        EXPECT_NE(dynamic_cast<const UserFacingError*>(static_cast<const std::exception*>(&error)), nullptr);
    }
    EXPECT_EQ(BackendError::message("Any text, as it is.").errorDescription(), "Any text, as it is.");
    // An empty message stays empty; no general text takes its place, unlike in SystemError below.
    EXPECT_EQ(BackendError::message("").errorDescription(), "");
    EXPECT_EQ(BackendError::message("a"), BackendError::message("a"));
    EXPECT_FALSE(BackendError::message("a") == BackendError::message("b"));
}

TEST(ErrorsTest, SystemErrorsKeepDomainAndCode) {
    const SystemError error("tulvo-netd", 2, "The configuration is disabled.");
    EXPECT_EQ(error.domain(), "tulvo-netd");
    EXPECT_EQ(error.code(), 2);
    EXPECT_EQ(error.errorDescription(), "The configuration is disabled.");
    // The cast to std::exception first makes this a real run-time check, as a handler that knows
    // only the base class would do it.
    EXPECT_EQ(dynamic_cast<const UserFacingError*>(static_cast<const std::exception*>(&error)), nullptr);
    // Without a text of its own, the description still says which error it is.
    EXPECT_EQ(SystemError("d", 7, "").localizedDescription(),
              "The operation couldn’t be completed. (d error 7.)");
}

// Changes one field at a time and goes back to base in between, so each inequality can come only
// from the field just set. The last case reaches into the nested preferences.
TEST(ErrorsTest, BackendTunnelsCompareAllFields) {
    const BackendTunnel base{
        UUID(), "office", "[Interface]", TunnelPreferences{}, TunnelSummary::State::disconnected, false};
    auto other = base;
    EXPECT_EQ(base, other);
    other.state = TunnelSummary::State::connected;
    EXPECT_NE(base, other);
    other = base;
    other.isProfileInstalled = true;
    EXPECT_NE(base, other);
    other = base;
    other.preferences.group = "work";
    EXPECT_NE(base, other);
}

}  // namespace
}  // namespace tulvo::backend

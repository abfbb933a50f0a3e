/*
 * Runs configuration text and a tunnel name through TunnelConfig::importCheck and examines the
 * configuration and issues that come back. Problems with the name, notes from reading the text and
 * findings about the settings end up in one list, errors first. An error blocks saving and a
 * warning does not. The third argument gives local networks, which can add route issues but leave
 * the configuration unchanged.
 */
#include <gtest/gtest.h>

#include "TestKeys.hpp"
#include "TulvoKit/ConfigChecks.hpp"

namespace tulvo {
namespace {

using Code = ConfigIssue::Code;
using Severity = ConfigIssue::Severity;

// Raises no issue of its own, so a test that changes the name alone sees nothing but name
// problems.
const std::string Clean = "[Interface]\nPrivateKey = " + K1 +
                          "\nAddress = 10.0.0.2/24\n[Peer]\nPublicKey = " + K2 +
                          "\nAllowedIPs = 0.0.0.0/0\nEndpoint = 192.0.2.1:51820\n";

// Comparing identifiers checks which issues appear and in what order, without tying each test to
// the wording of the messages.
std::vector<std::string> ids(const std::vector<ConfigIssue>& issues) {
    std::vector<std::string> out;
    for (const auto& i : issues) out.push_back(i.id);
    return out;
}

TEST(ImportCheckTest, CleanTextCanBeSaved) {
    const ImportCheck check = TunnelConfig::importCheck(Clean, "Home", {});
    ASSERT_TRUE(check.config);
    EXPECT_EQ(check.config->name, "Home");
    EXPECT_TRUE(check.issues.empty());
    EXPECT_TRUE(check.canSave());
}

TEST(ImportCheckTest, BadNameAndUnreadableText) {
    const ImportCheck check = TunnelConfig::importCheck("[Interface]\n\nMTU = 9000\n", "", {});
    EXPECT_FALSE(check.config);
    EXPECT_FALSE(check.canSave());
    const std::vector<ConfigIssue> expected = {
        {"name.invalid", Severity::error, "The tunnel needs a name.",
         Code::invalidName(TunnelNameProblem::empty())},
        {"syntax", Severity::error, "MTU '9000' is not valid; expected a number from 68 to 4064.",
         Code::syntax(WgQuickError::Code::invalidNumber("MTU", "9000", 68, 4064)), 3},
    };
    // The one full comparison in these tests: it covers severity, message and code along with the
    // identifier.
    EXPECT_EQ(check.issues, expected);

    const ImportCheck missing = TunnelConfig::importCheck("", "Home", {});
    ASSERT_EQ(missing.issues.size(), 1u);
    // A missing section has no place in the text, so the issue carries no line.
    EXPECT_EQ(missing.issues[0].line, std::nullopt);
    EXPECT_EQ(missing.issues[0].code, Code::syntax(WgQuickError::Code::missingInterfaceSection()));
}

TEST(ImportCheckTest, BadNameKeepsTheConfiguration) {
    const ImportCheck check = TunnelConfig::importCheck(Clean, "a/b", {});
    // The name is judged apart from the text: a readable configuration is still returned, though
    // the error prevents saving it.
    ASSERT_TRUE(check.config);
    EXPECT_EQ(ids(check.issues), std::vector<std::string>{"name.invalid"});
    EXPECT_FALSE(check.canSave());
}

TEST(ImportCheckTest, ErrorsComeBeforeWarnings) {
    // Reader notes come first as collected, but every error moves ahead of them.
    const std::string text =
        "[Interface]\nPrivateKey = " + K1 + "\nFwMark = 1\nFoo = 1\n[Peer]\nPublicKey = " + K2 +
        "\nEndpoint = 192.0.2.1:0\n[Peer]\nPublicKey = " + K2 + "\nAllowedIPs = 10.0.0.0/8\n";
    const ImportCheck check = TunnelConfig::importCheck(text, " x", {});
    // Numbers in the identifiers count from one. "import.ignored-key.4" refers to the fourth line,
    // where Foo stands, and "peer.2.duplicate-key.1" says that peer 2 repeats the key of peer 1.
    // Within each severity the order of collection is kept, so the sort must be stable.
    EXPECT_EQ(ids(check.issues),
              (std::vector<std::string>{"name.invalid", "interface.no-address", "peer.1.endpoint-port-zero",
                                        "peer.2.duplicate-key.1", "import.ignored-key.4", "import.fwmark",
                                        "peer.1.no-allowed-ips", "peer.2.no-endpoint"}));
    EXPECT_EQ(ids(check.errors()),
              (std::vector<std::string>{"name.invalid", "interface.no-address", "peer.1.endpoint-port-zero",
                                        "peer.2.duplicate-key.1"}));
    EXPECT_EQ(ids(check.warnings()),
              (std::vector<std::string>{"import.ignored-key.4", "import.fwmark", "peer.1.no-allowed-ips",
                                        "peer.2.no-endpoint"}));
    EXPECT_FALSE(check.canSave());
}

TEST(ImportCheckTest, WarningsDoNotBlockAndLocalNetworksOnlyAddTheirIssues) {
    const std::string text = "[Interface]\nPrivateKey = " + K1 +
                             "\nAddress = 10.0.0.2/24\nDNS = 10.0.0.1\n[Peer]\n" + "PublicKey = " + K2 +
                             "\nAllowedIPs = 10.0.0.0/16\nEndpoint = 192.0.2.1:51820\n";
    const ImportCheck provider = TunnelConfig::importCheck(text, "Home", {});
    EXPECT_TRUE(provider.canSave());
    EXPECT_TRUE(provider.errors().empty());
    // With no errors, the warnings must be the complete list in the same order.
    EXPECT_EQ(provider.warnings(), provider.issues);
    EXPECT_EQ(ids(provider.issues), std::vector<std::string>{"dns.all-domains"});

    const ImportCheck app = TunnelConfig::importCheck(text, "Home", {*IPCIDR::parse("10.0.5.1/24")});
    EXPECT_EQ(ids(app.issues),
              (std::vector<std::string>{"route.10.0.0.0/16.local.10.0.5.0/24", "dns.all-domains"}));
    EXPECT_EQ(app.config, provider.config);
}

}  // namespace
}  // namespace tulvo

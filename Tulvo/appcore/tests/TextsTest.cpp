// The sentences for configuration problems, the one sentence for any failure, and the last error
// with its announcement.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "Tulvo/appcore/ProblemTexts.hpp"
#include "Tulvo/appcore/testing/StoreTestSupport.hpp"
#include "Tulvo/backend/SystemExtensionActivator.hpp"
#include "Tulvo/backend/testing/LogCapture.hpp"

namespace tulvo::appcore {
namespace {

using ::testing::ElementsAre;
using C = ConfigIssue::Code;
using W = WgQuickError::Code;

// Dereferences the parse result unchecked, so it is meant for literals that are known to parse.
IPCIDR cidr(const char* text) {
    return *IPCIDR::parse(text);
}

// Each code is built with sample values and its whole sentence compared, including curly quotes
// and apostrophes. Some values are formatted and others are not: the overlap count 1234 becomes
// "1,234", while MTU 1200 and table 1234 stay ungrouped. Lists are joined as prose, so three peers
// give "1, 2, and 3" and two hooks give "PostUp and PreDown".
TEST(ProblemTexts, EveryFindingHasItsSentence) {
    testing::ensureApplication();
    // Where a code names two peers, their order matters: duplicatePeerKey(3, 1) reports peer 3 as
    // the one repeating peer 1. For nested networks the narrower one comes first, since the longer
    // prefix, here the /24 of peer 2, wins the traffic. An empty peer list must still give a
    // sentence, with peer 0 in it, and not fail.
    const struct {
        C code;
        // Empty where a code has no sentence of its own, as for other. That must stay distinct
        // from an empty string, because displayText() then shows the message stored with the
        // issue.
        std::optional<std::string> text;
    } cases[] = {
        {C::mtuOutOfRange(20),
         "MTU 20 is out of range. Use a value from 68 to 4064; 1420 is the usual choice."},
        {C::mtuBelowIPv6Minimum(1200),
         "MTU 1200 is below 1280, the minimum for IPv6, and the interface has an IPv6 address. Raise the MTU "
         "to at "
         "least 1280 or remove the IPv6 address."},
        {C::peerHasOwnKey(2),
         "Peer 2 has this interface’s own public key. Enter the other side’s public key."},
        {C::peerHasNoAllowedIPs(1), "Peer 1 has no Allowed IPs, so no traffic will be sent to it."},
        {C::peerHasNoEndpoint(3),
         "Peer 3 has no endpoint and the interface has no listen port, so neither side can start the "
         "connection."},
        {C::peerEndpointPortZero(1), "Peer 1’s endpoint uses port 0. Enter the port the peer listens on."},
        {C::duplicatePeerKey(3, 1), "Peer 3 has the same public key as peer 1. Each peer needs its own key."},
        {C::allowedIPsRepeated(cidr("10.0.0.0/24"), {1, 2, 3}),
         "10.0.0.0/24 is in the Allowed IPs of peers 1, 2, and 3. Only peer 3 will receive that traffic."},
        {C::allowedIPsRepeated(cidr("10.0.0.0/24"), {}),
         "10.0.0.0/24 is in the Allowed IPs of peers . Only peer 0 will receive that traffic."},
        {C::allowedIPsNested(cidr("10.0.1.0/24"), 2, cidr("10.0.0.0/16"), 1),
         "10.0.1.0/24 of peer 2 lies inside 10.0.0.0/16 of peer 1. Traffic for 10.0.1.0/24 goes to peer 2."},
        {C::overlapsNotAllListed(10, 1234), "1,234 Allowed IPs overlaps were found; the first 10 are shown."},
        {C::defaultRouteWithoutAddress(IPCIDR::Family::v6),
         "All IPv6 traffic is routed into the tunnel, but the interface has no IPv6 address, so IPv6 will "
         "not work "
         "while the tunnel is connected."},
        {C::routesWithoutAddress(IPCIDR::Family::v4, 3),
         "3 IPv4 routes go into the tunnel, but the interface has no IPv4 address, so that traffic will not "
         "get "
         "through."},
        {C::routeOverlapsLocalNetwork(cidr("192.168.1.0/24"), cidr("192.168.0.0/16")),
         "Tunnel route 192.168.1.0/24 overlaps the network 192.168.0.0/16 this computer is on. Traffic for "
         "addresses "
         "in both may go to the wrong one while you are here."},
        {C::addressOverlapsLocalNetwork(cidr("192.168.1.2/32"), cidr("192.168.1.0/24")),
         "The tunnel address 192.168.1.2/32 overlaps the network 192.168.1.0/24 this computer is on."},
        {C::ignoredKey("this Mac"), "“this Mac” is not a setting Tulvo knows and is ignored."},
        {C::repeatedKey("DNS"),
         "DNS appears more than once; the values are combined or the last one is used."},
        {C::customTable("1234"),
         "“Table = 1234” has no effect: Tulvo adds routes to the main routing table."},
        {C::hooksNotRun({"PostUp", "PreDown"}),
         "Tulvo does not run scripts, so these are ignored: PostUp and PreDown."},
        {C::addressZoneDropped("fe80::1%en0"), "The zone was removed from the address fe80::1%en0."},
        {C::syntax(W::missingPrivateKey()), "The interface has no private key."},
        {C::syntax(W::other()), std::nullopt},
        {C::invalidName(TunnelNameProblem::tooLong()), "The name is too long. Use 64 characters or fewer."},
        {C::noAddress(), "The interface has no address. Add one under Addresses."},
        {C::noPeers(), "There is no peer, so there is nothing to connect to. Add a peer."},
        {C::dnsAppliesToAllDomains(),
         "The DNS servers will be used for all lookups while the tunnel is up. Add search domains to use "
         "them only "
         "for those domains."},
        {C::repeatedInterfaceSection(), "There is more than one [Interface] section. They are read as one."},
        {C::tableOff(), "“Table = off” has no effect: Tulvo always adds routes for the Allowed IPs."},
        {C::fwMarkIgnored(), "FwMark has no effect here and is ignored."},
        {C::saveConfigIgnored(), "SaveConfig is ignored."},
        {C::other(), std::nullopt},
    };
    for (const auto& c : cases) {
        // The rows have no names, so a failure is traced by the number of the code's kind.
        SCOPED_TRACE(static_cast<int>(c.code.kind()));
        // Two optionals are compared, so a row expecting no sentence fails if a text turns up, and
        // the other way round.
        EXPECT_EQ(localizedText(c.code), c.text);
    }
}

// These codes come from the reader of wg-quick text. The table above reaches the same sentences
// through C::syntax, so a changed wording for a missing private key has to be changed in both
// places.
TEST(ProblemTexts, EveryReaderErrorHasItsSentence) {
    testing::ensureApplication();
    // Most codes carry the offending key or value, which is put into the sentence as it was
    // written: "70000" appears unchanged beside its bounds 0 and 65535. The forbidden character
    // does not appear, as U+200B would be invisible to the reader anyway.
    const struct {
        W code;
        // Empty for other alone, which leaves the reader's own message to be shown.
        std::optional<std::string> text;
    } cases[] = {
        {W::unknownSection("Peers"), "“Peers” is not a section WireGuard knows. Use [Interface] or [Peer]."},
        {W::keyOutsideSection("Address"),
         "Address comes before any section. Put it under [Interface] or [Peer]."},
        {W::keyInWrongSection("Endpoint", WgQuickError::Section::peer),
         "Endpoint belongs in the [Peer] section."},
        {W::missingValue("MTU"), "MTU has no value."},
        {W::invalidKey("PublicKey"), "PublicKey is not a valid key. A key is 44 characters ending in “=”."},
        {W::urlSafeKey("PrivateKey"), "PrivateKey uses “-” or “_”. WireGuard keys use “+” and “/” instead."},
        {W::nonCanonicalKey("PresharedKey"),
         "PresharedKey is not a valid key. Copy it again from where it was generated."},
        {W::invalidAddress("10.0.0.300"),
         "“10.0.0.300” is not a valid address. Use a form like 10.0.0.2/32."},
        {W::invalidAllowedIP("x"), "“x” is not a valid network. Use a form like 10.0.0.0/16."},
        {W::zoneInAllowedIP("fe80::/64%en0"), "“fe80::/64%en0” has a zone, which Allowed IPs cannot have."},
        // The bounds are written as the file has them, never grouped.
        {W::invalidNumber("ListenPort", "70000", 0, 65535),
         "ListenPort is “70000”; use a number from 0 to 65535."},
        {W::invalidEndpoint("vpn"),
         "“vpn” is not a valid endpoint. Use host:port, for example vpn.example.com:51820."},
        {W::invalidDNS("1.2.3"), "“1.2.3” is not a valid DNS server or search domain."},
        {W::forbiddenCharacter(0x200B),
         "The configuration contains an invisible or control character. Remove it and try again."},
        {W::missingInterfaceSection(), "There is no [Interface] section."},
        {W::missingPrivateKey(), "The interface has no private key."},
        {W::missingPublicKey(), "A peer has no public key."},
        {W::unterminatedSectionHeader(), "A section name is missing its closing bracket."},
        {W::notKeyValue(), "This line is not of the form “Key = value”."},
        {W::missingKeyName(), "This line has a value but no key name."},
        {W::other(), std::nullopt},
    };
    for (const auto& c : cases) {
        // The number belongs to the reader's codes, so it cannot be looked up among the kinds of
        // the previous test.
        SCOPED_TRACE(static_cast<int>(c.code.kind()));
        EXPECT_EQ(localizedText(c.code), c.text);
    }
}

TEST(ProblemTexts, EveryNameProblemHasItsSentence) {
    testing::ensureApplication();
    // The sentence lists the whole forbidden set and does not single out the character that was
    // found, here the slash.
    EXPECT_EQ(localizedText(TunnelNameProblem::forbiddenCharacter('/')),
              "The name cannot contain / \\ : $ quotes, backticks or invisible characters.");
    EXPECT_EQ(localizedText(TunnelNameProblem::empty()), "Give the tunnel a name.");
    EXPECT_EQ(localizedText(TunnelNameProblem::tooLong()),
              "The name is too long. Use 64 characters or fewer.");
    EXPECT_EQ(localizedText(TunnelNameProblem::surroundingWhitespace()),
              "The name cannot start or end with a space.");
    EXPECT_EQ(localizedText(TunnelNameProblem::forbiddenFirstCharacter()),
              "The name cannot start with “-” or “.”.");
}

// The shown text is "Line N: " if there is a line, followed by the localized sentence or, failing
// that, the stored message. The cases below cover both parts in their combinations, for issues and
// for reader errors.
TEST(ProblemTexts, ALineNumberGoesInFrontAndTheChecksOwnMessageStandsInForNoSentence) {
    testing::ensureApplication();
    // The stored message differs from the localized sentence on purpose of the check: "is too
    // small" must not appear, which shows that the sentence wins whenever there is one.
    const ConfigIssue mtu("mtu", ConfigIssue::Severity::error, "MTU 20 is too small.", C::mtuOutOfRange(20),
                          4);
    EXPECT_EQ(displayText(mtu),
              "Line 4: MTU 20 is out of range. Use a value from 68 to 4064; 1420 is the usual choice.");
    // A copy that differs in the line alone, so the missing prefix can have no other cause.
    ConfigIssue noLine = mtu;
    noLine.line = std::nullopt;
    EXPECT_EQ(displayText(noLine),
              "MTU 20 is out of range. Use a value from 68 to 4064; 1420 is the usual choice.");
    // This code has no sentence, so the stored message is used, and the line prefix still goes in
    // front of it.
    const ConfigIssue other("other", ConfigIssue::Severity::warning, "Something else.", C::other(), 7);
    EXPECT_EQ(displayText(other), "Line 7: Something else.");
    // A reader code wrapped in an issue passes its lack of a sentence on, so the issue falls back
    // to its message as well.
    const ConfigIssue syntax("syntax", ConfigIssue::Severity::error, "Odd.", C::syntax(W::other()),
                             std::nullopt);
    EXPECT_EQ(displayText(syntax), "Odd.");
    EXPECT_EQ(displayText(WgQuickError(3, "The reader's words.", W::missingPublicKey())),
              "Line 3: A peer has no public key.");
    EXPECT_EQ(displayText(WgQuickError(std::nullopt, "The reader's words.", W::other())),
              "The reader's words.");
}

// Errors of the app's own types already carry or map to a readable text. System errors are judged
// by domain and code together: 15 from tulvo-netd explains the group, while 15 from another domain
// gives the fallback. The same goes for code 1.
TEST(UserFacingMessage, TheFirstRuleThatAppliesWins) {
    testing::ensureApplication();
    // The sentence the caller supplies for errors that no rule explains. It differs from every
    // specific sentence in the table, so a row shows clearly which way was taken.
    const std::string fallback = "Couldn’t connect. Try again.";
    const struct {
        const char* what;
        // An exception pointer lets unrelated exception types share one table and is also what
        // userFacingMessage() takes.
        std::exception_ptr error;
        std::string expected;
        // True for every row that ends in the fallback, since the user's sentence then hides the
        // cause. Codes 15 and 16 are logged too, although they have sentences of their own; codes
        // 1, 2 and 5 are not.
        bool logged;
    } cases[] = {
        {"a backend error", std::make_exception_ptr(backend::BackendError::timedOut()),
         "The tunnel is not responding. Disconnect it and connect again.", false},
        {"a sentence of the store", std::make_exception_ptr(backend::BackendError::message("As it is.")),
         "As it is.", false},
        {"an activation error",
         std::make_exception_ptr(backend::SystemExtensionActivator::ActivationError("Restart first.")),
         "Restart first.", false},
        {"a reader error", std::make_exception_ptr(WgQuickError(2, "x", W::missingPrivateKey())),
         "Line 2: The interface has no private key.", false},
        // tulvo-netd refuses for several reasons and says which.
        {"a refused configuration",
         std::make_exception_ptr(backend::SystemError(
             "tulvo-netd", 5, "Configurations installed by a profile cannot be changed.")),
         "Configurations installed by a profile cannot be changed.", false},
        {"a refused operation",
         std::make_exception_ptr(backend::SystemError("tulvo-netd", 5, "Only root may do this.")),
         "Only root may do this.", false},
        // What its socket answered, when no connection could be made.
        {"a socket that refuses the user",
         std::make_exception_ptr(
             backend::SystemError("tulvo-netd", 15, "tulvo-netd refused the connection.")),
         "Tulvo may not use tulvo-netd yet: your user is not in the group netdev in this session. Join it "
         "with "
         "“sudo usermod -aG netdev $USER”, then log out and log in again.",
         true},
        {"no service on the socket",
         std::make_exception_ptr(backend::SystemError("tulvo-netd", 16, "not running")),
         "tulvo-netd is not running. Start it with “sudo systemctl start tulvo-netd”.", true},
        {"a connection that could not be made otherwise",
         std::make_exception_ptr(backend::SystemError("tulvo-netd", 12, "tulvo-netd cannot be reached.")),
         fallback, true},
        {"the same codes of another domain",
         std::make_exception_ptr(backend::SystemError("org.tulvo.Tulvo.tunnel", 15, "other")), fallback,
         true},
        {"a disabled configuration", std::make_exception_ptr(backend::SystemError("tulvo-netd", 2, "off")),
         "This tunnel is turned off in the system’s VPN settings. Save it again to turn it on, then connect "
         "again.",
         false},
        {"an invalid configuration",
         std::make_exception_ptr(backend::SystemError("tulvo-netd", 1, "invalid")),
         "The system no longer has this tunnel’s VPN configuration. Edit the tunnel and save it again.",
         false},
        {"another code of the same domain",
         std::make_exception_ptr(backend::SystemError("tulvo-netd", 3, "bad request")), fallback, true},
        {"another domain",
         std::make_exception_ptr(backend::SystemError("org.tulvo.Tulvo.tunnel", 1, "missing")), fallback,
         true},
        {"any other error", std::make_exception_ptr(std::runtime_error("boom")), fallback, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each row, in place before the call, so lines of earlier rows are not
        // counted.
        backend::testing::LogCapture log;
        EXPECT_EQ(TunnelStore::userFacingMessage(c.error, fallback), c.expected);
        // Exactly one line or none: logging the same error twice would fail as well.
        EXPECT_EQ(log.messages("store").size(), c.logged ? 1u : 0u);
    }
}

// Code 13 has no sentence here, so the error reaches the log. There the line reads domain, code
// and message, with the key replaced, so the cause can be traced without exposing it.
TEST(UserFacingMessage, TheLogLineNamesDomainAndCodeWithoutKeys) {
    testing::ensureApplication();
    backend::testing::LogCapture log;
    // Written in the form a configuration has it and placed in the middle of an ordinary message,
    // since the redaction must find it without a "PrivateKey =" in front.
    const std::string key = "b3qFkJumsbzH0t3o8/4JFB8qNUBLVmFsd4KNmKOuucQ=";
    // The returned text is dropped because the log line alone is checked.
    TunnelStore::userFacingMessage(
        std::make_exception_ptr(backend::SystemError("tulvo-netd", 13, "bad key " + key)), "x");
    EXPECT_THAT(log.messages("store"), ElementsAre("tulvo-netd 13: bad key (redacted)"));
}

// A reader error is explained by its own sentence, here without a line prefix because it has no
// line. For any other exception a general sentence is given, and its own text, "x", never reaches
// the user.
TEST(UserFacingMessage, ATextThatCannotBeReadIsExplained) {
    testing::ensureApplication();
    EXPECT_EQ(TunnelStore::parseFailureMessage(
                  std::make_exception_ptr(WgQuickError(std::nullopt, "m", W::missingInterfaceSection()))),
              "There is no [Interface] section.");
    EXPECT_EQ(TunnelStore::parseFailureMessage(std::make_exception_ptr(std::runtime_error("x"))),
              "This is not a valid WireGuard configuration.");
}

// Uses the shared fixture for its store and for the announcer, which keeps what was said and the
// names to be hidden.
class LastErrorTest : public testing::StoreFixture {};

// The signal follows each real change of a tunnel's error, while an announcement is made only when
// an error is set. Repeating the same text does neither, so a screen reader is not made to say it
// twice.
TEST_F(LastErrorTest, AnErrorIsRecordedAndAnnouncedOnce) {
    // The id is copied at once, as add() returns a reference into the backend's list.
    const UUID id = backend->add("Home", testing::validText()).id;
    load();
    // Created after load(), so signals from loading are not in the count.
    QSignalSpy changes(&store(), &TunnelStore::tunnelsChanged);
    store().setLastError("Couldn’t disconnect. Try again.", id);
    store().setLastError("Couldn’t disconnect. Try again.", id);
    EXPECT_EQ(changes.count(), 1);
    // The tunnel's name and a comma go before the error, so a listener can tell which tunnel is
    // meant.
    EXPECT_THAT(announcer->said, ElementsAre("Home, Couldn’t disconnect. Try again."));
    // Clearing the error is a change to show, so the count goes from 1 to 2, but there is nothing
    // to say and the announcer stays at one entry.
    store().setLastError(std::nullopt, id);
    EXPECT_EQ(changes.count(), 2);
    EXPECT_EQ(announcer->said.size(), 1u);
    // No tunnel in the store has this id, so the error is dropped without a signal.
    store().setLastError("Lost.", UUID());
    EXPECT_EQ(changes.count(), 2);
}

// Two paths are compared: the announcer gets the full text for the user, and the log gets the same
// text with names, addresses and keys replaced.
TEST_F(LastErrorTest, TheLogOfAnAnnouncementHoldsNoNameOrAddress) {
    const UUID id = backend->add("Home", testing::validText()).id;
    load();
    // The host, address and search domain all occur in validText(), which is how the store can
    // know which names to hide.
    store().setLastError("vpn.example.net (192.0.2.7) did not answer; search domain corp.example", id);
    // The announcer hears the whole text, and the names the store's tunnels may bring into it.
    ASSERT_THAT(announcer->said,
                ElementsAre("Home, vpn.example.net (192.0.2.7) did not answer; search domain corp.example"));
    EXPECT_THAT(announcer->hidden[0].hosts, ElementsAre("vpn.example.net"));
    EXPECT_THAT(announcer->hidden[0].domains, ElementsAre("corp.example"));

    // Starts after the error was set, so the log holds just the two announcements made below.
    backend::testing::LogCapture log;
    // Passes on what the test's announcer received, so the names the store collected are the ones
    // used for hiding.
    LoggingAnnouncer().announce(announcer->said[0], announcer->hidden[0]);
    // Without names the addresses still go, as does a key.
    announce(
        "Couldn’t reach [2001:db8::1]:51820 or 192.0.2.9 with PrivateKey = "
        "JTA7RlFcZ3J9iJOeqbS/ytXg6/YBDBciLThDTllkb3o=");
    EXPECT_THAT(log.messages("announce"),
                ElementsAre("Home, host-1 (ipv4-1) did not answer; search domain domain-1",
                            "Couldn’t reach [ipv6-1]:51820 or ipv4-1 with PrivateKey = (redacted)"));
}

}  // namespace
}  // namespace tulvo::appcore

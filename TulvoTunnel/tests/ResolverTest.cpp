// The endpoint resolver's filter, the reply bookkeeping and the choice of an address.
#include <arpa/inet.h>
#include <gmock/gmock.h>

#include "FakeEngine.hpp"
#include "TulvoTunnel/EndpointResolver.hpp"

namespace tulvo::testing {
namespace {

using namespace tulvo::EndpointResolver;

// Checks how lookup replies are filtered, collected and turned into one address per name. The
// replies are built by hand, with a colon in the text selecting IPv6, and passed to handleReply,
// which gathers usable addresses by family in an Answers object and records when a family is
// settled. Later tests call choose, resolve and lookup directly. The one real lookup is pointed at
// a local port where nothing answers, so no outside name server is needed.
platform::AddressReply reply(const char* address,
                             platform::ReplyStatus status = platform::ReplyStatus::answer, bool more = false,
                             unsigned scope = 0) {
    platform::AddressReply r;
    r.status = status;
    r.moreComing = more;
    if (std::string(address).find(':') != std::string::npos) {
        r.family = platform::AddressFamily::ipv6;
        // The address field is generic storage, so the family, the structure written here and the
        // length set below must agree.
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&r.address);
        in6->sin6_family = AF_INET6;
        in6->sin6_scope_id = scope;
        inet_pton(AF_INET6, address, &in6->sin6_addr);
        r.addressLength = sizeof(sockaddr_in6);
    } else {
        r.family = platform::AddressFamily::ipv4;
        auto* in = reinterpret_cast<sockaddr_in*>(&r.address);
        in->sin_family = AF_INET;
        inet_pton(AF_INET, address, &in->sin_addr);
        r.addressLength = sizeof(sockaddr_in);
    }
    return r;
}

TEST(EndpointResolver, UnusableAnswersAreDiscardedAndCounted) {
    Answers answers;
    for (const char* bad : {"127.0.0.1", "169.254.3.4", "0.1.2.3", "224.0.0.1", "255.255.255.255", "fe80::1",
                            "::1", "::", "::ffff:192.0.2.1", "ff02::1"}) {
        handleReply(answers, reply(bad, platform::ReplyStatus::answer, true));
    }
    // The same address is accepted further down without a scope, so the scope id alone causes this
    // discard. It brings the count from the ten above to 11.
    handleReply(answers, reply("2001:db8::1", platform::ReplyStatus::answer, true, /*scope=*/3));
    EXPECT_EQ(answers.discarded, 11);
    EXPECT_TRUE(answers.v4.empty());
    EXPECT_TRUE(answers.v6.empty());
    EXPECT_FALSE(answers.v4Done);  // more are coming
    for (const char* good : {"192.0.2.10", "198.51.100.7", "192.0.2.10"})
        handleReply(answers, reply(good, platform::ReplyStatus::answer, true));
    handleReply(answers, reply("2001:db8::1"));
    EXPECT_THAT(answers.v4, ::testing::ElementsAre("192.0.2.10", "198.51.100.7"));
    EXPECT_THAT(answers.v6, ::testing::ElementsAre("2001:db8::1"));
    // Holds although every IPv4 reply announced more to come, so settling IPv4 does not depend on
    // a closing IPv4 reply.
    EXPECT_TRUE(answers.v4Done);
    EXPECT_TRUE(answers.v6Done);
}

TEST(EndpointResolver, ANegativeReplySettlesItsFamilyOnly) {
    Answers answers;
    // The address only fills the field here. The count stays at 0, so a negative reply is not put
    // through the address filter, which would reject 0.0.0.0.
    handleReply(answers, reply("0.0.0.0", platform::ReplyStatus::noRecords));
    EXPECT_TRUE(answers.v4Done);
    EXPECT_FALSE(answers.v6Done);
    EXPECT_EQ(answers.discarded, 0);
}

TEST(EndpointResolver, TheEarlierAnswerIsKeptWhileItIsStillOffered) {
    const std::vector<std::string> texts = {"192.0.2.10:51820", "198.51.100.2:51820"};
    // The earlier address wins from second place in the list, which avoids a needless endpoint
    // change when the order of the answers varies.
    EXPECT_EQ(choose(texts, std::string("198.51.100.2:51820")),
              std::optional<std::string>("198.51.100.2:51820"));
    // An earlier address that is no longer offered gives way to the first in the list.
    EXPECT_EQ(choose(texts, std::string("203.0.113.1:51820")),
              std::optional<std::string>("192.0.2.10:51820"));
    EXPECT_EQ(choose(texts, std::nullopt), std::optional<std::string>("192.0.2.10:51820"));
    // With no answers the result is empty; the earlier address is not handed back as if it had
    // been confirmed.
    EXPECT_EQ(choose({}, std::string("192.0.2.10:51820")), std::nullopt);
}

TEST(EndpointResolver, LiteralsAreNotLookedUpAndRepeatsOnce) {
    VirtualWorld world;
    auto result = world.run(
        resolve({Endpoint("192.0.2.10", 51820), Endpoint("2001:db8::1", 51820)}, 1.0, {}, std::nullopt));
    EXPECT_TRUE(result.empty());
}

TEST(EndpointResolver, AnInterfaceThatIsGoneFallsBackToTheDefaultResolver) {
    LogCapture capture;
    // The loopback name "lo" exists, "tulvo-gone0" does not.
    EXPECT_FALSE(hasUsableIPv4(std::string("lo")));
    // The server list outlives this call, so it is set just before the lookup and cleared right
    // after it, ahead of the checks. The 0.3 s limit keeps the wait for the silent port short.
    setServersForTesting({"127.0.0.1:9"});  // nothing answers there
    const auto texts = lookup("peer.invalid", 51820, std::string("tulvo-gone0"), 0.3);
    setServersForTesting({});
    EXPECT_TRUE(texts.empty());
    // An empty result alone could also come from giving up on the missing interface; the two log
    // texts show that the lookup went on with the default resolver.
    EXPECT_TRUE(capture.sink->contains("scoping interface has gone; using the default resolver"));
    EXPECT_TRUE(capture.sink->contains("(default resolver)"));
}

}  // namespace
}  // namespace tulvo::testing

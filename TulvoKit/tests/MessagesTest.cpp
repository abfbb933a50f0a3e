/*
 * Checks the JSON form of requests, responses, status and events in both directions. WireForms
 * tests hold pairs of value and text: the value must encode to exactly that text, and the text
 * must decode to an equal value. Reading tests feed texts the encoder would not write, to fix
 * which deviations are tolerated and which are refused. Refusals go through expectFailure, which
 * decodes with tryDecode so that the error can be looked at. The key, date and status at the top
 * are shared fixtures, and changing one means changing the expected texts too. The last tests
 * cover printed output and the reply callback.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TulvoKit/ControlMessages.hpp"
#include "TulvoKit/ProviderMessages.hpp"
#include "TulvoKit/WireCodec.hpp"

using namespace tulvo;
using namespace std::chrono;

namespace {

const std::string keyText = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
// Built from keyText during static initialisation, which runs in the order written within a file,
// so keyText has to stay above it. The dereference requires keyText to be a valid key.
const WGKey key = *WGKey::fromBase64(keyText);
// 20513 days and 29109 seconds after the epoch; 29109 s is 8 h 5 min 9 s, which gives the
// 2026-03-01T08:05:09Z in the expected texts. It has to be a whole second, or the round trips
// would not compare equal.
const Date startedAt = Date(seconds(1772352309));

// Members are filled by position, so neighbouring ones of the same type get different values (true
// and false, 1024 and 2048). If two of them were swapped in the struct, the exact text expected in
// the RuntimeStatus test would no longer match.
TunnelRuntimeStatus sampleStatus() {
    return TunnelRuntimeStatus{
        TunnelHealth::healthy,
        "utun4",
        EngineStats{
            51820, true, false, {EngineStats::Peer{key, "192.0.2.7:51820", 12, true, false, 1024, 2048}}},
        {{"vpn.test:51820", "192.0.2.7:51820"}},
        startedAt,
        "1.0.0",
    };
}

// Passes when the text does not decode as T. An empty debugDescription accepts whatever error
// comes back; otherwise the message must match exactly. The assertion leaves just this helper, so
// the remaining checks of the calling test still run, and error() is read only once the failure is
// certain.
template <class T>
void expectFailure(const std::string& text, const std::string& debugDescription = {}) {
    const auto result = WireCodec::tryDecode<T>(text);
    ASSERT_FALSE(result) << text;
    if (!debugDescription.empty()) {
        EXPECT_EQ(result.error().debugDescription(), debugDescription) << text;
    }
}

// Reported when the number of recognised case keys in an object is not one, so it covers both none
// and several.
const std::string oneKey = "Invalid number of keys found, expected one.";

}  // namespace

TEST(ProviderRequest, WireForms) {
    // The texts are raw literals, so \n and \" in them are JSON escapes of two characters, while
    // the values hold real line breaks and quotes. The slash in a/b stays unescaped, and an absent
    // wgQuick is left out instead of being written as null.
    const std::vector<std::pair<ProviderRequest, std::string>> cases = {
        {ProviderRequest::status(), R"({"status":{}})"},
        {ProviderRequest::events(), R"({"events":{}})"},
        {ProviderRequest::reconnect(), R"({"reconnect":{}})"},
        {ProviderRequest::store("E621E1F8-C36C-495A-93FC-0C247A3E6E5F", std::nullopt),
         R"({"store":{"tunnelID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"}})"},
        {ProviderRequest::store("id", "[Interface]\nPrivateKey = a/b+c=\nAddress = 10.0.0.0/8\n\"quoted\""),
         R"({"store":{"tunnelID":"id","wgQuick":"[Interface]\nPrivateKey = a/b+c=\nAddress = 10.0.0.0/8\n\"quoted\""}})"},
    };
    for (const auto& [request, text] : cases) {
        EXPECT_EQ(WireCodec::encode(request), text);
        EXPECT_EQ(WireCodec::decode<ProviderRequest>(text), request) << text;
    }
}

TEST(ProviderRequest, Reading) {
    // For an optional field null means the same as leaving it out.
    EXPECT_EQ(WireCodec::decode<ProviderRequest>(R"({"store":{"tunnelID":"id","wgQuick":null}})"),
              ProviderRequest::store("id", std::nullopt));
    // Unknown keys do not count towards the one expected key, neither beside the case nor inside
    // its payload.
    EXPECT_EQ(WireCodec::decode<ProviderRequest>(R"({"status":{},"extra":1})"), ProviderRequest::status());
    EXPECT_EQ(WireCodec::decode<ProviderRequest>(R"({"status":{"ignored":true}})"),
              ProviderRequest::status());
    // Three ways to miss exactly one: no key, two known keys, and one key that belongs to the
    // responses and is therefore unknown here.
    expectFailure<ProviderRequest>("{}", oneKey);
    expectFailure<ProviderRequest>(R"({"status":{},"events":{}})", oneKey);
    expectFailure<ProviderRequest>(R"({"ok":{}})", oneKey);
    // The payload must be an object even for a case that carries no values; null and an array are
    // both refused.
    expectFailure<ProviderRequest>(R"({"status":null})");
    expectFailure<ProviderRequest>(R"({"status":[]})");
    // tunnelID is required and must be a string, unlike wgQuick beside it.
    expectFailure<ProviderRequest>(R"({"store":{}})");
    expectFailure<ProviderRequest>(R"({"store":{"tunnelID":7}})");
    expectFailure<ProviderRequest>(R"(["status"])");
    expectFailure<ProviderRequest>("status");
}

TEST(ProviderResponse, WireForms) {
    const TunnelEvent event{0, startedAt, TunnelEvent::Kind::started, ""};
    // Unnamed payload values travel under the key "_0", including an empty string and an empty
    // list.
    const std::vector<std::pair<ProviderResponse, std::string>> cases = {
        {ProviderResponse::ok(), R"({"ok":{}})"},
        {ProviderResponse::failure(""), R"({"failure":{"_0":""}})"},
        {ProviderResponse::events({}), R"({"events":{"_0":[]}})"},
        {ProviderResponse::events({event}),
         R"({"events":{"_0":[{"date":"2026-03-01T08:05:09Z","id":0,"kind":"started","message":""}]}})"},
    };
    for (const auto& [response, text] : cases) {
        EXPECT_EQ(WireCodec::encode(response), text);
        EXPECT_EQ(WireCodec::decode<ProviderResponse>(text), response) << text;
    }
    // Checked by round trip alone; the exact text of a status is fixed by the RuntimeStatus test
    // below.
    const auto status = ProviderResponse::status(sampleStatus());
    EXPECT_EQ(WireCodec::decode<ProviderResponse>(WireCodec::encode(status)), status);
}

TEST(ProviderResponse, Reading) {
    expectFailure<ProviderResponse>(R"({"status":{}})");  // needs "_0"
    expectFailure<ProviderResponse>(R"({"failure":{"_0":3}})");
    expectFailure<ProviderResponse>(R"({"events":{"_0":{}}})");
    // A request case is no response case, so it counts as zero recognised keys.
    expectFailure<ProviderResponse>(R"({"reconnect":{}})", oneKey);
    // One bad element fails the whole list: raw values are case-sensitive, and "Started" is not
    // "started".
    expectFailure<ProviderResponse>(
        R"({"events":{"_0":[{"date":"2026-03-01T08:05:09Z","id":0,"kind":"Started","message":""}]}})");
    EXPECT_EQ(WireCodec::decode<ProviderResponse>(R"({"ok":{"x":1},"y":2})"), ProviderResponse::ok());
}

TEST(RuntimeStatus, KeysComeSortedWithSnakeCaseStatistics) {
    // Keys are sorted at every level of this text, whatever order the members have. The statistics
    // use snake_case names while the status around them uses camelCase. The literal is split
    // around keyText so that the key is written in one place.
    EXPECT_EQ(
        WireCodec::encode(sampleStatus()),
        R"({"engineVersion":"1.0.0","health":"healthy","interfaceName":"utun4",)"
        R"("resolvedEndpoints":{"vpn.test:51820":"192.0.2.7:51820"},"startedAt":"2026-03-01T08:05:09Z",)"
        R"("stats":{"listen_port":51820,"peers":[{"endpoint":"192.0.2.7:51820","handshake_pending":false,)"
        R"("has_session":true,"last_handshake_age_secs":12,"public_key":")" +
            keyText + R"(","rx_bytes":1024,"tx_bytes":2048}],"transport_up":true,"tun_closed":false}})");
}

TEST(RuntimeStatus, OptionalAndRequiredKeys) {
    auto status = sampleStatus();
    // An absent name and an empty map behave differently: the first drops its key from the text,
    // the second is still written as {}, because resolvedEndpoints is a required key when reading.
    status.interfaceName = std::nullopt;
    status.resolvedEndpoints.clear();
    const auto text = WireCodec::encode(status);
    EXPECT_EQ(text.find("interfaceName"), std::string::npos);
    EXPECT_NE(text.find(R"("resolvedEndpoints":{})"), std::string::npos);
    EXPECT_EQ(WireCodec::decode<TunnelRuntimeStatus>(text), status);

    // Null has to read like the dropped key, giving the same status with no interface name.
    auto withNull = json::parse(text);
    withNull["interfaceName"] = nullptr;
    EXPECT_EQ(WireCodec::decode<TunnelRuntimeStatus>(json::serialize(withNull)), status);

    // Every key of the text is in this list; interfaceName is not in the text and may be absent.
    // Each pass parses the text afresh, so exactly one key is gone at a time.
    for (const char* key : {"health", "stats", "resolvedEndpoints", "startedAt", "engineVersion"}) {
        auto missing = json::parse(text);
        missing.erase(key);
        expectFailure<TunnelRuntimeStatus>(json::serialize(missing));
    }
    auto badMap = json::parse(text);
    // A single value of the wrong type fails the map, and with it the whole status.
    badMap["resolvedEndpoints"]["a"] = 1;
    expectFailure<TunnelRuntimeStatus>(json::serialize(badMap));
    auto badDate = json::parse(text);
    // Dates are read from strings; a number is refused, not converted.
    badDate["startedAt"] = 794045109.0;
    expectFailure<TunnelRuntimeStatus>(json::serialize(badDate));
}

TEST(RuntimeStatus, HealthAndKindRawValues) {
    // Walking allCases takes in a newly added case without a change here. The text is simply the
    // raw value in quotes.
    for (auto health : TunnelHealth::allCases()) {
        const auto text = WireCodec::encode(TunnelHealth(health));
        EXPECT_EQ(text, "\"" + std::string(TunnelHealth(health).rawValue()) + "\"");
        EXPECT_EQ(WireCodec::decode<TunnelHealth>(text), health);
    }
    for (auto kind : TunnelEvent::Kind::allCases()) {
        const auto text = WireCodec::encode(TunnelEvent::Kind(kind));
        EXPECT_EQ(WireCodec::decode<TunnelEvent::Kind>(text), kind);
    }
    // The loops above would still pass if a raw value were renamed on both sides, so these two
    // spellings are fixed literally.
    EXPECT_EQ(TunnelHealth(TunnelHealth::waitingForNetwork).rawValue(), "waitingForNetwork");
    EXPECT_EQ(TunnelEvent::Kind(TunnelEvent::Kind::endpointChanged).rawValue(), "endpointChanged");
    // Matching is exact: no change of case, no trimming of the trailing blank, no snake_case form,
    // no empty string and no number.
    for (const char* bad : {"\"Healthy\"", "\"healthy \"", "\"waiting_for_network\"", "\"\"", "0"}) {
        expectFailure<TunnelHealth>(bad);
    }
    for (const char* bad : {"\"Started\"", "\"endpoint_changed\"", "\"error \""})
        expectFailure<TunnelEvent::Kind>(bad);
    EXPECT_EQ(TunnelHealth::handshakeFreshnessSeconds, 180u);
}

TEST(TunnelEvent, DatesTravelToTheSecond) {
    const TunnelEvent whole{7, startedAt, TunnelEvent::Kind::handshake, "Peer 1 completed a handshake"};
    const auto text = WireCodec::encode(whole);
    EXPECT_EQ(
        text,
        R"({"date":"2026-03-01T08:05:09Z","id":7,"kind":"handshake","message":"Peer 1 completed a handshake"})");
    EXPECT_EQ(WireCodec::decode<TunnelEvent>(text), whole);

    auto fractional = whole;
    // 08:05:09.250 is written as 08:05:09, so decoding returns the whole second and the quarter is
    // lost. Code that compares a decoded event with its source has to allow for that.
    fractional.date += milliseconds(250);
    const auto back = WireCodec::decode<TunnelEvent>(WireCodec::encode(fractional));
    EXPECT_NE(back, fractional);
    EXPECT_EQ(back, whole);

    // The largest 64-bit id, 2^64 - 1, must survive. A double holds 53 significant bits and would
    // round it to 2^64, so ids have to be read as integers.
    const TunnelEvent largest{18446744073709551615ULL, startedAt, TunnelEvent::Kind::error, ""};
    EXPECT_EQ(WireCodec::decode<TunnelEvent>(WireCodec::encode(largest)), largest);
    // Ids are unsigned and required: -1 is refused, and so is an event without one.
    expectFailure<TunnelEvent>(R"({"date":"2026-03-01T08:05:09Z","id":-1,"kind":"error","message":""})");
    expectFailure<TunnelEvent>(R"({"date":"2026-03-01T08:05:09Z","kind":"error","message":""})");
}

TEST(EngineStats, ReadsTheEngineDocument) {
    // Reads through json directly, without WireCodec. listen_port is optional and comes back as
    // nullopt, while tun_closed below is required.
    EXPECT_EQ(json::decode<EngineStats>(R"({"transport_up":true,"tun_closed":false,"peers":[]})"),
              (EngineStats{std::nullopt, true, false, {}}));
    expectFailure<EngineStats>(R"({"transport_up":true,"peers":[]})");
    // 65536 is one more than a 16-bit port can hold; it must fail instead of wrapping to 0.
    expectFailure<EngineStats>(R"({"transport_up":true,"tun_closed":false,"peers":[],"listen_port":65536})");
    // Numbers do not stand in for booleans.
    expectFailure<EngineStats>(R"({"transport_up":1,"tun_closed":false,"peers":[]})");

    // Wraps the given fields in a document with one peer whose key is valid, so that a failure
    // comes from the fields under test.
    const auto peer = [](const std::string& fields) {
        return R"({"transport_up":true,"tun_closed":false,"peers":[{"public_key":")" + keyText + "\"," +
               fields + "}]}";
    };
    // Leaves rx_bytes out on purpose: each case appends its own value, and one uses the text as it
    // is to test the missing field.
    const std::string counters = R"("has_session":false,"handshake_pending":true,"tx_bytes":0)";
    // Combines the largest counter, a null for an optional field and an unknown key; all three
    // must be accepted, and the unknown one is dropped.
    const auto read = json::decode<EngineStats>(
        peer(counters + R"(,"rx_bytes":18446744073709551615,"endpoint":null,"new_field":[1])"));
    ASSERT_EQ(read.peers.size(), 1u);
    EXPECT_EQ(read.peers[0],
              (EngineStats::Peer{key, std::nullopt, std::nullopt, false, true, 18446744073709551615ULL, 0}));
    // Absent optional fields are not written back, so the null read above disappears from the
    // text, yet reading it again gives an equal value.
    const auto written = json::encode(read);
    EXPECT_EQ(written.find("endpoint"), std::string::npos);
    EXPECT_EQ(written.find("last_handshake_age_secs"), std::string::npos);
    EXPECT_EQ(json::decode<EngineStats>(written), read);

    // 18446744073709551616 is 2^64, one past the largest counter accepted above.
    expectFailure<EngineStats>(peer(counters + R"(,"rx_bytes":18446744073709551616)"));
    expectFailure<EngineStats>(peer(counters + R"(,"rx_bytes":-1)"));
    expectFailure<EngineStats>(peer(counters));  // rx_bytes missing
    // Decodes directly instead of using expectFailure because the path is checked too. It must
    // lead to the bad field with its list index. AAAA is well-formed base64 but stands for 3
    // bytes, not the 32 of a key.
    const auto badKey = WireCodec::tryDecode<EngineStats>(
        R"({"transport_up":true,"tun_closed":false,"peers":[{"public_key":"AAAA","has_session":false,)"
        R"("handshake_pending":false,"rx_bytes":0,"tx_bytes":0}]})");
    ASSERT_FALSE(badKey);
    EXPECT_EQ(badKey.error().debugDescription(), "invalid WireGuard key");
    EXPECT_EQ(badKey.error().codingPath(), "peers[0].public_key");
}

TEST(EngineStats, PeerOrderMatters) {
    const EngineStats::Peer a{key, std::nullopt, std::nullopt, false, false, 0, 0};
    // A fresh random key makes b differ from a; with equal peers, swapping them would change
    // nothing.
    const EngineStats::Peer b{WGKey::generatePrivate(), std::nullopt, std::nullopt, false, false, 0, 0};
    EXPECT_NE((EngineStats{std::nullopt, true, false, {a, b}}),
              (EngineStats{std::nullopt, true, false, {b, a}}));
}

TEST(ControlRequest, WireForms) {
    // status takes an optional tunnel: without one its payload is empty, with one it has the same
    // shape as up or down. The payload keys of importConfig come out sorted, so replace stands
    // before wgQuick.
    const std::vector<std::pair<ControlRequest, std::string>> cases = {
        {ControlRequest::list(), R"({"list":{}})"},
        {ControlRequest::status(), R"({"status":{}})"},
        {ControlRequest::status("office"), R"({"status":{"tunnel":"office"}})"},
        {ControlRequest::up("office"), R"({"up":{"tunnel":"office"}})"},
        {ControlRequest::down("office"), R"({"down":{"tunnel":"office"}})"},
        {ControlRequest::reconnect("office"), R"({"reconnect":{"tunnel":"office"}})"},
        {ControlRequest::importConfig("home", "[Interface]\n", true),
         R"({"importConfig":{"name":"home","replace":true,"wgQuick":"[Interface]\n"}})"},
        {ControlRequest::remove("office"), R"({"remove":{"tunnel":"office"}})"},
        {ControlRequest::diagnostics("office"), R"({"diagnostics":{"tunnel":"office"}})"},
    };
    for (const auto& [request, text] : cases) {
        EXPECT_EQ(WireCodec::encode(request), text);
        EXPECT_EQ(WireCodec::decode<ControlRequest>(text), request) << text;
    }
}

TEST(ControlRequest, Reading) {
    EXPECT_EQ(WireCodec::decode<ControlRequest>(R"({"list":{"extra":1}})"), ControlRequest::list());
    // The tunnel of status is optional, so null reads as no tunnel; for up, further down, the same
    // null is an error.
    EXPECT_EQ(WireCodec::decode<ControlRequest>(R"({"status":{"tunnel":null}})"), ControlRequest::status());
    EXPECT_EQ(WireCodec::decode<ControlRequest>(R"({"up":{"tunnel":"a"},"unknown":{}})"),
              ControlRequest::up("a"));
    expectFailure<ControlRequest>("{}", oneKey);
    expectFailure<ControlRequest>(R"({"up":{"tunnel":"a"},"down":{"tunnel":"a"}})", oneKey);
    // An unknown case on its own fails, although an unknown key beside a known case is ignored.
    expectFailure<ControlRequest>(R"({"start":{"tunnel":"a"}})", oneKey);
    // replace has no default: the sender must state it, and as a boolean.
    expectFailure<ControlRequest>(R"({"importConfig":{"name":"a","wgQuick":""}})");
    expectFailure<ControlRequest>(R"({"importConfig":{"name":"a","wgQuick":"","replace":"yes"}})");
    expectFailure<ControlRequest>(R"({"up":{}})");
    expectFailure<ControlRequest>(R"({"up":{"tunnel":null}})");
    expectFailure<ControlRequest>(R"({"list":null})");
    // Optional covers absent and null, not a value of the wrong type.
    expectFailure<ControlRequest>(R"({"status":{"tunnel":5}})");
}

TEST(ControlResponse, WireForms) {
    // runtime and lastError are not set here, so their keys are missing from the expected text
    // below.
    const TunnelSummary summary{
        .id = *UUID::fromUUIDString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"),
        .name = "office",
        .state = TunnelSummary::State::connected,
        .addresses = {*IPCIDR::parse("10.0.0.2/32")},
        .routes = {*IPCIDR::parse("0.0.0.0/0")},
        .onDemand = true,
        .hasCompletedHandshake = false,
    };
    // Named payload values keep their names, unnamed ones use "_0". Here ok and failure carry
    // "message", unlike the failure of ProviderResponse, which uses "_0".
    const std::vector<std::pair<ControlResponse, std::string>> cases = {
        {ControlResponse::ok("Connected office."), R"({"ok":{"message":"Connected office."}})"},
        {ControlResponse::failure("No tunnel named x."), R"({"failure":{"message":"No tunnel named x."}})"},
        {ControlResponse::diagnostics("report"), R"({"diagnostics":{"_0":"report"}})"},
        {ControlResponse::tunnels({}), R"({"tunnels":{"_0":[]}})"},
        {ControlResponse::tunnels({summary}),
         R"({"tunnels":{"_0":[{"addresses":["10.0.0.2/32"],"hasCompletedHandshake":false,)"
         R"("id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","name":"office","onDemand":true,)"
         R"("routes":["0.0.0.0/0"],"state":"connected"}]}})"},
    };
    for (const auto& [response, text] : cases) {
        EXPECT_EQ(WireCodec::encode(response), text);
        EXPECT_EQ(WireCodec::decode<ControlResponse>(text), response) << text;
    }
    // Fills the optional fields as well and sends both forms in one list, so that neither the
    // values nor the gaps of one entry leak into the other.
    auto full = summary;
    full.runtime = sampleStatus();
    full.lastError = "Handshake timed out";
    full.hasCompletedHandshake = true;
    const auto response = ControlResponse::tunnels({full, summary});
    EXPECT_EQ(WireCodec::decode<ControlResponse>(WireCodec::encode(response)), response);
}

TEST(ControlResponse, Reading) {
    // The two payload keys are not interchangeable: "_0" is refused where "message" is due, and
    // the reverse.
    expectFailure<ControlResponse>(R"({"ok":{"_0":"x"}})");
    expectFailure<ControlResponse>(R"({"diagnostics":{"message":"x"}})");
    expectFailure<ControlResponse>(R"({"ok":{"message":"x"},"failure":{"message":"y"}})", oneKey);
    expectFailure<ControlResponse>(R"({"list":{}})", oneKey);
}

TEST(TunnelSummary, Reading) {
    // Stops right after "state": so that each case appends the state, further fields and the
    // closing brace.
    const std::string base =
        R"({"addresses":[],"hasCompletedHandshake":false,"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F",)"
        R"("name":"n","onDemand":false,"routes":[],"state":)";
    const auto summary =
        WireCodec::decode<TunnelSummary>(base + R"("reasserting","runtime":null,"lastError":null})");
    EXPECT_EQ(summary.state, TunnelSummary::State::reasserting);
    EXPECT_FALSE(summary.runtime);
    EXPECT_FALSE(summary.lastError);
    EXPECT_EQ(summary.id.uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    expectFailure<TunnelSummary>(base + R"("Reasserting"})");
    // An unknown state is an error; it is not mapped to the existing state named invalid.
    expectFailure<TunnelSummary>(base + R"("paused"})");
    // Everything but the id is valid here, so the failure comes from the malformed UUID.
    expectFailure<TunnelSummary>(R"({"addresses":[],"hasCompletedHandshake":false,"id":"nope","name":"n",)"
                                 R"("onDemand":false,"routes":[],"state":"connected"})");
    // An unknown raw value gives an empty result, whereas "invalid" is a proper state with its own
    // raw value.
    EXPECT_FALSE(TunnelSummary::State::fromRawValue("Connected"));
    EXPECT_EQ(TunnelSummary::State::fromRawValue("invalid"), TunnelSummary::State::invalid);
}

// GoogleTest prints values through the same route when an assertion fails, so the printed form
// must be the type and case name alone. Both requests carry a key in their text, and the exact
// comparison shows that none of it comes out.
TEST(Messages, StreamOutputHidesConfigurationText) {
    const auto store = ProviderRequest::store("id", "PrivateKey = " + keyText);
    const auto import = ControlRequest::importConfig("n", "PrivateKey = " + keyText, false);
    EXPECT_EQ(testing::PrintToString(store), "ProviderRequest.store");
    EXPECT_EQ(testing::PrintToString(import), "ControlRequest.importConfig");
}

TEST(ControlHandling, HandlerRepliesThroughTheCallback) {
    struct Echo : ControlHandling {
        void handle(ControlRequest request, std::function<void(ControlResponse)> reply) override {
            // Replies before handle returns, which is why the test can look at the answer straight
            // after the call and the callback may capture a local by reference.
            reply(ControlResponse::ok(std::string(request.caseName())));
        }
    } echo;
    std::optional<ControlResponse> answer;
    // Calling through the base reference exercises the virtual interface, not Echo itself.
    ControlHandling& handler = echo;
    handler.handle(ControlRequest::down("x"),
                   [&](ControlResponse response) { answer = std::move(response); });
    // Comparing the optional itself also covers a reply that never came: an empty optional is
    // unequal to any response.
    EXPECT_EQ(answer, ControlResponse::ok("down"));
}

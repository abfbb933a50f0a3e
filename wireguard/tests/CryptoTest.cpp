// Known answers computed independently (gen_vectors.py) for the primitives, the handshake
// transcript, data messages and cookies.
#include "crypto.hpp"
#include "noise.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>

using namespace tulvo::wireguard;

namespace {

// Compares the crypto primitives and the noise functions with values read from one JSON file. The
// helpers turn a named entry into bytes or a fixed-size array, and arrays into vectors, so both
// sides of a comparison have one type. The handshake tests play both roles in one process, handing
// each side's message to the other side's functions. In the transcript test the ephemeral keys,
// timestamp and indices come from the file, which makes whole messages comparable byte for byte.
// Altered messages and a wrong mac1 must be refused.
const nlohmann::json& vectors() {
    // Parsed once, on first use, and shared by the tests; a file that can't be read makes parse
    // throw.
    static const nlohmann::json v = [] {
        std::ifstream in(TULVO_WG_FIXTURES "/vectors.json");
        return nlohmann::json::parse(in);
    }();
    return v;
}

// Decodes two hex digits at a time, so "0aff" gives 10, 255; a trailing odd digit is dropped. at()
// throws when the key is absent.
std::vector<std::uint8_t> bytes(const std::string& key) {
    std::string hex = vectors().at(key).get<std::string>();
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// A wrong length is reported without stopping the test; the copy is capped at the shorter length,
// and bytes beyond a short value stay zero.
template <std::size_t N>
std::array<std::uint8_t, N> arr(const std::string& key) {
    auto v = bytes(key);
    std::array<std::uint8_t, N> a{};
    EXPECT_EQ(v.size(), N) << key;
    std::copy_n(v.begin(), std::min(N, v.size()), a.begin());
    return a;
}

template <class A>
std::vector<std::uint8_t> vec(const A& a) {
    return std::vector<std::uint8_t>(a.begin(), a.end());
}

TEST(Primitives, MatchIndependentValues) {
    auto msg = bytes("message");
    auto key = arr<32>("key32");
    EXPECT_EQ(vec(hash({})), bytes("hash_empty"));
    // Splitting the message after 10 bytes must give the hash of the joined bytes; the fixture
    // message therefore needs at least 10 bytes.
    EXPECT_EQ(vec(hash({ByteView(msg.data(), 10), ByteView(msg.data() + 10, msg.size() - 10)})),
              bytes("hash_msg"));
    EXPECT_EQ(vec(mac(key, {msg})), bytes("mac_msg"));
    EXPECT_EQ(vec(mac(ByteView(key.data(), 16), {msg})), bytes("mac16_msg"));
    EXPECT_EQ(vec(hmac(key, {msg})), bytes("hmac_msg"));
    EXPECT_EQ(vec(hmac({}, {msg})), bytes("hmac_empty_key"));
    Bytes32 a, b, c;
    kdf(key, msg, &a);
    const auto& v = vectors();
    // Gives two lowercase digits per byte, so the kdf strings in the file must be lowercase too;
    // buf holds the two digits and the terminator.
    auto hexOf = [](const Bytes32& x) {
        std::string s;
        char buf[3];
        for (auto byte : x) {
            std::snprintf(buf, sizeof buf, "%02x", byte);
            s += buf;
        }
        return s;
    };
    EXPECT_EQ(hexOf(a), v["kdf1"][0]);
    // Each call overwrites a, so its result is compared before the next call asks for more
    // outputs.
    kdf(key, msg, &a, &b);
    EXPECT_EQ(hexOf(a), v["kdf2"][0]);
    EXPECT_EQ(hexOf(b), v["kdf2"][1]);
    kdf(key, msg, &a, &b, &c);
    EXPECT_EQ(hexOf(a), v["kdf3"][0]);
    EXPECT_EQ(hexOf(b), v["kdf3"][1]);
    EXPECT_EQ(hexOf(c), v["kdf3"][2]);
    EXPECT_EQ(vec(noise::initialChainingKey()), bytes("initial_chaining_key"));
    EXPECT_EQ(vec(noise::initialHash()), bytes("initial_hash"));
    auto wall = std::chrono::system_clock::time_point(
        std::chrono::seconds(vectors()["tai64n_unix_seconds"].get<long>()) +
        std::chrono::nanoseconds(vectors()["tai64n_nanos"].get<long>()));
    EXPECT_EQ(vec(tai64n(wall)), bytes("tai64n"));
}

TEST(Primitives, ZeroDhResultFails) {
    Bytes32 out, priv = dhGenerate(), zeroPoint{};
    EXPECT_FALSE(dh(out, priv, zeroPoint));
}

// Members are initialised in declaration order, so the identities and psk must stay above the
// PeerStatics built from them. responderAsSeen is the initiator's view of the responder, and
// initiatorAsSeen the reverse.
struct Handshake : ::testing::Test {
    noise::Identity initiator = noise::Identity::fromPrivate(arr<32>("initiator_static_private"));
    noise::Identity responder = noise::Identity::fromPrivate(arr<32>("responder_static_private"));
    Bytes32 psk = arr<32>("preshared_key");
    noise::PeerStatics responderAsSeen = noise::PeerStatics::make(initiator, responder.publicKey, psk);
    noise::PeerStatics initiatorAsSeen = noise::PeerStatics::make(responder, initiator.publicKey, psk);
    std::uint32_t iIndex = vectors()["initiator_index"], rIndex = vectors()["responder_index"];
};

TEST_F(Handshake, FullTranscriptMatchesIndependentValues) {
    EXPECT_EQ(vec(initiator.publicKey), bytes("initiator_static_public"));
    EXPECT_EQ(vec(responder.publicKey), bytes("responder_static_public"));
    std::uint8_t init[noise::kInitiationSize];
    noise::InitiatorState state;
    ASSERT_TRUE(noise::createInitiation(init, state, initiator, responderAsSeen,
                                        arr<32>("initiator_ephemeral_private"), arr<12>("timestamp"),
                                        iIndex));
    // mac1 goes first because mac2 covers it: in 148 bytes, mac1 is computed over the first 116
    // and mac2 over the first 132.
    noise::writeMac1(init, sizeof init, responderAsSeen.mac1Key);
    noise::writeMac2(init, sizeof init, nullptr);
    EXPECT_EQ(std::vector<std::uint8_t>(init, init + sizeof init), bytes("initiation"));

    // With a cookie, mac2 is keyed by it.
    auto cookie = arr<16>("cookie");
    // Only the last 16 bytes change, so the mac1 written earlier still holds.
    noise::writeMac2(init, sizeof init, &cookie);
    EXPECT_EQ(std::vector<std::uint8_t>(init, init + sizeof init), bytes("initiation_with_cookie"));
    EXPECT_TRUE(noise::checkMac2(init, sizeof init, cookie));

    // Responder side.
    ASSERT_TRUE(noise::checkMac1(init, sizeof init, responder.mac1Key));
    noise::ConsumedInitiation ci;
    // The static key must be decrypted first: it tells the responder which peer's statics the
    // timestamp step needs, and ci carries the chaining key and hash from one step to the next.
    ASSERT_TRUE(noise::consumeInitiationStatic(init, ci, responder));
    EXPECT_EQ(ci.remoteStatic, initiator.publicKey);
    ASSERT_TRUE(noise::consumeInitiationTimestamp(init, ci, initiatorAsSeen));
    EXPECT_EQ(vec(ci.timestamp), bytes("timestamp"));
    EXPECT_EQ(ci.remoteIndex, iIndex);
    std::uint8_t resp[noise::kResponseSize];
    noise::TransportKeys rkeys;
    ASSERT_TRUE(noise::createResponse(resp, rkeys, ci, initiatorAsSeen,
                                      arr<32>("responder_ephemeral_private"), rIndex));
    noise::writeMac1(resp, sizeof resp, initiatorAsSeen.mac1Key);
    noise::writeMac2(resp, sizeof resp, nullptr);
    EXPECT_EQ(std::vector<std::uint8_t>(resp, resp + sizeof resp), bytes("response"));

    // Initiator consumes it: both sides hold mirrored keys.
    noise::TransportKeys ikeys;
    ASSERT_TRUE(noise::checkMac1(resp, sizeof resp, initiator.mac1Key));
    ASSERT_TRUE(noise::consumeResponse(resp, ikeys, state, initiator, responderAsSeen));
    EXPECT_EQ(vec(ikeys.send), bytes("initiator_send_key"));
    EXPECT_EQ(vec(ikeys.receive), bytes("initiator_receive_key"));
    EXPECT_EQ(rkeys.send, ikeys.receive);
    EXPECT_EQ(rkeys.receive, ikeys.send);

    // First data message, padded to 16 bytes, and its decryption.
    auto plain = bytes("plaintext");
    // The plaintext length is rounded up to a multiple of 16, so 20 bytes would take 32, with
    // zeros as padding between header and tag.
    std::vector<std::uint8_t> msg(noise::kDataHeaderSize + ((plain.size() + 15) & ~15u) + kTagSize, 0);
    std::copy(plain.begin(), plain.end(), msg.begin() + noise::kDataHeaderSize);
    DataCipher initiatorSeals(ikeys.send, DataCipher::Mode::seal);
    DataCipher responderOpens(rkeys.receive, DataCipher::Mode::open);
    DataCipher initiatorOpens(ikeys.receive, DataCipher::Mode::open);
    ASSERT_TRUE(noise::sealData(msg.data(), (plain.size() + 15) & ~15u, rIndex, 0, initiatorSeals));
    // Compared before openData, which decrypts in the same buffer and would replace the
    // ciphertext.
    EXPECT_EQ(msg, bytes("first_data"));
    ASSERT_TRUE(noise::openData(msg.data(), msg.size(), responderOpens));
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), msg.begin() + noise::kDataHeaderSize));
    auto reply = bytes("reply_data");
    ASSERT_TRUE(noise::openData(reply.data(), reply.size(), initiatorOpens));
}

TEST_F(Handshake, TamperedMessagesAreRefused) {
    std::uint8_t init[noise::kInitiationSize];
    noise::InitiatorState state;
    ASSERT_TRUE(noise::createInitiation(init, state, initiator, responderAsSeen, dhGenerate(),
                                        arr<12>("timestamp"), 1));
    noise::writeMac1(init, sizeof init, responderAsSeen.mac1Key);
    // mac1 fills bytes 116 to 131. Offsets 10, 50 and 100 change bytes it covers and 120 changes
    // mac1 itself, so checkMac1 refuses each copy and the && chain stops there.
    for (std::size_t at : {std::size_t{10}, std::size_t{50}, std::size_t{100}, std::size_t{120}}) {
        std::uint8_t copy[sizeof init];
        std::memcpy(copy, init, sizeof init);
        copy[at] ^= 1;
        noise::ConsumedInitiation ci;
        bool accepted = noise::checkMac1(copy, sizeof copy, responder.mac1Key) &&
                        noise::consumeInitiationStatic(copy, ci, responder) &&
                        noise::consumeInitiationTimestamp(copy, ci, initiatorAsSeen);
        EXPECT_FALSE(accepted) << "byte " << at;
    }
    // A responder with a different static key cannot read the initiation.
    auto stranger = noise::Identity::fromPrivate(dhGenerate());
    noise::ConsumedInitiation ci;
    EXPECT_FALSE(noise::checkMac1(init, sizeof init, stranger.mac1Key));
    // Called without regard to the failed mac1 check, to show that decryption of the static key
    // fails by itself under another private key.
    EXPECT_FALSE(noise::consumeInitiationStatic(init, ci, stranger));
}

TEST(Cookie, ReplyMatchesIndependentValuesAndOpensOnlyWithTheSentMac1) {
    auto responder = noise::Identity::fromPrivate(arr<32>("responder_static_private"));
    auto initiator = noise::Identity::fromPrivate(arr<32>("initiator_static_private"));
    auto seen = noise::PeerStatics::make(initiator, responder.publicKey, {});
    auto cookie = noise::makeCookie(arr<32>("cookie_secret"), bytes("cookie_source_address"),
                                    vectors()["cookie_source_port"].get<std::uint16_t>());
    EXPECT_EQ(vec(cookie), bytes("made_cookie"));
    auto init = bytes("initiation");
    std::uint8_t reply[noise::kCookieReplySize];
    // Offset 116 is 148 - 32, where the initiation's mac1 starts. responder.cookieKey and
    // seen.cookieKey both derive from the responder's public key, so the initiator can open what
    // the responder sealed.
    noise::createCookieReply(reply, vectors()["initiator_index"], arr<24>("cookie_nonce").data(), cookie,
                             responder.cookieKey, init.data() + 116);
    EXPECT_EQ(std::vector<std::uint8_t>(reply, reply + sizeof reply), bytes("cookie_reply"));
    Bytes16 got;
    ASSERT_TRUE(noise::consumeCookieReply(reply, got, seen.cookieKey, init.data() + 116));
    EXPECT_EQ(got, cookie);
    std::uint8_t otherMac1[16] = {};
    // Reply and key are unchanged here; the different mac1 alone must make authentication fail,
    // which ties a reply to the message it answers.
    EXPECT_FALSE(noise::consumeCookieReply(reply, got, seen.cookieKey, otherMac1));
}

}  // namespace

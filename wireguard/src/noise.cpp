/*
 * Builds and reads the WireGuard handshake, cookie and data messages in raw byte buffers. Both
 * ends carry a chaining key and a transcript hash through the same steps, so each later decryption
 * succeeds only if they agree on what came before. An initiation is read in two stages, static key
 * then timestamp, and the response turns the shared state into transport keys. The MACs are
 * written and checked apart from this, over finished messages. Callers supply buffers of the full
 * message size.
 */
#include "noise.hpp"

#include <string_view>

namespace tulvo::wireguard::noise {

namespace {

// These strings feed the hashes and must match the peer's byte for byte.
constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

ByteView view(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void mixHash(Bytes32& h, ByteView data) {
    h = hash({h, data});
}

void writeHeader(std::uint8_t* msg, std::uint8_t type) {
    msg[0] = type;
    msg[1] = msg[2] = msg[3] = 0;
}

}  // namespace

const Bytes32& initialChainingKey() {
    // Computed on first use and then shared; C++ makes the initialisation of a local static
    // thread-safe.
    static const Bytes32 ck = hash({view(kConstruction)});
    return ck;
}

const Bytes32& initialHash() {
    static const Bytes32 h = hash({initialChainingKey(), view(kIdentifier)});
    return h;
}

Identity Identity::fromPrivate(const Bytes32& privateKey) {
    Identity id;
    id.privateKey = privateKey;
    id.publicKey = dhPublic(privateKey);
    // Derived from our own public key, for messages addressed to us. PeerStatics derives the same
    // pair from the peer's key, for messages addressed to it.
    id.mac1Key = hash({view(kLabelMac1), id.publicKey});
    id.cookieKey = hash({view(kLabelCookie), id.publicKey});
    return id;
}

Identity::~Identity() {
    wipe(privateKey);
}

PeerStatics PeerStatics::make(const Identity& self, const Bytes32& peerPublic, const Bytes32& presharedKey) {
    PeerStatics p;
    p.publicKey = peerPublic;
    p.presharedKey = presharedKey;
    // The static-static secret doesn't change between handshakes, so it is computed once. If it
    // fails, the flag makes createInitiation and consumeInitiationTimestamp refuse.
    p.staticSharedOk = dh(p.staticShared, self.privateKey, peerPublic);
    p.mac1Key = hash({view(kLabelMac1), peerPublic});
    p.cookieKey = hash({view(kLabelCookie), peerPublic});
    return p;
}

PeerStatics::~PeerStatics() {
    wipe(presharedKey);
    wipe(staticShared);
}

TransportKeys::~TransportKeys() {
    wipe(send);
    wipe(receive);
}

InitiatorState::~InitiatorState() {
    wipe(chainingKey);
    wipe(hash);
    wipe(ephemeralPrivate);
}

ConsumedInitiation::~ConsumedInitiation() {
    wipe(chainingKey);
    wipe(hash);
}

bool createInitiation(std::uint8_t* msg, InitiatorState& state, const Identity& self, const PeerStatics& peer,
                      const Bytes32& ephemeralPrivate, const Tai64n& timestamp, std::uint32_t localIndex) {
    if (!peer.staticSharedOk) return false;
    // Leaves the MAC fields zero until writeMac1 and writeMac2 fill them.
    std::memset(msg, 0, kInitiationSize);
    writeHeader(msg, kTypeInitiation);
    writeLe32(msg + 4, localIndex);
    Bytes32 c = initialChainingKey();
    Bytes32 h = initialHash();
    mixHash(h, peer.publicKey);
    Bytes32 ephemeralPublic = dhPublic(ephemeralPrivate);
    kdf(c, ephemeralPublic, &c);
    std::memcpy(msg + 8, ephemeralPublic.data(), 32);
    mixHash(h, ephemeralPublic);
    Bytes32 shared, key;
    if (!dh(shared, ephemeralPrivate, peer.publicKey)) return false;
    kdf(c, shared, &c, &key);
    // The encrypted static key takes 32 + 16 = 48 bytes from offset 40, and the timestamp 12 + 16
    // = 28 from 88, ending at 116. Nonce 0 is fine because each derived key encrypts one message.
    aeadEncrypt(msg + 40, key, 0, self.publicKey, h);
    // The ciphertext is mixed in after it has been encrypted under the earlier hash; the reader
    // must keep the same order.
    mixHash(h, ByteView(msg + 40, 48));
    kdf(c, peer.staticShared, &c, &key);
    aeadEncrypt(msg + 88, key, 0, timestamp, h);
    mixHash(h, ByteView(msg + 88, 28));
    // consumeResponse resumes from this state, so it has to be kept until the reply arrives.
    state.chainingKey = c;
    state.hash = h;
    state.ephemeralPrivate = ephemeralPrivate;
    state.localIndex = localIndex;
    wipe(c);
    wipe(shared);
    wipe(key);
    return true;
}

// First stage: reveals who is calling. The caller needs out.remoteStatic to find the PeerStatics
// for the second stage. On failure out may be partly written and must not be used.
bool consumeInitiationStatic(const std::uint8_t* msg, ConsumedInitiation& out, const Identity& self) {
    Bytes32 c = initialChainingKey();
    Bytes32 h = initialHash();
    mixHash(h, self.publicKey);
    std::memcpy(out.remoteEphemeral.data(), msg + 8, 32);
    kdf(c, out.remoteEphemeral, &c);
    mixHash(h, out.remoteEphemeral);
    Bytes32 shared, key;
    bool ok = dh(shared, self.privateKey, out.remoteEphemeral);
    if (ok) {
        kdf(c, shared, &c, &key);
        ok = aeadDecrypt(out.remoteStatic.data(), key, 0, ByteView(msg + 40, 48), h);
    }
    if (ok) {
        mixHash(h, ByteView(msg + 40, 48));
        out.chainingKey = c;
        out.hash = h;
        out.remoteIndex = readLe32(msg + 4);
    }
    wipe(c);
    wipe(shared);
    wipe(key);
    return ok;
}

bool consumeInitiationTimestamp(const std::uint8_t* msg, ConsumedInitiation& io, const PeerStatics& peer) {
    if (!peer.staticSharedOk) return false;
    Bytes32 c = io.chainingKey, key;
    kdf(c, peer.staticShared, &c, &key);
    // Proves that the sender holds the static private key, as the key depends on the static-static
    // secret. The timestamp is handed back without a check of its freshness, and the chaining key
    // and hash move on only after success.
    bool ok = aeadDecrypt(io.timestamp.data(), key, 0, ByteView(msg + 88, 28), io.hash);
    if (ok) {
        mixHash(io.hash, ByteView(msg + 88, 28));
        io.chainingKey = c;
    }
    wipe(c);
    wipe(key);
    return ok;
}

bool createResponse(std::uint8_t* msg, TransportKeys& keys, const ConsumedInitiation& initiation,
                    const PeerStatics& peer, const Bytes32& ephemeralPrivate, std::uint32_t localIndex) {
    std::memset(msg, 0, kResponseSize);
    writeHeader(msg, kTypeResponse);
    writeLe32(msg + 4, localIndex);
    writeLe32(msg + 8, initiation.remoteIndex);
    Bytes32 c = initiation.chainingKey;
    Bytes32 h = initiation.hash;
    Bytes32 ephemeralPublic = dhPublic(ephemeralPrivate);
    kdf(c, ephemeralPublic, &c);
    std::memcpy(msg + 12, ephemeralPublic.data(), 32);
    mixHash(h, ephemeralPublic);
    Bytes32 shared, t, key;
    bool ok = dh(shared, ephemeralPrivate, initiation.remoteEphemeral);
    if (ok) {
        kdf(c, shared, &c);
        // The second exchange uses the initiator's static key, so only its owner can derive the
        // same keys.
        ok = dh(shared, ephemeralPrivate, peer.publicKey);
    }
    if (ok) {
        kdf(c, shared, &c);
        // Mixes the preshared key into the chaining key, the hash (through t) and the encryption
        // key, so a mismatch makes the empty payload's tag fail at the initiator.
        kdf(c, peer.presharedKey, &c, &t, &key);
        mixHash(h, t);
        aeadEncrypt(msg + 44, key, 0, {}, h);
        mixHash(h, ByteView(msg + 44, 16));
        // Responder: sends with the initiator's receive key.
        kdf(c, {}, &keys.receive, &keys.send);
    }
    wipe(c);
    wipe(h);
    wipe(shared);
    wipe(t);
    wipe(key);
    return ok;
}

bool consumeResponse(const std::uint8_t* msg, TransportKeys& keys, const InitiatorState& state,
                     const Identity& self, const PeerStatics& peer) {
    Bytes32 c = state.chainingKey;
    Bytes32 h = state.hash;
    Bytes32 remoteEphemeral;
    std::memcpy(remoteEphemeral.data(), msg + 12, 32);
    kdf(c, remoteEphemeral, &c);
    mixHash(h, remoteEphemeral);
    Bytes32 shared, t, key;
    // Mirrors createResponse from the other side: each exchange pairs the opposite halves, in the
    // same order.
    bool ok = dh(shared, state.ephemeralPrivate, remoteEphemeral);
    if (ok) {
        kdf(c, shared, &c);
        ok = dh(shared, self.privateKey, remoteEphemeral);
    }
    if (ok) {
        kdf(c, shared, &c);
        kdf(c, peer.presharedKey, &c, &t, &key);
        mixHash(h, t);
        // The payload is empty, but the decryption needs an output pointer and C++ has no
        // zero-length arrays.
        std::uint8_t empty[1];
        ok = aeadDecrypt(empty, key, 0, ByteView(msg + 44, 16), h);
    }
    // The outputs are swapped compared with createResponse, so one side's send key is the other's
    // receive key.
    if (ok) kdf(c, {}, &keys.send, &keys.receive);
    wipe(c);
    wipe(h);
    wipe(shared);
    wipe(t);
    wipe(key);
    return ok;
}

void writeMac1(std::uint8_t* msg, std::size_t size, const Bytes32& mac1Key) {
    // Covers the bytes before the field, so the rest of the message must be final by now.
    auto m = mac(mac1Key, {ByteView(msg, size - kMac1FromEnd)});
    std::memcpy(msg + size - kMac1FromEnd, m.data(), 16);
}

void writeMac2(std::uint8_t* msg, std::size_t size, const Bytes16* cookie) {
    // Without a cookie the field is zeros. With one, write mac1 first, because mac2 covers it.
    if (!cookie) {
        std::memset(msg + size - kMac2FromEnd, 0, 16);
        return;
    }
    auto m = mac(*cookie, {ByteView(msg, size - kMac2FromEnd)});
    std::memcpy(msg + size - kMac2FromEnd, m.data(), 16);
}

bool checkMac1(const std::uint8_t* msg, std::size_t size, const Bytes32& mac1Key) {
    auto m = mac(mac1Key, {ByteView(msg, size - kMac1FromEnd)});
    // Constant time, so the duration doesn't reveal how many bytes matched.
    return equalConstantTime(m.data(), msg + size - kMac1FromEnd, 16);
}

bool checkMac2(const std::uint8_t* msg, std::size_t size, const Bytes16& cookie) {
    auto m = mac(cookie, {ByteView(msg, size - kMac2FromEnd)});
    return equalConstantTime(m.data(), msg + size - kMac2FromEnd, 16);
}

Bytes16 makeCookie(const Bytes32& secret, ByteView addressBytes, std::uint16_t port) {
    // High byte first: port 51820 gives 0xCA, 0x6C. The cookie thus holds for one address and port
    // under one secret.
    std::uint8_t p[2] = {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
    return mac(secret, {addressBytes, ByteView(p, 2)});
}

void createCookieReply(std::uint8_t* msg, std::uint32_t receiverIndex, const std::uint8_t* nonce24,
                       const Bytes16& cookie, const Bytes32& cookieKey, const std::uint8_t* answeredMac1) {
    writeHeader(msg, kTypeCookieReply);
    writeLe32(msg + 4, receiverIndex);
    std::memcpy(msg + 8, nonce24, 24);
    // The MAC of the message being answered is bound in as associated data, so the reply opens
    // only for the sender of that message. The sealed cookie takes 16 + 16 = 32 bytes.
    xaeadEncrypt(msg + 32, cookieKey, nonce24, cookie, ByteView(answeredMac1, 16));
}

bool consumeCookieReply(const std::uint8_t* msg, Bytes16& cookie, const Bytes32& cookieKey,
                        const std::uint8_t* sentMac1) {
    return xaeadDecrypt(cookie.data(), cookieKey, msg + 8, ByteView(msg + 32, 32), ByteView(sentMac1, 16));
}

bool sealData(std::uint8_t* header, std::size_t paddedLength, std::uint32_t receiverIndex,
              std::uint64_t counter, DataCipher& cipher) {
    writeHeader(header, kTypeData);
    writeLe32(header + 4, receiverIndex);
    // The receiver needs this number to decrypt, since it is also the nonce; openData reads it
    // back from the same offset.
    writeLe64(header + 8, counter);
    return cipher.seal(header + kDataHeaderSize, paddedLength, counter);
}

bool openData(std::uint8_t* msg, std::size_t size, DataCipher& cipher) {
    // Must come before the counter read and the subtraction, which would otherwise go past the
    // buffer or wrap around.
    if (size < kDataMinSize) return false;
    return cipher.open(msg + kDataHeaderSize, size - kDataHeaderSize, readLe64(msg + 8));
}

}  // namespace tulvo::wireguard::noise

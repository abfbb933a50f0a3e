// The Noise IKpsk2 handshake of the protocol, its messages, macs and cookie replies. Pure
// functions over explicit inputs (ephemeral keys, timestamps and indices are passed in), so the
// transcript can be checked against independently computed values.
#pragma once

#include "crypto.hpp"
#include "data_cipher.hpp"

#include <cstdint>
#include <cstring>
#include <optional>

namespace tulvo::wireguard::noise {

inline constexpr std::uint8_t kTypeInitiation = 1;
inline constexpr std::uint8_t kTypeResponse = 2;
inline constexpr std::uint8_t kTypeCookieReply = 3;
inline constexpr std::uint8_t kTypeData = 4;

inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kCookieReplySize = 64;
inline constexpr std::size_t kDataHeaderSize = 16;
inline constexpr std::size_t kDataMinSize = kDataHeaderSize + kTagSize;

// Offsets of the two macs from the end of a handshake message.
inline constexpr std::size_t kMac1FromEnd = 32;
inline constexpr std::size_t kMac2FromEnd = 16;

// Initial chaining key and hash.
const Bytes32& initialChainingKey();
const Bytes32& initialHash();

// What one side knows about itself.
struct Identity {
    Bytes32 privateKey{};
    Bytes32 publicKey{};
    Bytes32 mac1Key{};    // HASH(LABEL_MAC1 || publicKey): checks mac1 of messages to us
    Bytes32 cookieKey{};  // HASH(LABEL_COOKIE || publicKey): encrypts our cookie replies
    static Identity fromPrivate(const Bytes32& privateKey);
    ~Identity();
};

// What one side knows about a peer.
struct PeerStatics {
    Bytes32 publicKey{};
    Bytes32 presharedKey{};  // zeros when none
    Bytes32 staticShared{};  // DH(our static, peer static), zeros when the DH failed
    bool staticSharedOk = false;
    Bytes32 mac1Key{};    // HASH(LABEL_MAC1 || peer public): mac1 of messages to the peer
    Bytes32 cookieKey{};  // HASH(LABEL_COOKIE || peer public): decrypts the peer's cookie replies
    static PeerStatics make(const Identity& self, const Bytes32& peerPublic, const Bytes32& presharedKey);
    ~PeerStatics();
};

struct TransportKeys {
    Bytes32 send{};
    Bytes32 receive{};
    ~TransportKeys();
};

// Initiator state between sending an initiation and consuming the response.
struct InitiatorState {
    Bytes32 chainingKey{};
    Bytes32 hash{};
    Bytes32 ephemeralPrivate{};
    std::uint32_t localIndex = 0;
    ~InitiatorState();
};

// Writes a 148-byte initiation (mac1 and mac2 left zero) and the initiator state.
bool createInitiation(std::uint8_t* msg, InitiatorState& state, const Identity& self, const PeerStatics& peer,
                      const Bytes32& ephemeralPrivate, const Tai64n& timestamp, std::uint32_t localIndex);

// An initiation decrypted by the responder (before it knows which peer it is).
struct ConsumedInitiation {
    Bytes32 chainingKey{};
    Bytes32 hash{};
    Bytes32 remoteEphemeral{};
    Bytes32 remoteStatic{};
    Tai64n timestamp{};
    std::uint32_t remoteIndex = 0;
    ~ConsumedInitiation();
};

// Step one: decrypts the initiator's static key. Step two (with the peer's statics found by that
// key): decrypts the timestamp. Both return false when the message does not authenticate.
bool consumeInitiationStatic(const std::uint8_t* msg, ConsumedInitiation& out, const Identity& self);
bool consumeInitiationTimestamp(const std::uint8_t* msg, ConsumedInitiation& io, const PeerStatics& peer);

// Writes a 92-byte response (macs zero) and the transport keys of the responder.
bool createResponse(std::uint8_t* msg, TransportKeys& keys, const ConsumedInitiation& initiation,
                    const PeerStatics& peer, const Bytes32& ephemeralPrivate, std::uint32_t localIndex);

// Consumes a response; on success writes the initiator's transport keys.
bool consumeResponse(const std::uint8_t* msg, TransportKeys& keys, const InitiatorState& state,
                     const Identity& self, const PeerStatics& peer);

// mac1 = MAC(mac1Key, msg[..size-32]); mac2 = MAC(cookie, msg[..size-16]) or zeros.
void writeMac1(std::uint8_t* msg, std::size_t size, const Bytes32& mac1Key);
void writeMac2(std::uint8_t* msg, std::size_t size, const Bytes16* cookie);
bool checkMac1(const std::uint8_t* msg, std::size_t size, const Bytes32& mac1Key);
bool checkMac2(const std::uint8_t* msg, std::size_t size, const Bytes16& cookie);

// Cookie = MAC(secret, source address bytes || source port big-endian).
Bytes16 makeCookie(const Bytes32& secret, ByteView addressBytes, std::uint16_t port);
// Writes a 64-byte cookie reply answering a message whose mac1 is given.
void createCookieReply(std::uint8_t* msg, std::uint32_t receiverIndex, const std::uint8_t* nonce24,
                       const Bytes16& cookie, const Bytes32& cookieKey, const std::uint8_t* answeredMac1);
// Decrypts a cookie reply with the mac1 we sent; false when it does not authenticate.
bool consumeCookieReply(const std::uint8_t* msg, Bytes16& cookie, const Bytes32& cookieKey,
                        const std::uint8_t* sentMac1);

inline std::uint32_t readLe32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}
inline std::uint64_t readLe64(const std::uint8_t* p) {
    return std::uint64_t(readLe32(p)) | std::uint64_t(readLe32(p + 4)) << 32;
}
inline void writeLe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void writeLe64(std::uint8_t* p, std::uint64_t v) {
    writeLe32(p, static_cast<std::uint32_t>(v));
    writeLe32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

// Writes the 16-byte data header; `packet` (padded plaintext, in place after the header) is
// encrypted with its tag appended. False when the cipher failed: the message must not be sent.
bool sealData(std::uint8_t* header, std::size_t paddedLength, std::uint32_t receiverIndex,
              std::uint64_t counter, DataCipher& cipher);
// Decrypts a data message in place (plaintext at msg + 16); false when it does not authenticate.
bool openData(std::uint8_t* msg, std::size_t size, DataCipher& cipher);

}  // namespace tulvo::wireguard::noise

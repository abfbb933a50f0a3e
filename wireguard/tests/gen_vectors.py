#!/usr/bin/env python3
"""Computes the known-answer values in fixtures/vectors.json independently of the C++ code
(hashlib's BLAKE2s, the `cryptography` package's X25519 and ChaCha20-Poly1305, and HChaCha20
written out here for XChaCha20-Poly1305). Run it to regenerate the fixture; the tests only read
the JSON."""
import hashlib, hmac as _unused, json, os, struct, sys
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives import serialization

RAW = serialization.Encoding.Raw
def HASH(*parts): h = hashlib.blake2s(digest_size=32); [h.update(p) for p in parts]; return h.digest()
def MAC(key, *parts): h = hashlib.blake2s(digest_size=16, key=key); [h.update(p) for p in parts]; return h.digest()
def HMAC(key, data):
    key = key + b"\0" * (64 - len(key))
    inner = HASH(bytes(k ^ 0x36 for k in key), data)
    return HASH(bytes(k ^ 0x5c for k in key), inner)
def KDF(n, key, data):
    t0 = HMAC(key, data); out = []; prev = b""
    for i in range(1, n + 1):
        prev = HMAC(t0, prev + bytes([i])); out.append(prev)
    return out
def pub(priv): return X25519PrivateKey.from_private_bytes(priv).public_key().public_bytes(RAW, serialization.PublicFormat.Raw)
def DH(priv, p): return X25519PrivateKey.from_private_bytes(priv).exchange(X25519PublicKey.from_public_bytes(p))
def AEAD(key, counter, plain, ad): return ChaCha20Poly1305(key).encrypt(b"\0" * 4 + struct.pack("<Q", counter), plain, ad)

def rotl(v, c): return ((v << c) & 0xffffffff) | (v >> (32 - c))
def qr(s, a, b, c, d):
    s[a] = (s[a] + s[b]) & 0xffffffff; s[d] = rotl(s[d] ^ s[a], 16)
    s[c] = (s[c] + s[d]) & 0xffffffff; s[b] = rotl(s[b] ^ s[c], 12)
    s[a] = (s[a] + s[b]) & 0xffffffff; s[d] = rotl(s[d] ^ s[a], 8)
    s[c] = (s[c] + s[d]) & 0xffffffff; s[b] = rotl(s[b] ^ s[c], 7)
def hchacha20(key, nonce16):
    s = [0x61707865, 0x3320646e, 0x79622d32, 0x6b206574] + list(struct.unpack("<8I", key)) + list(struct.unpack("<4I", nonce16))
    for _ in range(10):
        qr(s, 0, 4, 8, 12); qr(s, 1, 5, 9, 13); qr(s, 2, 6, 10, 14); qr(s, 3, 7, 11, 15)
        qr(s, 0, 5, 10, 15); qr(s, 1, 6, 11, 12); qr(s, 2, 7, 8, 13); qr(s, 3, 4, 9, 14)
    return struct.pack("<8I", *(s[0:4] + s[12:16]))
def XAEAD(key, nonce24, plain, ad):
    return ChaCha20Poly1305(hchacha20(key, nonce24[:16])).encrypt(b"\0" * 4 + nonce24[16:], plain, ad)

CONSTRUCTION = b"Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s"
IDENTIFIER = b"WireGuard v1 zx2c4 Jason@zx2c4.com"
CI = HASH(CONSTRUCTION); HI = HASH(CI, IDENTIFIER)

def initiation(si, sr_pub, ei, psk_unused, ts, idx, cookie=None):
    C, H = CI, HASH(HI, sr_pub)
    ei_pub = pub(ei); C = KDF(1, C, ei_pub)[0]; H = HASH(H, ei_pub)
    C, k = KDF(2, C, DH(ei, sr_pub)); static = AEAD(k, 0, pub(si), H); H = HASH(H, static)
    C, k = KDF(2, C, DH(si, sr_pub)); stamp = AEAD(k, 0, ts, H); H = HASH(H, stamp)
    msg = bytes([1, 0, 0, 0]) + struct.pack("<I", idx) + ei_pub + static + stamp
    msg += MAC(HASH(b"mac1----", sr_pub), msg)
    msg += MAC(cookie, msg) if cookie else b"\0" * 16
    return msg, C, H

def response(C, H, sr, si_pub, ei_pub, er, psk, idx, ridx):
    er_pub = pub(er); C = KDF(1, C, er_pub)[0]; H = HASH(H, er_pub)
    C = KDF(1, C, DH(er, ei_pub))[0]; C = KDF(1, C, DH(er, si_pub))[0]
    C, t, k = KDF(3, C, psk); H = HASH(H, t); empty = AEAD(k, 0, b"", H)
    msg = bytes([2, 0, 0, 0]) + struct.pack("<II", idx, ridx) + er_pub + empty
    msg += MAC(HASH(b"mac1----", si_pub), msg) + b"\0" * 16
    send_i, recv_i = KDF(2, C, b"")
    return msg, send_i, recv_i

def data(key, receiver, counter, plain):
    padded = plain + b"\0" * ((16 - len(plain) % 16) % 16)
    return bytes([4, 0, 0, 0]) + struct.pack("<IQ", receiver, counter) + AEAD(key, counter, padded, b"")

h = bytes.fromhex
si, sr = h("11" * 32), h("22" * 32)
ei, er = h("33" * 32), h("44" * 32)
psk = h("55" * 32)
ts = h("400000006553f10a1dcd6500")
i_idx, r_idx = 16909060, 84281096
plain = h("4500003800010000400166c20a0000020a000001080044ae0007000174756c766f2d636865636b2d30313233343536373839616263646566")

init, C, H = initiation(si, pub(sr), ei, psk, ts, i_idx)
resp, send_i, recv_i = response(C, H, sr, pub(si), pub(ei), er, psk, r_idx, i_idx)
first = data(send_i, r_idx, 0, plain)
reply_packet = data(recv_i, i_idx, 0, plain[:20] + plain[20:])

# Values of the same handshake that were checked against a live peer; the generator refuses to
# write a fixture that disagrees with them.
CHECKED = {
    "initiation_prefix": "01000000040302017b0d47d93427f8311160781c7c733fd89f88970aef490d8aa0ee19a4cb8a1b1481e4",
    "initiator_send_key": "a007faf842d83f5bd3be20a14e0ffcec34c84867b78b051980602713205922de",
    "initiator_receive_key": "d982d5cd10d34a7802b6c19fa441cd9164d70e4f4d62007ab416879ee8bd1b99",
    "hash_of_construction": "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36",
}
assert init.hex().startswith(CHECKED["initiation_prefix"])
assert send_i.hex() == CHECKED["initiator_send_key"] and recv_i.hex() == CHECKED["initiator_receive_key"]
assert CI.hex() == CHECKED["hash_of_construction"]

cookie = h("a1" * 16)
init_cookie, _, _ = initiation(si, pub(sr), ei, psk, ts, i_idx, cookie)
secret = h("66" * 32)
src_addr, src_port = bytes([192, 0, 2, 7]), 51820
made_cookie = MAC(secret, src_addr, struct.pack(">H", src_port))
nonce = h("77" * 24)
cookie_reply = bytes([3, 0, 0, 0]) + struct.pack("<I", i_idx) + nonce + XAEAD(HASH(b"cookie--", pub(sr)), nonce, made_cookie, init[116:132])

msg = b"The quick brown fox jumps over the lazy dog"
key32 = bytes(range(32))
k1, = KDF(1, key32, msg); k2a, k2b = KDF(2, key32, msg); k3a, k3b, k3c = KDF(3, key32, msg)
out = {
    "hash_empty": HASH(b"").hex(), "hash_msg": HASH(msg).hex(), "message": msg.hex(), "key32": key32.hex(),
    "mac_msg": MAC(key32, msg).hex(), "mac16_msg": MAC(key32[:16], msg).hex(),
    "hmac_msg": HMAC(key32, msg).hex(), "hmac_empty_key": HMAC(b"", msg).hex(),
    "kdf1": [k1.hex()], "kdf2": [k2a.hex(), k2b.hex()], "kdf3": [k3a.hex(), k3b.hex(), k3c.hex()],
    "initial_chaining_key": CI.hex(), "initial_hash": HI.hex(),
    "initiator_static_private": si.hex(), "responder_static_private": sr.hex(),
    "initiator_static_public": pub(si).hex(), "responder_static_public": pub(sr).hex(),
    "initiator_ephemeral_private": ei.hex(), "responder_ephemeral_private": er.hex(),
    "preshared_key": psk.hex(), "timestamp": ts.hex(),
    "initiator_index": i_idx, "responder_index": r_idx,
    "initiation": init.hex(), "response": resp.hex(),
    "initiator_send_key": send_i.hex(), "initiator_receive_key": recv_i.hex(),
    "plaintext": plain.hex(), "first_data": first.hex(), "reply_data": reply_packet.hex(),
    "cookie": cookie.hex(), "initiation_with_cookie": init_cookie.hex(),
    "cookie_secret": secret.hex(), "cookie_source_address": src_addr.hex(), "cookie_source_port": src_port,
    "made_cookie": made_cookie.hex(), "cookie_nonce": nonce.hex(), "cookie_reply": cookie_reply.hex(),
    "tai64n_unix_seconds": 1700000000, "tai64n_nanos": 123456789,
    "tai64n": (struct.pack(">Q", (1 << 62) + 10 + 1700000000) + struct.pack(">I", 123456789)).hex(),
}
path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "vectors.json")
with open(path, "w") as f:
    json.dump(out, f, indent=1, sort_keys=True); f.write("\n")
print("wrote", path)

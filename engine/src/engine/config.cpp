/*
 * Turns the JSON configuration text into checked engine settings, and writes keys and addresses
 * back as text. parse_config_json builds a JSON tree and hands it to ConfigReader, which walks it
 * field by field and calls the small text parsers for keys, addresses and networks. The first
 * field that fails ends the reading with one error text that names its path, and partly filled
 * settings are not handed out. The tree is wiped on success and failure alike, because it holds
 * the keys as text. Public keys are compared in canonical form and allowed networks are masked,
 * sorted and freed of repeats, so equal settings compare equal however they were written.
 */
#include "engine/config.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "TulvoKit/encoding/Base64.hpp"
#include "engine/json_reader.hpp"
#include "engine/text.hpp"

namespace tulvo::engine {

namespace {

using Kind = JsonValue::Kind;

// The key rule. Returns an empty text on success.
std::string read_key(const JsonValue& v, Key32& out) {
    if (v.kind != Kind::string) return "expected a base64 string";
    const SecureString& s = v.string;
    // 32 bytes make eleven base64 groups of four characters, the last one padded, hence 44.
    if (s.size() != 44) return "expected 44 base64 characters (a 32-byte key)";
    // Canonical encoding only: the bits of the last character that fall beyond the decoded bytes are zero.
    uint8_t scratch[33];
    // 44 characters without padding decode to 33 bytes, so scratch has one byte more than a key.
    // Such text, or text with two padding characters (31 bytes), is valid base64 but fails the
    // length check below.
    const auto n = base64Decode(std::string_view(s.data(), s.size()), scratch);
    std::string error;
    if (!n) {
        error = "is not valid base64";
    } else if (*n != 32) {
        error = "does not decode to 32 bytes";
    } else {
        std::memcpy(out.data(), scratch, 32);
    }
    // Reached on failure too, since scratch may then hold part of a key. sodium_memzero is used
    // because a plain memset before the return could be optimised away.
    sodium_memzero(scratch, sizeof scratch);
    return error;
}

// A non-negative integer written without sign, fraction or exponent, at most `max`.
bool read_uint(const JsonValue& v, uint64_t max, uint64_t& out) {
    if (v.kind != Kind::number || !v.plain_uint || v.uint_overflow || v.uint_value > max) return false;
    out = v.uint_value;
    return true;
}

// A decimal number of at most `digits` digits, without sign or space, at most `max`.
template <class T>
bool parse_decimal(std::string_view s, size_t digits, uint64_t max, T& out) {
    // The digit limit also keeps v from overflowing: the callers allow at most 10 digits, which
    // fit easily in 64 bits. Leading zeros count as digits, so "00080" is port 80 but "000080" is
    // refused.
    if (s.empty() || s.size() > digits) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > max) return false;
    out = static_cast<T>(v);
    return true;
}

// Port 0 passes here; the peer reader refuses it for endpoints.
bool parse_port(std::string_view s, uint16_t& port) {
    return parse_decimal(s, 5, 65535, port);
}

bool parse_u32(std::string_view s, uint32_t& out) {
    return parse_decimal(s, 10, UINT32_MAX, out);
}

// Leaves the four address bytes at the front of the 16-byte array and zeros behind them. The text
// is copied because inet_pton needs a terminating NUL, which a string_view does not promise; 15
// characters is the longest dotted form.
bool parse_ipv4(std::string_view s, std::array<uint8_t, 16>& addr) {
    if (s.empty() || s.size() > 15) return false;
    char buf[16];
    std::memcpy(buf, s.data(), s.size());
    buf[s.size()] = 0;
    addr.fill(0);
    return inet_pton(AF_INET, buf, addr.data()) == 1;
}

// As for IPv4; 45 characters is the longest text form, six full groups followed by a dotted IPv4
// tail.
bool parse_ipv6(std::string_view s, std::array<uint8_t, 16>& addr) {
    if (s.empty() || s.size() > 45) return false;
    char buf[46];
    std::memcpy(buf, s.data(), s.size());
    buf[s.size()] = 0;
    return inet_pton(AF_INET6, buf, addr.data()) == 1;
}

// Brackets decide the family, because an IPv6 address has colons of its own. In "[fe80::1%4]:80"
// the bracket closes at index 10, the host is "fe80::1%4", the part after % gives scope 4 and the
// port starts at index 12.
bool parse_socket_address(std::string_view s, wireguard::SocketAddress& out) {
    std::array<uint8_t, 16> addr{};
    uint16_t port = 0;
    if (!s.empty() && s.front() == '[') {
        const size_t close = s.find(']');
        if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
        std::string_view host = s.substr(1, close - 1);
        uint32_t scope_id = 0;
        const size_t pct = host.find('%');
        if (pct != std::string_view::npos) {
            // The scope must be a number: an interface name such as "%en0", or nothing after the
            // %, fails.
            if (!parse_u32(host.substr(pct + 1), scope_id)) return false;
            host = host.substr(0, pct);
        }
        if (!parse_ipv6(host, addr) || !parse_port(s.substr(close + 2), port)) return false;
        out = wireguard::SocketAddress::v6(addr, port, 0, scope_id);
        return true;
    }
    const size_t colon = s.rfind(':');
    if (colon == std::string_view::npos) return false;
    // An IPv6 address without brackets fails here: "::1:80" splits at the last colon into "::1"
    // and "80", and "::1" is not IPv4.
    if (!parse_ipv4(s.substr(0, colon), addr) || !parse_port(s.substr(colon + 1), port)) return false;
    out = wireguard::SocketAddress::v4({addr[0], addr[1], addr[2], addr[3]}, port);
    return true;
}

bool parse_prefix_len(std::string_view s, uint8_t max, uint8_t& out) {
    return parse_decimal(s, 3, max, out);
}

// A dotted contiguous IPv4 netmask as a prefix length.
bool parse_netmask(std::string_view s, uint8_t& out) {
    std::array<uint8_t, 16> m{};
    if (!parse_ipv4(s, m)) return false;
    const uint32_t mask = (uint32_t{m[0]} << 24) | (uint32_t{m[1]} << 16) | (uint32_t{m[2]} << 8) | m[3];
    const uint32_t inverted = ~mask;
    if ((inverted & (inverted + 1)) != 0) return false;  // ones must be contiguous from the top
    out = static_cast<uint8_t>(__builtin_popcount(mask));
    return true;
}

// Accepts an address alone, which means a single host (/32 or /128), or one followed by a prefix
// length. IPv4 also takes a dotted netmask after the slash. Host bits are cleared rather than
// refused.
bool parse_network(std::string_view s, wireguard::IpNetwork& out) {
    std::string_view addr = s;
    std::string_view len;
    bool has_len = false;
    const size_t slash = s.find('/');
    if (slash != std::string_view::npos) {
        if (s.find('/', slash + 1) != std::string_view::npos) return false;
        addr = s.substr(0, slash);
        len = s.substr(slash + 1);
        has_len = true;
    }
    std::array<uint8_t, 16> bytes_of{};
    uint8_t prefix = 0;
    bool v6 = false;
    if (parse_ipv4(addr, bytes_of)) {
        prefix = 32;
        // A slash with nothing behind it is refused, as both parsers reject empty text.
        if (has_len && !parse_prefix_len(len, 32, prefix) && !parse_netmask(len, prefix)) return false;
    } else if (parse_ipv6(addr, bytes_of)) {
        v6 = true;
        prefix = 128;
        if (has_len && !parse_prefix_len(len, 128, prefix)) return false;
    } else {
        return false;
    }
    const size_t bytes = v6 ? 16 : 4;
    for (size_t i = 0; i < bytes; ++i) {
        const int keep = static_cast<int>(prefix) - static_cast<int>(i * 8);
        if (keep <= 0) {
            bytes_of[i] = 0;
        } else if (keep < 8) {
            bytes_of[i] &= static_cast<uint8_t>(0xFF << (8 - keep));
        }
    }
    out = v6 ? wireguard::IpNetwork::v6(bytes_of, prefix)
             : wireguard::IpNetwork::v4({bytes_of[0], bytes_of[1], bytes_of[2], bytes_of[3]}, prefix);
    return true;
}

// Uses the first bytes of the key as its hash. It agrees with equality only for keys already in
// canonical form, which is what the duplicate check inserts.
struct CanonicalKeyHash {
    size_t operator()(const Key32& k) const {
        size_t h;
        std::memcpy(&h, k.data(), sizeof h);
        return h;
    }
};

// Reads the tree into settings. A method that returns false has set error, and its caller passes
// the false on at once, so the text describes the first problem met; the output may then be partly
// filled.
class ConfigReader {
  public:
    std::string error;

    bool read(const JsonValue& root, EngineSettings& out) {
        if (root.kind != Kind::object) {
            error = "config: expected a JSON object";
            return false;
        }
        // The only field required at this level; the others keep the defaults of EngineSettings
        // when absent.
        const JsonValue* v = root.find_present("private_key");
        if (v == nullptr) return fail("private_key", "missing");
        if (!key_field(*v, "private_key", out.private_key.bytes())) return false;

        uint64_t n;
        if ((v = root.find_present("listen_port")) != nullptr) {
            if (!read_uint(*v, 65535, n))
                return fail("listen_port", "expected an integer between 0 and 65535");
            out.listen_port = static_cast<uint16_t>(n);
        }
        if ((v = root.find_present("mtu")) != nullptr) {
            if (!read_uint(*v, 65535, n)) return fail("mtu", "expected an integer between 0 and 65535");
            // Separate from the check above so that the text can name the number: 5000 is reported
            // as outside the range, while 70000 or 1.5 is not accepted as an integer at all. Both
            // limits are allowed values.
            if (n < 68 || n > 4064) {
                return fail("mtu", format_text("{} is outside the supported range {}..={}", n, 68, 4064));
            }
            out.mtu = static_cast<uint16_t>(n);
        }
        if ((v = root.find_present("bind_interface_index")) != nullptr) {
            if (!read_uint(*v, UINT32_MAX, n))
                return fail("bind_interface_index", "expected an interface index");
            out.bind_interface_index = static_cast<uint32_t>(n);
        }
        if ((v = root.find_present("peers")) != nullptr) {
            if (v->kind != Kind::array) return fail("peers", "expected an array");
            std::unordered_set<Key32, CanonicalKeyHash> seen(v->array.size());
            // Room for all peers is made first, so adding one does not move earlier peers and
            // their preshared keys to new memory.
            out.peers.reserve(v->array.size());
            for (size_t i = 0; i < v->array.size(); ++i) {
                out.peers.emplace_back();
                if (!peer(v->array[i], format_text("peers[{}]", i), out.peers.back())) return false;
                // Compared in canonical form, since two different encodings can name the same key.
                // The error names the later peer of the two.
                if (!seen.insert(canonical_public_key(out.peers.back().public_key)).second) {
                    return fail(format_text("peers[{}].public_key", i), "duplicates an earlier peer");
                }
            }
        }
        return true;
    }

  private:
    bool fail(const std::string& path, const std::string& message) {
        error = path + ": " + message;
        return false;
    }

    bool key_field(const JsonValue& v, const std::string& path, Key32& out) {
        std::string e = read_key(v, out);
        if (!e.empty()) return fail(path, e);
        return true;
    }

    // Fills one peer that the caller has already placed in the list. Only the public key is
    // required.
    bool peer(const JsonValue& v, const std::string& path, PeerSettings& out) {
        if (v.kind != Kind::object) return fail(path, "expected an object");
        const JsonValue* f = v.find_present("public_key");
        if (f == nullptr) return fail(path + ".public_key", "missing");
        if (!key_field(*f, path + ".public_key", out.public_key)) return false;
        if ((f = v.find_present("preshared_key")) != nullptr) {
            // The optional is filled first so that the key is decoded straight into its final
            // place.
            out.preshared_key.emplace();
            if (!key_field(*f, path + ".preshared_key", out.preshared_key->bytes())) return false;
        }
        if ((f = v.find_present("endpoint")) != nullptr) {
            const std::string p = path + ".endpoint";
            if (f->kind != Kind::string) return fail(p, "expected a string");
            wireguard::SocketAddress a;
            if (!parse_socket_address(std::string_view(f->string.data(), f->string.size()), a)) {
                return fail(
                    p, "expected a literal \"ip:port\" or \"[ipv6]:port\" (hostnames are not resolved here)");
            }
            if (a.port() == 0) return fail(p, "port must not be 0");
            const auto address = a.addressBytes();
            // Looks at the bytes rather than the text, so a longer spelling such as
            // "0:0:0:0:0:0:0:0" is refused like "::".
            if (std::all_of(address.begin(), address.end(), [](uint8_t b) { return b == 0; })) {
                return fail(p, "address must not be unspecified (0.0.0.0 or ::)");
            }
            out.endpoint = a;
        }
        if ((f = v.find_present("allowed_ips")) != nullptr) {
            if (f->kind != Kind::array) return fail(path + ".allowed_ips", "expected an array");
            out.allowed_ips.reserve(f->array.size());
            for (size_t j = 0; j < f->array.size(); ++j) {
                const JsonValue& e = f->array[j];
                const std::string p = format_text("{}.allowed_ips[{}]", path, j);
                if (e.kind != Kind::string) return fail(p, "expected a CIDR string");
                wireguard::IpNetwork net;
                if (!parse_network(std::string_view(e.string.data(), e.string.size()), net)) {
                    return fail(p, "expected a CIDR such as \"10.0.0.0/24\" or \"fd00::/64\"");
                }
                out.allowed_ips.push_back(net);
            }
            if (out.allowed_ips.size() > 1) {
                std::sort(out.allowed_ips.begin(), out.allowed_ips.end(), network_order);
                out.allowed_ips.erase(std::unique(out.allowed_ips.begin(), out.allowed_ips.end()),
                                      out.allowed_ips.end());
            }
        }
        if ((f = v.find_present("persistent_keepalive")) != nullptr) {
            uint64_t n;
            if (!read_uint(*f, 65535, n)) {
                return fail(path + ".persistent_keepalive", "expected an integer between 0 and 65535");
            }
            // Zero means no keepalive and leaves the field empty, so users of the settings need
            // not handle a zero interval.
            if (n != 0) out.persistent_keepalive = static_cast<uint16_t>(n);
        }
        return true;
    }
};

}  // namespace

bool network_order(const wireguard::IpNetwork& a, const wireguard::IpNetwork& b) {
    if (a.family != b.family) return a.family == wireguard::IpNetwork::Family::v4;
    const bool v6 = a.family == wireguard::IpNetwork::Family::v6;
    const int c = std::memcmp(a.address.data(), b.address.data(), v6 ? 16 : 4);
    if (c != 0) return c < 0;
    return a.prefixLength < b.prefixLength;
}

// Gives the one encoding that stands for all encodings of the same X25519 public key. X25519
// ignores the top bit of the last byte and computes modulo 2^255 - 19, so keys that differ in
// their bytes can behave the same.
Key32 canonical_public_key(const Key32& key) {
    Key32 k = key;
    k[31] &= 0x7F;
    // 2^255 - 19 in little-endian is ed ff .. ff 7f; values from it up to 2^255 - 1 wrap to 0..18.
    bool at_least_p = k[31] == 0x7F && k[0] >= 0xED;
    for (size_t i = 1; at_least_p && i < 31; ++i) at_least_p = k[i] == 0xFF;
    if (at_least_p) {
        // No borrow is possible: the other bytes equal those of the modulus, so the difference
        // lies in the first byte. 0xED becomes 0 and 0xFF becomes 18.
        const uint8_t low = static_cast<uint8_t>(k[0] - 0xED);
        k.fill(0);
        k[0] = low;
    }
    return k;
}

// Use this instead of comparing bytes when asking whether two keys name the same peer.
bool same_public_key(const Key32& a, const Key32& b) {
    return canonical_public_key(a) == canonical_public_key(b);
}

// Ends with either settings or an error text, not both.
ConfigReadResult parse_config_json(std::string_view text) {
    ConfigReadResult result;
    JsonValue root;
    std::string json_error;
    if (!read_json(text, root, json_error)) {
        // A failed parse may already have stored keys in the tree, so it is wiped here too.
        wipe_json_value(root);
        result.error = "config is not valid JSON: " + json_error;
        return result;
    }
    EngineSettings settings;
    ConfigReader reader;
    const bool ok = reader.read(root, settings);
    // Wiped before the outcome is looked at, so both paths below are covered.
    wipe_json_value(root);
    if (!ok) {
        result.error = std::move(reader.error);
        return result;  // the partial settings wipe their keys as they are dropped
    }
    result.settings.emplace(std::move(settings));
    return result;
}

std::string base64_key(const Key32& key) {
    return base64Encode(key);
}

// Writes lowercase hex words without leading zeros. IPv4-mapped addresses get a dotted tail, and
// an address of all zeros becomes "::".
std::string ipv6_text(const std::array<uint8_t, 16>& a) {
    uint16_t w[8];
    for (int i = 0; i < 8; ++i) w[i] = static_cast<uint16_t>((a[2 * i] << 8) | a[2 * i + 1]);
    const bool mapped = w[0] == 0 && w[1] == 0 && w[2] == 0 && w[3] == 0 && w[4] == 0 && w[5] == 0xFFFF;
    if (mapped) {
        return format_text("::ffff:{}.{}.{}.{}", a[12], a[13], a[14], a[15]);
    }
    // The longest run of two or more zero words (the first of equal runs) becomes "::".
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (w[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && w[j] == 0) ++j;
        // The strict comparison keeps the first of equal runs: in 2001:db8:0:0:1:0:0:1 the run at
        // word 2 wins over the one at word 5, giving 2001:db8::1:0:0:1.
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    // A single zero word is written as "0", not shortened.
    if (best_len < 2) best = -1;
    std::string out;
    char buf[8];
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            out += "::";
            // One less than the run, because the loop adds the last step itself.
            i += best_len - 1;
            continue;
        }
        // No separator at the start or right after "::", which already ends in a colon.
        if (!out.empty() && out.back() != ':') out += ':';
        std::snprintf(buf, sizeof buf, "%x", w[i]);
        out += buf;
    }
    return out;
}

// Writes the form parse_socket_address reads: brackets around IPv6, and the scope as a number when
// it is not zero.
std::string socket_address_text(const wireguard::SocketAddress& a) {
    const auto bytes = a.addressBytes();
    if (a.isV4()) return format_text("{}.{}.{}.{}:{}", bytes[0], bytes[1], bytes[2], bytes[3], a.port());
    std::array<uint8_t, 16> addr{};
    std::copy(bytes.begin(), bytes.end(), addr.begin());
    if (a.scopeId() != 0) return format_text("[{}%{}]:{}", ipv6_text(addr), a.scopeId(), a.port());
    return format_text("[{}]:{}", ipv6_text(addr), a.port());
}

}  // namespace tulvo::engine

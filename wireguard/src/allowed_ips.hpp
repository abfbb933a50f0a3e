// Cryptokey routing table: a path-compressed binary trie per address family with longest-prefix
// lookup. Built once per configuration change and then only read.
#pragma once

#include "wireguard/address.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace tulvo::wireguard {

template <class Value>
class AllowedIps {
  public:
    // Inserts or replaces the value of a network (host bits past the prefix are ignored).
    void insert(const IpNetwork& network, Value value) {
        const bool v4 = network.family == IpNetwork::Family::v4;
        const unsigned bits = v4 ? 32 : 128;
        const unsigned cidr = std::min<unsigned>(network.prefixLength, bits);
        Key key{};
        std::copy_n(network.address.begin(), v4 ? 4 : 16, key.begin());
        maskKey(key, cidr);
        insertInto(v4 ? root4_ : root6_, key, cidr, std::move(value));
    }

    // The value of the longest prefix holding `address` (4 or 16 bytes).
    const Value* lookup(std::span<const std::uint8_t> address) const {
        Key key{};
        const bool v4 = address.size() == 4;
        if (!v4 && address.size() != 16) return nullptr;
        std::copy(address.begin(), address.end(), key.begin());
        const Node* node = (v4 ? root4_ : root6_).get();
        const Value* best = nullptr;
        const unsigned bits = v4 ? 32 : 128;
        while (node && commonBits(node->key, key, node->cidr) >= node->cidr) {
            if (node->value) best = &*node->value;
            if (node->cidr >= bits) break;
            node = node->child[bitAt(key, node->cidr)].get();
        }
        return best;
    }

    bool empty() const { return !root4_ && !root6_; }

  private:
    using Key = std::array<std::uint8_t, 16>;
    struct Node {
        Key key{};
        unsigned cidr = 0;
        std::optional<Value> value;
        std::unique_ptr<Node> child[2];
    };

    static unsigned bitAt(const Key& k, unsigned i) { return (k[i / 8] >> (7 - i % 8)) & 1; }

    static void maskKey(Key& k, unsigned cidr) {
        for (unsigned i = 0; i < 16; ++i) {
            if (i * 8 >= cidr) {
                k[i] = 0;
            } else if (i * 8 + 8 > cidr) {
                k[i] &= static_cast<std::uint8_t>(0xFF << (8 - (cidr - i * 8)));
            }
        }
    }

    // Number of leading bits the keys share, at most `limit`.
    static unsigned commonBits(const Key& a, const Key& b, unsigned limit) {
        unsigned n = 0;
        for (unsigned i = 0; i < 16 && n < limit; ++i) {
            std::uint8_t x = a[i] ^ b[i];
            if (x == 0) {
                n += 8;
                continue;
            }
            n += static_cast<unsigned>(__builtin_clz(static_cast<unsigned>(x)) - 24);
            break;
        }
        return std::min(n, limit);
    }

    static void insertInto(std::unique_ptr<Node>& slot, const Key& key, unsigned cidr, Value value) {
        std::unique_ptr<Node>* at = &slot;
        for (;;) {
            Node* node = at->get();
            if (!node) {
                auto leaf = std::make_unique<Node>();
                leaf->key = key;
                leaf->cidr = cidr;
                leaf->value = std::move(value);
                *at = std::move(leaf);
                return;
            }
            unsigned common = commonBits(node->key, key, std::min(node->cidr, cidr));
            if (common == node->cidr && node->cidr == cidr) {
                node->value = std::move(value);
                return;
            }
            if (common == node->cidr) {  // node is a prefix of the new network: go down
                at = &node->child[bitAt(key, node->cidr)];
                continue;
            }
            // Split: the new network or an intermediate node takes this place.
            auto old = std::move(*at);
            if (common == cidr) {  // the new network is a prefix of the node
                auto fresh = std::make_unique<Node>();
                fresh->key = key;
                fresh->cidr = cidr;
                fresh->value = std::move(value);
                unsigned b = bitAt(old->key, cidr);
                fresh->child[b] = std::move(old);
                *at = std::move(fresh);
                return;
            }
            auto mid = std::make_unique<Node>();
            mid->key = key;
            maskKey(mid->key, common);
            mid->cidr = common;
            auto leaf = std::make_unique<Node>();
            leaf->key = key;
            leaf->cidr = cidr;
            leaf->value = std::move(value);
            unsigned ob = bitAt(old->key, common);
            mid->child[ob] = std::move(old);
            mid->child[1 - ob] = std::move(leaf);
            *at = std::move(mid);
            return;
        }
    }

    std::unique_ptr<Node> root4_, root6_;
};

}  // namespace tulvo::wireguard

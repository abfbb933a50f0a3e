#include "TulvoKit/encoding/Base64.hpp"

#include <sodium.h>

#include <array>

namespace tulvo {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> decodeTable = [] {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}();

// The decoded size of text that is a multiple of four long, padding counted.
std::size_t decodedSize(std::string_view text) {
    std::size_t size = text.size() / 4 * 3;
    if (!text.empty() && text.back() == '=') size -= text[text.size() - 2] == '=' ? 2 : 1;
    return size;
}

// libsodium refuses set leftover bits; this decoder drops them.
std::optional<std::size_t> decodeIgnoringLeftoverBits(std::string_view text, std::span<std::uint8_t> out) {
    if (text.size() % 4 != 0 || decodedSize(text) > out.size()) return std::nullopt;
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // Padding: "xx==" or "xxx=", only in the last group.
        std::size_t padding = 0;
        if (last && text[i + 3] == '=') padding = text[i + 2] == '=' ? 2 : 1;
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 4 - padding; ++j) {
            const auto value = decodeTable[static_cast<unsigned char>(text[i + j])];
            if (value < 0) return std::nullopt;
            group |= static_cast<std::uint32_t>(value) << (18 - 6 * j);
        }
        out[n++] = static_cast<std::uint8_t>(group >> 16);
        if (padding < 2) out[n++] = static_cast<std::uint8_t>(group >> 8);
        if (padding < 1) out[n++] = static_cast<std::uint8_t>(group);
    }
    return n;
}

}  // namespace

std::string base64Encode(std::span<const std::uint8_t> bytes) {
    std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);  // the terminating NUL
    return text;
}

std::optional<std::size_t> base64Decode(std::string_view text, std::span<std::uint8_t> out,
                                        LeftoverBits leftoverBits) {
    if (leftoverBits == LeftoverBits::ignored) return decodeIgnoringLeftoverBits(text, out);
    // libsodium takes every byte from 0x80 up for an alphabet character, so those are refused here;
    // where "=" may stand is left to libsodium.
    for (const char c : text) {
        if (c != '=' && decodeTable[static_cast<unsigned char>(c)] < 0) return std::nullopt;
    }
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    return length;
}

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text, LeftoverBits leftoverBits) {
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
    const auto length = base64Decode(text, bytes, leftoverBits);
    if (!length) return std::nullopt;
    bytes.resize(*length);
    return bytes;
}

}  // namespace tulvo

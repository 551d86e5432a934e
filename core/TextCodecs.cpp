/*
 * Turns bytes into base32 or hexadecimal text and back. The base32 decoding table is built at
 * compile time from the same alphabet the encoder indexes, so the two directions can't drift
 * apart. Both base32 loops pass bits through a small accumulator, while hexadecimal maps each byte
 * to two digits. Nothing is kept between calls, and the decoders give no partial result when they
 * meet a bad character.
 */
#include "core/TextCodecs.h"

#include <array>

namespace CloudCore::codecs {

namespace {

constexpr char kBase32[] = "abcdefghijklmnopqrstuvwxyz234567";
constexpr char kHex[] = "0123456789abcdef";

// Symbol value of each byte in an alphabet, -1 for bytes outside it.
template <std::size_t N>
constexpr std::array<std::int8_t, 256> decodeTable(const char (&alphabet)[N]) {
    std::array<std::int8_t, 256> table{};
    for (auto& v : table) v = -1;
    // N counts the literal's terminating NUL; stopping one short keeps the zero byte invalid.
    for (std::size_t i = 0; i + 1 < N; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}

constexpr auto kBase32Table = [] {
    auto table = decodeTable(kBase32);
    for (char c = 'A'; c <= 'Z'; ++c) table[static_cast<unsigned char>(c)] = table[static_cast<unsigned char>(c - 'A' + 'a')];
    return table;
}();

}  // namespace

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string base32Encode(const Bytes& bytes) {
    std::string out;
    out.reserve((bytes.size() * 8 + 4) / 5);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::uint8_t b : bytes) {
        // At most 4 bits are pending here, so whatever the shift pushes out of the top was already
        // written. A single 0xFF gives 31 ('7') and leaves 3 bits, which the final step shifts up
        // to 28 ('4'): "74".
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out += kBase32[(buffer >> bits) & 31];
        }
    }
    if (bits > 0) out += kBase32[(buffer << (5 - bits)) & 31];
    return out;
}

std::optional<Bytes> base32Decode(std::string_view text) {
    Bytes out;
    out.reserve(text.size() * 5 / 8);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        int v = kBase32Table[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;
        buffer = (buffer << 5) | std::uint32_t(v);
        bits += 5;
        // A lone character brings only 5 bits, so it decodes to empty bytes and not to a failure.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(std::uint8_t(buffer >> bits));
        }
    }
    return out;
}

std::string hexEncode(const Bytes& bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

std::optional<Bytes> hexDecode(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = hexDigitValue(text[i]), lo = hexDigitValue(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

}  // namespace CloudCore::codecs

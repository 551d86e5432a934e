/*
 * Converts bytes to Base64 text and back through one alphabet string, which the decoder inverts
 * into a lookup table on each call. The strict decoder only adds layout checks before handing over
 * to the lenient one, and the URL encoder rewrites the ordinary encoder's output, so a change to
 * either base function reaches its variant too.
 */
#include "core/Base64.h"

#include <array>

namespace CloudCore {

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64Encode(const std::uint8_t* data, std::size_t size) {
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        std::uint32_t v = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8) | data[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One byte left gives two symbols, the second filled up with zero bits: 0x4D becomes 19 and
    // 16, so "TQ==".
    if (size - i == 1) {
        std::uint32_t v = std::uint32_t(data[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (size - i == 2) {
        std::uint32_t v = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
    std::array<int, 256> table;
    table.fill(-1);
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
    // The text may be a secret (a key, a token): what was decoded of a malformed one is overwritten
    // before it is freed.
    Bytes out;
    // Room for the largest possible result: 7 characters reserve 6 bytes and yield at most 5.
    // Growing later could leave an unwiped copy of the bytes behind.
    out.reserve(text.size() / 4 * 3 + 3);
    struct WipeUnlessKept {
        Bytes& bytes;
        bool kept = false;
        ~WipeUnlessKept() {
            if (!kept) wipe(bytes);
        }
    } guard{out};
    std::uint32_t buffer = 0;
    int bits = 0;
    std::size_t symbols = 0;
    std::size_t padding = 0;
    for (char c : text) {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
        if (c == '=') {
            ++padding;
            ++symbols;
            continue;
        }
        if (padding > 0) return std::nullopt;  // data after padding
        int v = table[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;
        ++symbols;
        // Bits already emitted drift upwards and are cut off by the 8-bit cast. For "TQ==", 19
        // then 16 make 1232 with 12 bits held, and 1232 >> 4 is 77, or 0x4D.
        buffer = (buffer << 6) | std::uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(std::uint8_t(buffer >> bits));
        }
    }
    // Padding counts as symbols, so "TQ" without its "==" is refused; empty text passes and gives
    // no bytes.
    if (padding > 2 || symbols % 4 != 0) return std::nullopt;
    guard.kept = true;
    return out;
}

std::optional<Bytes> base64DecodeStrict(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    for (char c : text)
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') return std::nullopt;
    return base64Decode(text);
}

std::string base64URLEncode(const std::uint8_t* data, std::size_t size) {
    std::string text = base64Encode(data, size);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '=') continue;
        out += c == '+' ? '-' : c == '/' ? '_' : c;
    }
    return out;
}

}  // namespace CloudCore

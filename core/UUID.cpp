/*
 * Converts UUIDs between 16 raw bytes and the 36-character hyphenated text, and makes random ones.
 * Parsing accepts hex digits of either case while printing uses upper case, so a parsed text may
 * print back differently.
 */
#include "core/UUID.h"

#include <openssl/rand.h>

#include <stdexcept>

#include "core/TextCodecs.h"

namespace CloudCore {

std::optional<UUID> UUID::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    std::array<std::uint8_t, 16> bytes{};
    size_t out = 0;
    for (size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        // Reading i + 1 stays in range: each run of digits between hyphens has an even length, so
        // the last pair sits at 34 and 35.
        int hi = codecs::hexDigitValue(text[i]), lo = codecs::hexDigitValue(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes[out++] = static_cast<std::uint8_t>(hi * 16 + lo);
        i += 2;
    }
    return UUID(bytes);
}

UUID UUID::random() {
    std::array<std::uint8_t, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) throw std::runtime_error("random source failed");
    // The top four bits become the version, 4, and the top two bits of byte 8 the variant, binary
    // 10: 0xFF turns into 0x4F here and 0xBF there.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return UUID(bytes);
}

std::string UUID::uuidString() const {
    static const char* kHex = "0123456789ABCDEF";
    std::string s;
    s.reserve(36);
    for (size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
        s.push_back(kHex[bytes_[i] >> 4]);
        s.push_back(kHex[bytes_[i] & 0xF]);
    }
    return s;
}

}  // namespace CloudCore

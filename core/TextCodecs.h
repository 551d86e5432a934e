#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/Bytes.h"

namespace CloudCore::codecs {

// Base32 and hexadecimal texts of bytes (Base64 is in core/Base64.h).

// Base32 with the RFC 4648 alphabet in lower case ("abcdefghijklmnopqrstuvwxyz234567"), without
// padding: bits most significant first, a last group of 1 to 4 bits filled with zeros. These texts
// are stored on remote drives (vault names) and printed for users (recovery keys), so the coding
// never changes.
std::string base32Encode(const Bytes& bytes);
// Decodes either case; nothing when the text holds any other byte ("=" included). Bits left over
// after the last whole byte are dropped unchecked.
std::optional<Bytes> base32Decode(std::string_view text);

// The value of one hexadecimal digit (either case), -1 for any other character.
int hexDigitValue(char c);

// Lower-case hexadecimal, two digits per byte.
std::string hexEncode(const Bytes& bytes);
// Either case, an even number of digits; nothing otherwise.
std::optional<Bytes> hexDecode(std::string_view text);

}  // namespace CloudCore::codecs

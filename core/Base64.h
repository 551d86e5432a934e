#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/Bytes.h"

namespace CloudCore {

// Standard Base64 (RFC 4648 alphabet) with "=" padding.
std::string base64Encode(const std::uint8_t* data, std::size_t size);
inline std::string base64Encode(const Bytes& bytes) { return base64Encode(bytes.data(), bytes.size()); }
// Decodes standard Base64, skipping white space; nothing for any other malformed input.
std::optional<Bytes> base64Decode(std::string_view text);

// Decodes standard Base64 exactly in the encoder's layout: padding required, no white space.
// Nothing for anything else.
std::optional<Bytes> base64DecodeStrict(std::string_view text);

// Unpadded base64url: standard Base64 with "+" → "-", "/" → "_" and the padding removed.
std::string base64URLEncode(const std::uint8_t* data, std::size_t size);
inline std::string base64URLEncode(const Bytes& bytes) { return base64URLEncode(bytes.data(), bytes.size()); }

}  // namespace CloudCore

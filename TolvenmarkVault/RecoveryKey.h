#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/Bytes.h"

// The printable recovery key: the 32-byte recovery secret as upper-case base32, in groups of four
// characters joined by "-" (13 groups, 64 characters).
namespace TolvenmarkVault::RecoveryKey {

std::string format(const CloudCore::Bytes& secret);

// The 32 secret bytes of a typed recovery key: upper-cased, every character that is no letter or
// number dropped (so any grouping, spacing or case is accepted), then base32-decoded. Nothing when
// a letter or number is outside the base32 alphabet (0, 1, 8, 9, non-ASCII) or the result is not
// 32 bytes.
std::optional<CloudCore::Bytes> parse(std::string_view text);

}  // namespace TolvenmarkVault::RecoveryKey

#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/Bytes.h"

namespace TolvenmarkSFTP {

// The bcrypt-based key derivation that OpenSSH uses for passphrase-protected private keys
// (SHA-512 prehashing, the "eksblowfish" key schedule, and the strided output of OpenBSD's
// bcrypt_pbkdf). Gives nothing for arguments OpenSSH refuses: an empty password or salt,
// zero rounds, or a key length of 0 or above 1024 bytes.
std::optional<CloudCore::Bytes> bcryptPBKDF(std::string_view password, const CloudCore::Bytes& salt,
                                            std::uint32_t rounds, std::size_t keyLength);

}  // namespace TolvenmarkSFTP

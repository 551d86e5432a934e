#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "TolvenmarkVault/VaultCrypto.h"

// Deterministic encryption of file and folder names, one path component at a time: the same name
// under the same vault key always gives the same stored name, in whatever folder it stands.
// A stored name is the lower-case, unpadded base32 text (CloudCore::codecs::base32Encode) of the
// AES-256-GCM-SIV ciphertext and 16-byte tag of the name's UTF-8 bytes, under the name key, with
// the fixed nonce below and no associated data: n bytes of name give ⌈8·(n + 16) / 5⌉ characters.
// Stateless; safe from any thread.
namespace TolvenmarkVault::VaultNames {

// The one nonce of every name of every vault: the 12 ASCII bytes "TKV1.names.1". Names stored
// under one value never decrypt under another, so it never changes.
inline constexpr std::array<std::uint8_t, 12> fixedNonce = {'T', 'K', 'V', '1', '.', 'n', 'a', 'm', 'e', 's', '.', '1'};

// The stored name of a plain name, its bytes taken exactly as given (no normalisation, no case
// change). Throws VaultCryptoError only when the cipher fails.
std::string encrypt(std::string_view name, const VaultKey& key);

// The plain name of a stored name (either case); nothing when the text is not a name made under
// this key (not base32, shorter than a tag, not authentic, not UTF-8, or holding "/" or NUL).
// Never throws.
std::optional<std::string> decrypt(std::string_view stored, const VaultKey& key);

// Whether a text has the shape of a stored name, whatever key made it: base32 (either case) of at
// least a tag's 16 bytes. "vault.json", the vault's temporary names (they hold "." and "-") and
// the names people usually give do not.
bool looksStored(std::string_view text);

}  // namespace TolvenmarkVault::VaultNames

#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "TolvenmarkVault/VaultCrypto.h"
#include "core/Bytes.h"
#include "core/Dates.h"

namespace TolvenmarkVault {

// The vault's configuration, stored as "vault.json" in the vault folder. It carries the content
// key twice, wrapped (AES-256-GCM, 60 bytes: 12-byte nonce ‖ ciphertext ‖ tag): once under the
// password key, scrypt(NFC of the password, salt, N, r, p, 32 bytes), once under the recovery key,
// HKDF-SHA256(ikm: recovery secret, no salt, info: "tolvenmark.recovery.v1", 32 bytes). Neither
// the password nor the recovery secret is stored. An immutable value: a password change makes a
// new one. Safe from any thread; scrypt takes noticeable time and 64 MiB with the defaults.
struct VaultConfig {
    std::int64_t format = 1;                // always 1
    std::string name;                       // display name
    CloudCore::Date created;                // whole seconds
    std::string kdf = "scrypt";             // the only key derivation this version reads
    std::int64_t scryptN = defaultN;
    std::int64_t scryptR = 8;
    std::int64_t scryptP = 1;
    CloudCore::Bytes salt;                  // 16 random bytes
    CloudCore::Bytes wrappedByPassword;     // 60 bytes
    CloudCore::Bytes wrappedByRecovery;     // 60 bytes

    static constexpr std::int64_t defaultN = 65'536;
    // The memory limit given to scrypt: it bounds what a configuration read from a drive can demand.
    static constexpr std::uint64_t scryptMaxMemory = 256ull << 20;

    struct Created;

    // A new vault: a fresh key, salt and recovery secret; the configuration (format 1, kdf
    // "scrypt", N = n, r = 8, p = 1), the key, and the printable recovery key (the only time it is
    // seen). Throws VaultCryptoError when scrypt refuses n (not a power of two above 1, or beyond
    // what unlocking accepts) or a cipher fails.
    static Created create(const std::string& name, const std::string& password, std::int64_t n = defaultN);

    // Throws VaultError::unsupportedFormat for a configuration this version does not read: a format
    // other than 1, or a "kdf" other than "scrypt".
    void checkFormat() const;

    // The vault key. Throws VaultError::unsupportedFormat as checkFormat does, or for scrypt
    // settings beyond what this version derives with (the memory limit, N·r·p above 2^22), before
    // deriving anything; VaultCryptoError for settings scrypt refuses; VaultError::wrongPassword
    // when the password does not open the wrapped key (or the wrapped bytes were changed).
    VaultKey unlockWithPassword(const std::string& password) const;
    // The vault key from the printable recovery key (any case and grouping). Throws
    // VaultError::unsupportedFormat as checkFormat does, VaultError::wrongPassword for a text
    // that is no recovery key or does not open the wrapped key.
    VaultKey unlockWithRecoveryKey(const std::string& recoveryKey) const;

    // A copy that opens with the new password (new salt, same scrypt settings); the recovery key
    // keeps working. key must be the key this configuration unlocks to: it is not checked. Throws
    // as unlocking does for the format and the scrypt settings, VaultCryptoError for a cipher failure.
    VaultConfig changingPassword(const std::string& newPassword, const VaultKey& key) const;

    // Wrapping under a 32-byte wrapping key, with a fresh nonce.
    static CloudCore::Bytes wrapKey(const VaultKey& key, const CloudCore::Bytes& wrappingKey);
    // Any failure (shorter than 28 bytes, not authentic, not a 32-byte key) is wrongPassword.
    static VaultKey unwrapKey(const CloudCore::Bytes& wrapped, const CloudCore::Bytes& wrappingKey);
    // The wrapping key of a recovery secret.
    static CloudCore::Bytes recoveryWrapKey(const CloudCore::Bytes& secret);

    // The stored form: pretty-printed JSON (two-space indentation) with sorted keys, the date as
    // ISO-8601 text in UTC ("2026-03-01T09:30:00Z"), bytes as padded standard base64.
    std::string encoded() const;
    // Reads any JSON layout; all ten keys are required with their types (integers, texts, a
    // whole-second ISO-8601 date, strict base64). Nothing for anything else.
    static std::optional<VaultConfig> decode(std::string_view json);

    friend bool operator==(const VaultConfig&, const VaultConfig&) = default;
};

struct VaultConfig::Created {
    VaultConfig config;
    VaultKey key;
    std::string recoveryKey;
};

}  // namespace TolvenmarkVault

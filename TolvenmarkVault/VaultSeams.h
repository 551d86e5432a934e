#pragma once
#include <filesystem>

#include "TolvenmarkVault/VaultConfig.h"
#include "TolvenmarkVault/VaultCrypto.h"

// Fixed-input forms of the vault operations that draw random bytes, for the golden-vector tests
// that pin the stored formats byte for byte. The system itself never calls these: its operations
// draw every nonce, salt and key from the system's secure random source.
namespace TolvenmarkVault::seams {

// VaultFormat::encrypt and VaultFormat::encryptFile under a given 32-byte file nonce.
CloudCore::Bytes encrypt(const CloudCore::Bytes& plaintext, const VaultKey& key, const CloudCore::Bytes& fileNonce);
void encryptFile(const std::filesystem::path& source, const std::filesystem::path& to, const VaultKey& key,
                 const CloudCore::Bytes& fileNonce);

// The random inputs of a new vault.
struct VaultRandomness {
    CloudCore::Bytes rawKey;          // 32 bytes
    CloudCore::Bytes salt;            // 16 bytes
    CloudCore::Bytes recoverySecret;  // 32 bytes
    CloudCore::Bytes passwordNonce;   // 12 bytes
    CloudCore::Bytes recoveryNonce;   // 12 bytes
};

// VaultConfig::create with given random inputs and creation time.
VaultConfig::Created createConfig(const std::string& name, const std::string& password, std::int64_t n,
                                  const VaultRandomness& randomness, CloudCore::Date created);
// VaultConfig::changingPassword with a given salt and wrapping nonce.
VaultConfig changingPassword(const VaultConfig& config, const std::string& newPassword, const VaultKey& key,
                             const CloudCore::Bytes& salt, const CloudCore::Bytes& nonce);
// VaultConfig::wrapKey with a given 12-byte nonce.
CloudCore::Bytes wrapKey(const VaultKey& key, const CloudCore::Bytes& wrappingKey, const CloudCore::Bytes& nonce);
// The password key as unlocking derives it (settings checked first, password in NFC).
CloudCore::Bytes passwordKey(const std::string& password, const CloudCore::Bytes& salt, std::int64_t n,
                             std::int64_t r, std::int64_t p);

}  // namespace TolvenmarkVault::seams

#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "TolvenmarkVault/VaultConfig.h"
#include "TolvenmarkVault/VaultCrypto.h"
#include "TolvenmarkVault/VaultFolderError.h"
#include "core/CloudProvider.h"

// A vault lives in an ordinary folder of a drive: "vault.json" beside the encrypted tree. These
// operations serve the host application's calls (creating, unlocking, changing the password). They
// take any provider and a folder path on it (not a provider rooted at the vault) and work only
// through that provider, one call after another on the calling thread.
namespace TolvenmarkVault::VaultFolder {

inline constexpr std::string_view configFileName = "vault.json";
// A vault.json larger than this is not read (a real one has well under a kilobyte).
inline constexpr std::int64_t maxConfigSize = 64 * 1024;

// Paths join as CloudCore::ItemPaths::child does: "/" + name under the root ("/" or empty), else
// folder + "/" + name.

// The folder's configuration; nothing when it holds no vault.json (a stat that reads as ENOENT).
// Throws the provider's errors, or VaultError::corrupt("vault.json can't be read") when the file
// does not decode (or is larger than maxConfigSize).
std::optional<VaultConfig> config(const std::string& in, CloudCore::CloudProvider& on);

// As config, but a folder without vault.json is VaultFolderError::noVault.
VaultConfig requireConfig(const std::string& in, CloudCore::CloudProvider& on);

struct Created {
    std::string folder;       // the vault folder's path
    VaultKey key;
    std::string recoveryKey;  // printable; shown once, stored nowhere
};

// Makes the folder `named` inside `in` (an existing folder without a vault is used as it is) and a
// new vault in it: vault.json (mode 0600) written whole and flushed before returning. Throws
// VaultFolderError::alreadyAVault when the folder holds a vault (nothing is touched), the errors of
// config(), the provider's errors, and those of VaultConfig::create. A failure after the folder
// was made leaves what was made (a later create then finds it).
Created create(const std::string& named, const std::string& in, const std::string& vaultName,
               const std::string& password, CloudCore::CloudProvider& on, std::int64_t n = VaultConfig::defaultN);

// Replaces the folder's vault.json with config (after a password change): written whole under a
// temporary name in the folder, flushed, then moved over vault.json with replacing, so the folder
// always holds the old or the new configuration, never a partial one. On failure the temporary
// file is removed (best effort) and the error passed on.
void replaceConfig(const VaultConfig& config, const std::string& in, CloudCore::CloudProvider& on);

}  // namespace TolvenmarkVault::VaultFolder

#pragma once
#include <optional>
#include <string>

namespace TolvenmarkSFTP {

// The secrets of one account as the keychain gives them back. Never written to the accounts file,
// never logged and never quoted in an error.
struct SFTPCredentials {
    std::optional<std::string> password;      // the SFTP password
    std::optional<std::string> privateKey;    // the SFTP private key, OpenSSH private-key text
    std::optional<std::string> passphrase;    // the passphrase of that key
    std::optional<std::string> refreshToken;  // the OAuth refresh token (Google Drive, Dropbox)
    std::optional<std::string> vaultKey;      // the vault's 32-byte key as base64 text

    SFTPCredentials() = default;
    SFTPCredentials(std::optional<std::string> password, std::optional<std::string> privateKey = std::nullopt,
                    std::optional<std::string> passphrase = std::nullopt, std::optional<std::string> refreshToken = std::nullopt,
                    std::optional<std::string> vaultKey = std::nullopt)
        : password(std::move(password)),
          privateKey(std::move(privateKey)),
          passphrase(std::move(passphrase)),
          refreshToken(std::move(refreshToken)),
          vaultKey(std::move(vaultKey)) {}
};

}  // namespace TolvenmarkSFTP

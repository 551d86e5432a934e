#pragma once
#include <optional>
#include <string>

#include "core/Bytes.h"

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
    SFTPCredentials(const SFTPCredentials&) = default;
    SFTPCredentials(SFTPCredentials&&) = default;
    SFTPCredentials& operator=(const SFTPCredentials&) = default;
    SFTPCredentials& operator=(SFTPCredentials&&) = default;
    // Every copy overwrites its secrets before their memory is freed (also what a move left behind).
    ~SFTPCredentials() {
        for (auto* secret : {&password, &privateKey, &passphrase, &refreshToken, &vaultKey})
            if (*secret) CloudCore::wipe(**secret);
    }
};

}  // namespace TolvenmarkSFTP

#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/Bytes.h"

namespace TolvenmarkSFTP {

// A private key in OpenSSH's "openssh-key-v1" text form ("-----BEGIN OPENSSH PRIVATE KEY-----").
// Protected keys use bcrypt-pbkdf with AES in CTR or CBC mode, as ssh-keygen writes them.
struct OpenSSHPrivateKey {
    // The key type's SSH name ("ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256", ...), read from
    // the key's public part without the passphrase. Nothing when the text is not an OpenSSH key.
    static std::optional<std::string> detectType(std::string_view text);

    // Parses an Ed25519 or RSA key. Nothing when the text is malformed, the passphrase is wrong or
    // missing for a protected key, or the key is of another type.
    static std::optional<OpenSSHPrivateKey> parse(std::string_view text, const std::optional<std::string>& passphrase);

    std::string keyType;
    CloudCore::Bytes publicBlob;  // the public key in SSH wire form, as the file holds it
    // Ed25519: the 32-byte seed and the 32-byte public key.
    CloudCore::Bytes seed;
    CloudCore::Bytes publicKey;
    // RSA: modulus, public and private exponent, big-endian without leading zeros.
    CloudCore::Bytes n, e, d;

    OpenSSHPrivateKey() = default;
    OpenSSHPrivateKey(const OpenSSHPrivateKey&) = default;
    OpenSSHPrivateKey(OpenSSHPrivateKey&&) = default;
    OpenSSHPrivateKey& operator=(const OpenSSHPrivateKey&) = default;
    OpenSSHPrivateKey& operator=(OpenSSHPrivateKey&&) = default;
    ~OpenSSHPrivateKey();
};

}  // namespace TolvenmarkSFTP

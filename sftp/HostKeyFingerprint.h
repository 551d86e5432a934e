#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace TolvenmarkSFTP {

// The fingerprint of a host key as OpenSSH prints it: "SHA256:" followed by the unpadded standard
// Base64 of the SHA-256 of the key's SSH wire-format blob.
class HostKeyFingerprint {
public:
    // From one-line OpenSSH public-key text ("ssh-ed25519 AAAA..."; a comment after the Base64 is
    // ignored). Nothing when the text holds no Base64 blob.
    static std::optional<std::string> sha256(std::string_view hostKeyText);
};

}  // namespace TolvenmarkSFTP

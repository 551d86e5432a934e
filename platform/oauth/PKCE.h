#pragma once
#include <string>

namespace TolvenmarkOAuth {

// The code verifier and S256 code challenge of the OAuth authorization-code flow (RFC 7636).
// The challenge is always derived from the verifier.
class PKCE {
public:
    // A fresh verifier: 64 random bytes as unpadded base64url (86 characters).
    static PKCE generate();
    // Any verifier; the challenge is the unpadded base64url SHA-256 of its UTF-8 bytes (43 characters).
    explicit PKCE(std::string verifier);

    const std::string& verifier() const { return verifier_; }
    const std::string& challenge() const { return challenge_; }

    friend bool operator==(const PKCE&, const PKCE&) = default;

private:
    std::string verifier_;
    std::string challenge_;
};

}  // namespace TolvenmarkOAuth

#include "platform/oauth/PKCE.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdlib>

#include "core/Base64.h"

namespace TolvenmarkOAuth {

PKCE PKCE::generate() {
    std::array<std::uint8_t, 64> bytes{};
    // A verifier from a failed random source would be guessable; nothing sound can go on.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
    return PKCE(CloudCore::base64URLEncode(bytes.data(), bytes.size()));
}

PKCE::PKCE(std::string verifier) : verifier_(std::move(verifier)) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    EVP_Digest(verifier_.data(), verifier_.size(), digest.data(), &length, EVP_sha256(), nullptr);
    challenge_ = CloudCore::base64URLEncode(digest.data(), length);
}

}  // namespace TolvenmarkOAuth

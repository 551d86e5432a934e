#pragma once
#include <memory>
#include <optional>
#include <string>

#include "core/Bytes.h"

namespace TolvenmarkSFTP::RSASHA2 {

// The key and signature type name under which an RSA key signs with SHA-512 (RFC 8332).
inline constexpr const char* typeName = "rsa-sha2-512";

// The public half: e and n, big-endian without leading zeros. Used only for the client's own
// authentication: it never accepts a signature.
class PublicKey {
public:
    PublicKey(CloudCore::Bytes n, CloudCore::Bytes e) : n(std::move(n)), e(std::move(e)) {}

    CloudCore::Bytes n;
    CloudCore::Bytes e;

    static std::string keyType() { return typeName; }
    // mpint e then mpint n.
    CloudCore::Bytes rawRepresentation() const;
    std::size_t write(CloudCore::Bytes& buffer) const;
    // Reads two SSH strings (e, then n) from the position; throws SFTPProviderError
    // invalidConfiguration("Malformed RSA public key") when either is missing.
    static PublicKey read(const CloudCore::Bytes& buffer, std::size_t& position);
    // The blob the SSH library frames: string "rsa-sha2-512", mpint e, mpint n.
    CloudCore::Bytes sshBlob() const;
    bool isValidSignature(const CloudCore::Bytes& signature, const CloudCore::Bytes& data) const;
};

// A PKCS #1 v1.5 signature over SHA-512.
struct Signature {
    CloudCore::Bytes rawRepresentation;

    static std::string signatureType() { return typeName; }
    std::size_t write(CloudCore::Bytes& buffer) const;
    // Throws SFTPProviderError invalidConfiguration("Malformed RSA signature") when the string is missing.
    static Signature read(const CloudCore::Bytes& buffer, std::size_t& position);
};

// The private key: n, e and d only (no primes or CRT values).
class PrivateKey {
public:
    PrivateKey(CloudCore::Bytes n, CloudCore::Bytes e, CloudCore::Bytes d);
    ~PrivateKey();

    static std::string keyType() { return typeName; }
    const PublicKey& publicKey() const { return sshPublicKey; }
    // Signs the data; throws SFTPProviderError authenticationFailed when the cryptography fails.
    Signature signature(const CloudCore::Bytes& data) const;

    CloudCore::Bytes n;
    CloudCore::Bytes e;
    CloudCore::Bytes d;
    PublicKey sshPublicKey;
};

// PKCS #1 v1.5 signature of the data with the digest named ("SHA512", "SHA256" or "SHA1") from n, e and d.
// Nothing when the cryptography fails.
std::optional<CloudCore::Bytes> signPKCS1(const CloudCore::Bytes& n, const CloudCore::Bytes& e,
                                          const CloudCore::Bytes& d, const CloudCore::Bytes& data,
                                          const char* digestName);

}  // namespace TolvenmarkSFTP::RSASHA2

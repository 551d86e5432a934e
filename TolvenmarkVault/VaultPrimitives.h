#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/Bytes.h"

// The cryptographic building blocks of the vault, over OpenSSL 3 (AES-256-GCM, HKDF-SHA256,
// scrypt, the secure random source) and libgcrypt (AES-256-GCM-SIV). Internal to TolvenmarkVault:
// no library type crosses this header. Failures of the libraries throw VaultCryptoError.
namespace TolvenmarkVault::primitives {

// n bytes of the system's secure random source.
CloudCore::Bytes randomBytes(std::size_t n);

// HKDF-SHA256 (RFC 5869). An empty salt is the hash length of zero bytes.
CloudCore::Bytes hkdfSHA256(const CloudCore::Bytes& ikm, const CloudCore::Bytes& salt, std::string_view info,
                            std::size_t length);

// scrypt (RFC 7914), with the library's memory limit set to maxMemory bytes. Throws
// VaultCryptoError when the library refuses the parameters (N not a power of two above 1, r or p
// of 0, more memory than maxMemory).
CloudCore::Bytes scrypt(std::string_view password, const CloudCore::Bytes& salt, std::uint64_t n, std::uint32_t r,
                        std::uint32_t p, std::uint64_t maxMemory, std::size_t length);

// AES-256-GCM with 12-byte nonces, 16-byte tags and no associated data, one key, reusing one
// cipher context for every call (one per file, never shared between threads).
class AESGCM {
public:
    explicit AESGCM(const CloudCore::Bytes& key);
    ~AESGCM();
    AESGCM(const AESGCM&) = delete;
    AESGCM& operator=(const AESGCM&) = delete;

    // Writes size bytes of ciphertext and then the 16-byte tag to out.
    void seal(const std::uint8_t nonce[12], const std::uint8_t* plaintext, std::size_t size, std::uint8_t* out);
    // Opens size bytes of ciphertext followed by their tag into out (size bytes); false when the
    // tag does not authenticate (out then holds nothing usable).
    bool open(const std::uint8_t nonce[12], const std::uint8_t* ciphertext, std::size_t size,
              const std::uint8_t tag[16], std::uint8_t* out);

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// AES-256-GCM-SIV (RFC 8452) with a 12-byte nonce: ciphertext ‖ tag. (Vault names use no
// associated data.)
CloudCore::Bytes gcmSIVSeal(const CloudCore::Bytes& key, const std::uint8_t nonce[12], const CloudCore::Bytes& plaintext,
                            const CloudCore::Bytes& associatedData = {});
// Opens ciphertext ‖ tag into plaintext; false when the input is shorter than a tag or does not
// authenticate.
bool gcmSIVOpen(const CloudCore::Bytes& key, const std::uint8_t nonce[12], const CloudCore::Bytes& sealed,
                CloudCore::Bytes& plaintext, const CloudCore::Bytes& associatedData = {});

using CloudCore::wipe;

// Compares in time that depends only on the lengths.
bool constantTimeEqual(const CloudCore::Bytes& a, const CloudCore::Bytes& b);

}  // namespace TolvenmarkVault::primitives

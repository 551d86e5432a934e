/*
 * Wraps OpenSSL and libgcrypt behind plain byte buffers: library failures become VaultCryptoError,
 * while data that does not authenticate comes back as false. Random bytes, HKDF, scrypt and GCM
 * use OpenSSL, and GCM-SIV uses libgcrypt, whose process-wide set-up is ensured before a handle is
 * opened. An AESGCM object keeps one context and switches it between sealing and opening, whereas
 * each GCM-SIV call opens and closes its own handle.
 */
#include "TolvenmarkVault/VaultPrimitives.h"

#include <gcrypt.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <climits>
#include <mutex>

#include "TolvenmarkVault/VaultCrypto.h"

namespace TolvenmarkVault::primitives {

using CloudCore::Bytes;

namespace {

[[noreturn]] void fail(const char* what) { throw VaultCryptoError(std::string("The vault's cryptography failed: ") + what + "."); }

// Fetched once: an implicit fetch on every cipher or KDF set-up would cost a provider lookup each time.
const EVP_CIPHER* aes256GCM() {
    // Initialised under the language's lock for static locals and kept until the process ends. A
    // failed fetch is kept too, so later calls fail in the same way.
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (!cipher) fail("AES-256-GCM is not available");
    return cipher;
}

EVP_KDF* hkdf() {
    static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (!kdf) fail("HKDF is not available");
    return kdf;
}

// libgcrypt wants one initialisation per process. Another user in the process (libsecret) may have
// done it already, in which case its settings stand.
void initGcrypt() {
    static std::once_flag once;
    // If the set-up throws, the flag stays unset and the next caller tries again.
    std::call_once(once, [] {
        if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
            if (!gcry_check_version(GCRYPT_VERSION)) fail("libgcrypt is older than the one built against");
            gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        }
    });
}

// Owns the handle, so it is closed on every way out, including when openGCMSIV throws halfway
// through.
struct GcryCipher {
    gcry_cipher_hd_t handle = nullptr;
    ~GcryCipher() {
        if (handle) gcry_cipher_close(handle);
    }
};

// The order matters: GCM-SIV derives its message keys from key and nonce, so the key goes in
// first, and associated data must be in before the text.
void openGCMSIV(GcryCipher& cipher, const Bytes& key, const std::uint8_t nonce[12], const Bytes& associatedData) {
    initGcrypt();
    if (gcry_cipher_open(&cipher.handle, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM_SIV, 0) != 0)
        fail("AES-256-GCM-SIV is not available");
    if (gcry_cipher_setkey(cipher.handle, key.data(), key.size()) != 0) fail("the name key was refused");
    if (gcry_cipher_setiv(cipher.handle, nonce, 12) != 0) fail("the name nonce was refused");
    if (!associatedData.empty() &&
        gcry_cipher_authenticate(cipher.handle, associatedData.data(), associatedData.size()) != 0)
        fail("AES-256-GCM-SIV refused the associated data");
}

}  // namespace

Bytes randomBytes(std::size_t n) {
    Bytes out(n);
    // RAND_bytes takes an int count, so a larger n is refused before the cast could change it. For
    // n = 0 the source is not asked.
    if (n > static_cast<std::size_t>(INT_MAX) || (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1))
        fail("the secure random source gave no bytes");
    return out;
}

Bytes hkdfSHA256(const Bytes& ikm, const Bytes& salt, std::string_view info, std::size_t length) {
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(hkdf());
    if (!ctx) fail("HKDF could not be set up");
    char digest[] = "SHA256";
    // Room for four parameters and the end marker; without a salt the marker lands at index 3. The
    // entries hold pointers, not copies, so the digest text and the inputs must live until the
    // derivation returns.
    OSSL_PARAM params[5];
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size());
    if (!salt.empty())
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
    params[n] = OSSL_PARAM_construct_end();
    Bytes out(length);
    int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
    // Freed before the result is checked, because fail throws.
    EVP_KDF_CTX_free(ctx);
    if (ok != 1) fail("HKDF failed");
    return out;
}

Bytes scrypt(std::string_view password, const Bytes& salt, std::uint64_t n, std::uint32_t r, std::uint32_t p,
             std::uint64_t maxMemory, std::size_t length) {
    Bytes out(length);
    // scrypt needs roughly 128·N·r bytes: N=32768 with r=8 takes about 32 MiB, and a lower
    // non-zero maxMemory makes the call fail.
    if (EVP_PBE_scrypt(password.data(), password.size(), salt.data(), salt.size(), n, r, p, maxMemory, out.data(),
                       out.size()) != 1)
        throw VaultCryptoError("The password key can't be derived with these settings (scrypt N=" + std::to_string(n) +
                               ", r=" + std::to_string(r) + ", p=" + std::to_string(p) + ").");
    return out;
}

// Holds its own copy of the key because every change of direction sets the cipher up from it
// again.
struct AESGCM::Context {
    EVP_CIPHER_CTX* ctx = nullptr;
    Bytes key;
    int direction = -1;  // -1 before the first call, 1 sealing, 0 opening

    ~Context() {
        EVP_CIPHER_CTX_free(ctx);
        wipe(key);
    }

    // Sets the nonce for the next message; the key schedule is made only when the direction changes.
    void start(const std::uint8_t nonce[12], int wanted) {
        // With no cipher and key given, OpenSSL keeps those already loaded and takes only the
        // nonce. The calls seal, seal, open, open load the key at the first and third.
        int ok = direction == wanted ? EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce, wanted, nullptr)
                                     : EVP_CipherInit_ex2(ctx, aes256GCM(), key.data(), nonce, wanted, nullptr);
        if (ok != 1) {
            // The context's state is unknown after a failure, so the next call must do the full
            // set-up.
            direction = -1;
            fail("AES-256-GCM could not be set up");
        }
        direction = wanted;
    }
};

AESGCM::AESGCM(const Bytes& key) : context_(std::make_unique<Context>()) {
    // OpenSSL gets only a pointer to the key and reads 32 bytes from it; a shorter key would be
    // read past its end.
    if (key.size() != 32) fail("an AES-256 key must have 32 bytes");
    context_->ctx = EVP_CIPHER_CTX_new();
    if (!context_->ctx) fail("AES-256-GCM could not be set up");
    context_->key = key;
}

// Defined here because unique_ptr needs the complete Context to destroy it.
AESGCM::~AESGCM() = default;

void AESGCM::seal(const std::uint8_t nonce[12], const std::uint8_t* plaintext, std::size_t size, std::uint8_t* out) {
    if (size > static_cast<std::size_t>(INT_MAX)) fail("a message is too long for AES-256-GCM");
    context_->start(nonce, 1);
    int len = 0, tail = 0;
    if (size > 0 && EVP_CipherUpdate(context_->ctx, out, &len, plaintext, static_cast<int>(size)) != 1)
        fail("AES-256-GCM sealing failed");
    // The final step completes the tag and adds no ciphertext in GCM. Ten bytes of plaintext fill
    // out[0] to out[9] and the tag out[10] to out[25]; an empty message gives the tag alone.
    if (EVP_CipherFinal_ex(context_->ctx, out + len, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(context_->ctx, EVP_CTRL_AEAD_GET_TAG, 16, out + size) != 1)
        fail("AES-256-GCM sealing failed");
}

bool AESGCM::open(const std::uint8_t nonce[12], const std::uint8_t* ciphertext, std::size_t size,
                  const std::uint8_t tag[16], std::uint8_t* out) {
    if (size > static_cast<std::size_t>(INT_MAX)) return false;
    context_->start(nonce, 0);
    int len = 0, tail = 0;
    if (size > 0 && EVP_CipherUpdate(context_->ctx, out, &len, ciphertext, static_cast<int>(size)) != 1) return false;
    // The tag must be set before the final step, which compares it. The update has already written
    // plaintext to out by then, so only a true result makes it usable.
    if (EVP_CIPHER_CTX_ctrl(context_->ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<std::uint8_t*>(tag)) != 1)
        fail("AES-256-GCM could not be set up");
    return EVP_CipherFinal_ex(context_->ctx, out + len, &tail) == 1;
}

Bytes gcmSIVSeal(const Bytes& key, const std::uint8_t nonce[12], const Bytes& plaintext, const Bytes& associatedData) {
    GcryCipher cipher;
    openGCMSIV(cipher, key, nonce, associatedData);
    Bytes out(plaintext.size() + 16);
    // GCM-SIV computes the tag over the whole plaintext before encrypting, so the text goes in as
    // one piece, announced as the last.
    if (gcry_cipher_final(cipher.handle) != 0 ||
        gcry_cipher_encrypt(cipher.handle, out.data(), plaintext.size(), plaintext.data(), plaintext.size()) != 0 ||
        gcry_cipher_gettag(cipher.handle, out.data() + plaintext.size(), 16) != 0)
        fail("AES-256-GCM-SIV sealing failed");
    return out;
}

bool gcmSIVOpen(const Bytes& key, const std::uint8_t nonce[12], const Bytes& sealed, Bytes& plaintext,
                const Bytes& associatedData) {
    if (sealed.size() < 16) return false;
    GcryCipher cipher;
    openGCMSIV(cipher, key, nonce, associatedData);
    const std::size_t size = sealed.size() - 16;
    plaintext.assign(size, 0);
    // The tag goes in first, because GCM-SIV derives the keystream from it.
    if (gcry_cipher_set_decryption_tag(cipher.handle, sealed.data() + size, 16) != 0 ||
        gcry_cipher_final(cipher.handle) != 0 ||
        gcry_cipher_decrypt(cipher.handle, plaintext.data(), size, sealed.data(), size) != 0) {
        // Decryption may already have written text that did not authenticate.
        wipe(plaintext);
        return false;
    }
    return true;
}

bool constantTimeEqual(const Bytes& a, const Bytes& b) {
    // Two empty buffers are equal without a call, as their data pointers may be null.
    return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace TolvenmarkVault::primitives

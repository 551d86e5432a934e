#include "sftp/RSASHA2.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "core/accounts/SFTPProviderError.h"
#include "sftp/SSHWire.h"

namespace TolvenmarkSFTP::RSASHA2 {

using CloudCore::Bytes;

Bytes PublicKey::rawRepresentation() const {
    Bytes out;
    write(out);
    return out;
}

std::size_t PublicKey::write(Bytes& buffer) const {
    std::size_t written = sshwire::appendMPInt(buffer, e);
    written += sshwire::appendMPInt(buffer, n);
    return written;
}

PublicKey PublicKey::read(const Bytes& buffer, std::size_t& position) {
    if (position > buffer.size()) throw SFTPProviderError::invalidConfiguration("Malformed RSA public key");
    sshwire::Reader reader(buffer.data() + position, buffer.size() - position);
    const std::size_t start = position;
    auto e = reader.string();
    if (!e) throw SFTPProviderError::invalidConfiguration("Malformed RSA public key");
    // Like the SSH library's reader, a missing second number leaves the position after the first.
    position = start + reader.position();
    auto n = reader.string();
    if (!n) throw SFTPProviderError::invalidConfiguration("Malformed RSA public key");
    position = start + reader.position();
    return PublicKey(sshwire::stripLeadingZeros(*n), sshwire::stripLeadingZeros(*e));
}

Bytes PublicKey::sshBlob() const {
    Bytes out;
    sshwire::appendString(out, std::string_view(typeName));
    write(out);
    return out;
}

bool PublicKey::isValidSignature(const Bytes&, const Bytes&) const { return false; }

std::size_t Signature::write(Bytes& buffer) const {
    sshwire::appendString(buffer, rawRepresentation);
    return 4 + rawRepresentation.size();
}

Signature Signature::read(const Bytes& buffer, std::size_t& position) {
    if (position > buffer.size()) throw SFTPProviderError::invalidConfiguration("Malformed RSA signature");
    sshwire::Reader reader(buffer.data() + position, buffer.size() - position);
    auto raw = reader.string();
    if (!raw) throw SFTPProviderError::invalidConfiguration("Malformed RSA signature");
    position += reader.position();
    return Signature{std::move(*raw)};
}

PrivateKey::PrivateKey(Bytes n_, Bytes e_, Bytes d_)
    : n(std::move(n_)), e(std::move(e_)), d(std::move(d_)), sshPublicKey(sshwire::stripLeadingZeros(n), sshwire::stripLeadingZeros(e)) {}

PrivateKey::~PrivateKey() { sshwire::wipe(d); }

Signature PrivateKey::signature(const Bytes& data) const {
    auto raw = signPKCS1(n, e, d, data, "SHA512");
    if (!raw) throw SFTPProviderError::authenticationFailed();
    return Signature{std::move(*raw)};
}

std::optional<Bytes> signPKCS1(const Bytes& n, const Bytes& e, const Bytes& d, const Bytes& data, const char* digestName) {
    struct Cleanup {
        BIGNUM* n = nullptr;
        BIGNUM* e = nullptr;
        BIGNUM* d = nullptr;
        OSSL_PARAM_BLD* builder = nullptr;
        OSSL_PARAM* params = nullptr;
        EVP_PKEY_CTX* keyContext = nullptr;
        EVP_PKEY* key = nullptr;
        EVP_MD_CTX* digest = nullptr;
        ~Cleanup() {
            BN_free(n);
            BN_free(e);
            BN_clear_free(d);
            // The parameter block holds its own copy of the private exponent, which
            // OSSL_PARAM_free does not overwrite.
            for (OSSL_PARAM* p = params; p && p->key; ++p)
                if (p->data) OPENSSL_cleanse(p->data, p->data_size);
            OSSL_PARAM_free(params);
            OSSL_PARAM_BLD_free(builder);
            EVP_PKEY_CTX_free(keyContext);
            EVP_PKEY_free(key);
            EVP_MD_CTX_free(digest);
        }
    } c;
    c.n = BN_bin2bn(n.data(), int(n.size()), nullptr);
    c.e = BN_bin2bn(e.data(), int(e.size()), nullptr);
    c.d = BN_bin2bn(d.data(), int(d.size()), nullptr);
    c.builder = OSSL_PARAM_BLD_new();
    if (!c.n || !c.e || !c.d || !c.builder) return std::nullopt;
    if (OSSL_PARAM_BLD_push_BN(c.builder, OSSL_PKEY_PARAM_RSA_N, c.n) != 1 ||
        OSSL_PARAM_BLD_push_BN(c.builder, OSSL_PKEY_PARAM_RSA_E, c.e) != 1 ||
        OSSL_PARAM_BLD_push_BN(c.builder, OSSL_PKEY_PARAM_RSA_D, c.d) != 1)
        return std::nullopt;
    c.params = OSSL_PARAM_BLD_to_param(c.builder);
    c.keyContext = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    if (!c.params || !c.keyContext || EVP_PKEY_fromdata_init(c.keyContext) != 1 ||
        EVP_PKEY_fromdata(c.keyContext, &c.key, EVP_PKEY_KEYPAIR, c.params) != 1)
        return std::nullopt;
    c.digest = EVP_MD_CTX_new();
    if (!c.digest || EVP_DigestSignInit_ex(c.digest, nullptr, digestName, nullptr, nullptr, c.key, nullptr) != 1)
        return std::nullopt;
    std::size_t length = 0;
    if (EVP_DigestSign(c.digest, nullptr, &length, data.data(), data.size()) != 1) return std::nullopt;
    Bytes signature(length, 0);
    if (EVP_DigestSign(c.digest, signature.data(), &length, data.data(), data.size()) != 1) return std::nullopt;
    signature.resize(std::min(length, signature.size()));
    return signature;
}

}  // namespace TolvenmarkSFTP::RSASHA2

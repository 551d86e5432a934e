#include "sftp/OpenSSHPrivateKey.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "sftp/BcryptPBKDF.h"
#include "sftp/SSHWire.h"

namespace TolvenmarkSFTP {

using CloudCore::Bytes;

namespace {

constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr char kMagic[] = "openssh-key-v1";  // followed by a NUL byte
// More rounds than this are refused rather than spending minutes of CPU on a hostile file.
constexpr std::uint32_t kMaxRounds = 1024;

// The parts of the key file. The private section is the private key itself when the key is not
// protected: it is wiped with the container.
struct Container {
    std::string cipher;
    std::string kdf;
    Bytes kdfOptions;
    Bytes publicBlob;
    Bytes privateSection;

    Container() = default;
    Container(const Container&) = delete;
    Container(Container&&) = default;
    Container& operator=(const Container&) = delete;
    Container& operator=(Container&&) = default;
    ~Container() { sshwire::wipe(privateSection); }
};

std::optional<Bytes> armoredBytes(std::string_view text) {
    auto begin = text.find(kBegin);
    if (begin == std::string_view::npos) return std::nullopt;
    auto bodyStart = begin + kBegin.size();
    auto end = text.find(kEnd, bodyStart);
    if (end == std::string_view::npos) return std::nullopt;
    return sshwire::base64Decode(text.substr(bodyStart, end - bodyStart));
}

std::optional<Container> container(std::string_view text) {
    auto bytes = armoredBytes(text);
    sshwire::WipeOnExit wipeBytes(bytes);
    if (!bytes || bytes->size() < sizeof kMagic || std::memcmp(bytes->data(), kMagic, sizeof kMagic) != 0)
        return std::nullopt;
    sshwire::Reader reader(bytes->data() + sizeof kMagic, bytes->size() - sizeof kMagic);
    Container c;
    auto cipher = reader.text();
    auto kdf = reader.text();
    auto options = reader.string();
    auto count = reader.u32();
    if (!cipher || !kdf || !options || !count || *count != 1) return std::nullopt;
    auto publicBlob = reader.string();
    auto privateSection = reader.string();
    sshwire::WipeOnExit wipeSection(privateSection);
    if (!publicBlob || !privateSection) return std::nullopt;
    c.cipher = *cipher;
    c.kdf = *kdf;
    c.kdfOptions = std::move(*options);
    c.publicBlob = std::move(*publicBlob);
    c.privateSection = std::move(*privateSection);
    return c;
}

const EVP_CIPHER* cipherNamed(const std::string& name) {
    if (name == "aes256-ctr") return EVP_aes_256_ctr();
    if (name == "aes192-ctr") return EVP_aes_192_ctr();
    if (name == "aes128-ctr") return EVP_aes_128_ctr();
    if (name == "aes256-cbc") return EVP_aes_256_cbc();
    if (name == "aes192-cbc") return EVP_aes_192_cbc();
    if (name == "aes128-cbc") return EVP_aes_128_cbc();
    return nullptr;
}

std::optional<Bytes> decrypt(const Container& c, const std::optional<std::string>& passphrase) {
    if (c.cipher == "none") {
        if (c.kdf != "none") return std::nullopt;
        return c.privateSection;
    }
    const EVP_CIPHER* cipher = cipherNamed(c.cipher);
    if (!cipher || c.kdf != "bcrypt" || !passphrase || passphrase->empty()) return std::nullopt;
    sshwire::Reader options(c.kdfOptions);
    auto salt = options.string();
    auto rounds = options.u32();
    if (!salt || !rounds || *rounds == 0 || *rounds > kMaxRounds) return std::nullopt;
    const int keyLength = EVP_CIPHER_get_key_length(cipher);
    const int ivLength = EVP_CIPHER_get_iv_length(cipher);
    const int blockSize = std::max(EVP_CIPHER_get_block_size(cipher), 8);
    if (c.privateSection.empty() || c.privateSection.size() % std::size_t(blockSize) != 0) return std::nullopt;
    auto material = bcryptPBKDF(*passphrase, *salt, *rounds, std::size_t(keyLength + ivLength));
    if (!material) return std::nullopt;

    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    Bytes plain(c.privateSection.size() + std::size_t(blockSize));
    int produced = 0, tail = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, material->data(), material->data() + keyLength) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
              EVP_DecryptUpdate(ctx.get(), plain.data(), &produced, c.privateSection.data(),
                                int(c.privateSection.size())) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), plain.data() + produced, &tail) == 1;
    sshwire::wipe(*material);
    if (!ok) {
        sshwire::wipe(plain);
        return std::nullopt;
    }
    plain.resize(std::size_t(produced + tail));
    return plain;
}

}  // namespace

OpenSSHPrivateKey::~OpenSSHPrivateKey() {
    sshwire::wipe(seed);
    sshwire::wipe(d);
}

std::optional<std::string> OpenSSHPrivateKey::detectType(std::string_view text) {
    auto c = container(text);
    if (!c) return std::nullopt;
    sshwire::Reader reader(c->publicBlob);
    auto type = reader.text();
    if (!type || type->empty()) return std::nullopt;
    return type;
}

std::optional<OpenSSHPrivateKey> OpenSSHPrivateKey::parse(std::string_view text,
                                                          const std::optional<std::string>& passphrase) {
    auto c = container(text);
    if (!c) return std::nullopt;
    auto plain = decrypt(*c, passphrase);
    if (!plain) return std::nullopt;
    sshwire::WipeOnExit wipePlain(*plain);

    sshwire::Reader reader(*plain);
    auto check1 = reader.u32();
    auto check2 = reader.u32();
    // Different check words mean the passphrase was wrong.
    if (!check1 || !check2 || *check1 != *check2) return std::nullopt;
    auto type = reader.text();
    if (!type) return std::nullopt;

    OpenSSHPrivateKey key;
    key.keyType = *type;
    key.publicBlob = c->publicBlob;
    if (*type == "ssh-ed25519") {
        auto pub = reader.string();
        auto priv = reader.string();
        sshwire::WipeOnExit wipePrivate(priv);
        if (!pub || !priv || pub->size() != 32 || priv->size() != 64) return std::nullopt;
        if (std::memcmp(priv->data() + 32, pub->data(), 32) != 0) return std::nullopt;
        key.seed.assign(priv->begin(), priv->begin() + 32);
        key.publicKey = *pub;
    } else if (*type == "ssh-rsa") {
        auto n = reader.string();
        auto e = reader.string();
        auto d = reader.string();
        sshwire::WipeOnExit wipePrivate(d);
        if (!n || !e || !d) return std::nullopt;
        key.n = sshwire::stripLeadingZeros(*n);
        key.e = sshwire::stripLeadingZeros(*e);
        key.d = sshwire::stripLeadingZeros(*d);
        if (key.n.empty() || key.e.empty() || key.d.empty() || key.n.size() > 2048) return std::nullopt;
    } else {
        return std::nullopt;
    }
    // The public part inside the encrypted section must match the one outside it.
    sshwire::Reader blob(c->publicBlob);
    auto blobType = blob.text();
    if (!blobType || *blobType != *type) return std::nullopt;
    return key;
}

}  // namespace TolvenmarkSFTP

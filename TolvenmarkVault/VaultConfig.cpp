/*
 * Creates, opens, rewraps and serialises a vault's configuration. Both unlock paths check the
 * format, derive a 32-byte wrapping key and hand it to unwrapKey with the wrapped copy that
 * belongs to it. Creation and password change go the other way, through seams::wrapKey; the member
 * functions draw the random bytes and the seams forms take them as arguments, so given inputs lead
 * to a given result. decode looks only at the presence and form of the members, so the scrypt
 * settings are not judged until a password key is derived.
 */
#include "TolvenmarkVault/VaultConfig.h"

#include <nlohmann/json.hpp>

#include "TolvenmarkVault/RecoveryKey.h"
#include "TolvenmarkVault/VaultPrimitives.h"
#include "TolvenmarkVault/VaultSeams.h"
#include "core/Base64.h"
#include "core/Unicode.h"

namespace TolvenmarkVault {

using CloudCore::Bytes;

namespace {

// Part of the stored format: another label would derive another wrapping key, and existing
// wrappedByRecovery values would no longer open.
constexpr std::string_view kRecoveryInfo = "tolvenmark.recovery.v1";
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kSecretSize = 32;
constexpr std::size_t kWrapNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::int64_t kScryptR = 8;
constexpr std::int64_t kScryptP = 1;

// The most work and memory a configuration may ask of scrypt: eight times the defaults' work
// (N·r·p = 2^19), and the library's memory limit. Beyond that a vault.json from a drive could stall
// or exhaust the machine; such settings come from no vault this version made.
constexpr std::int64_t kMaxScryptWork = std::int64_t(1) << 22;
// Caps N, r and p one by one, which keeps the products in checkScryptSettings within 64 bits: n *
// r * p stays at or below 2^60 and the memory sum near 2^47.
constexpr std::int64_t kMaxScryptParameter = std::int64_t(1) << 20;

[[noreturn]] void refuseSettings(std::int64_t n, std::int64_t r, std::int64_t p) {
    throw VaultCryptoError("The password key can't be derived with these settings (scrypt N=" + std::to_string(n) +
                           ", r=" + std::to_string(r) + ", p=" + std::to_string(p) + ").");
}

// Checked before anything is derived. Settings scrypt itself refuses give its error; settings it
// would run with but beyond the bounds above are, for a stored configuration, a format this version
// does not read, and for a new vault a refusal.
void checkScryptSettings(std::int64_t n, std::int64_t r, std::int64_t p, bool creating) {
    // N must be a power of two above 1. n & (n - 1) clears the lowest set bit, so 65536 gives 0
    // and passes, while 65537 gives 65536 and is refused.
    if (n < 2 || (n & (n - 1)) != 0 || r < 1 || p < 1) refuseSettings(n, r, p);
    bool excessive = n > kMaxScryptParameter || r > kMaxScryptParameter || p > kMaxScryptParameter;
    // The products are formed only once each factor has passed its own cap; a stored value such as
    // 2^62 would otherwise overflow signed arithmetic.
    if (!excessive) {
        // The library's own memory rule: 128·r·(N + 2) bytes for V plus 128·r·p for B.
        const std::int64_t memory = 128 * r * (n + 2) + 128 * r * p;
        // Either bound can be the one that decides. With r = 8 and p = 1, N = 2^18 is only 2^21
        // units of work, but it needs 268,438,528 bytes, just over the limit of 268,435,456, so it
        // is refused; N = 2^17 passes.
        excessive = n * r > kMaxScryptWork || n * r * p > kMaxScryptWork ||
                    memory > static_cast<std::int64_t>(VaultConfig::scryptMaxMemory);
    }
    if (excessive) {
        if (creating) refuseSettings(n, r, p);
        throw VaultError::unsupportedFormat();
    }
}

Bytes derivePasswordKey(const std::string& password, const Bytes& salt, std::int64_t n, std::int64_t r, std::int64_t p,
                        bool creating) {
    checkScryptSettings(n, r, p, creating);
    // The same password can arrive as different bytes, for example é as one code point or as e
    // plus a combining accent. Normalising makes both derive the same key.
    std::string composed = CloudCore::unicode::nfc(password);
    Bytes key = primitives::scrypt(composed, salt, static_cast<std::uint64_t>(n), static_cast<std::uint32_t>(r),
                                   static_cast<std::uint32_t>(p), VaultConfig::scryptMaxMemory, 32);
    CloudCore::wipe(composed);
    return key;
}

// Wipes a secret however the scope is left.
struct WipedOnExit {
    // A reference, so the caller's own buffer is wiped and not a copy. The buffer must be declared
    // before the guard in order to outlive it.
    Bytes& bytes;
    ~WipedOnExit() { CloudCore::wipe(bytes); }
};

// Takes JSON integers only, so 1.0 and "1" give nothing. Unsigned values are tested first because
// the library also reports them as integers, and one above INT64_MAX would turn negative in the
// conversion.
std::optional<std::int64_t> integer(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

}  // namespace

// MARK: Creation and password change

VaultConfig::Created VaultConfig::create(const std::string& name, const std::string& password, std::int64_t n) {
    // The values are matched by position, so their order here must follow VaultRandomness. Each of
    // the two wrappings gets a nonce of its own.
    seams::VaultRandomness randomness{primitives::randomBytes(32), primitives::randomBytes(kSaltSize),
                                      primitives::randomBytes(kSecretSize), primitives::randomBytes(kWrapNonceSize),
                                      primitives::randomBytes(kWrapNonceSize)};
    // The stored date text has no fraction of a second; truncating now lets a decoded
    // configuration compare equal to the one returned here.
    auto created = seams::createConfig(name, password, n, randomness, CloudCore::dates::truncatedToSeconds(CloudCore::now()));
    // By now the raw key lives on in created.key and the recovery secret in the printable text, so
    // these working copies are no longer needed.
    CloudCore::wipe(randomness.rawKey);
    CloudCore::wipe(randomness.recoverySecret);
    return created;
}

VaultConfig::Created seams::createConfig(const std::string& name, const std::string& password, std::int64_t n,
                                         const VaultRandomness& randomness, CloudCore::Date created) {
    // Deriving comes first, so unacceptable scrypt settings throw before anything is built. The
    // final true reports excessive ones as VaultCryptoError, since no stored format is involved
    // yet.
    Bytes passwordKey = derivePasswordKey(password, randomness.salt, n, kScryptR, kScryptP, true);
    VaultKey key(randomness.rawKey);
    VaultConfig config;
    config.format = 1;
    config.name = name;
    config.created = created;
    config.kdf = "scrypt";
    config.scryptN = n;
    config.scryptR = kScryptR;
    config.scryptP = kScryptP;
    config.salt = randomness.salt;
    config.wrappedByPassword = seams::wrapKey(key, passwordKey, randomness.passwordNonce);
    CloudCore::wipe(passwordKey);
    // The same vault key is wrapped a second time under an unrelated key, so either secret opens
    // the vault alone and one wrapping can be replaced without touching the other.
    Bytes recoveryKey = VaultConfig::recoveryWrapKey(randomness.recoverySecret);
    config.wrappedByRecovery = seams::wrapKey(key, recoveryKey, randomness.recoveryNonce);
    CloudCore::wipe(recoveryKey);
    return VaultConfig::Created{std::move(config), std::move(key), RecoveryKey::format(randomness.recoverySecret)};
}

VaultConfig VaultConfig::changingPassword(const std::string& newPassword, const VaultKey& key) const {
    checkFormat();
    return seams::changingPassword(*this, newPassword, key, primitives::randomBytes(kSaltSize),
                                   primitives::randomBytes(kWrapNonceSize));
}

// Starts from a full copy, so everything but the salt and the password wrapping carries over. The
// vault key itself stays the same, which is why content already encrypted under it needs no
// rewriting.
VaultConfig seams::changingPassword(const VaultConfig& config, const std::string& newPassword, const VaultKey& key,
                                    const Bytes& salt, const Bytes& nonce) {
    VaultConfig changed = config;
    changed.salt = salt;
    // The settings come from an existing configuration, so false makes excessive ones an
    // unsupported format.
    Bytes passwordKey = derivePasswordKey(newPassword, salt, config.scryptN, config.scryptR, config.scryptP, false);
    changed.wrappedByPassword = seams::wrapKey(key, passwordKey, nonce);
    CloudCore::wipe(passwordKey);
    return changed;
}

Bytes seams::passwordKey(const std::string& password, const Bytes& salt, std::int64_t n, std::int64_t r, std::int64_t p) {
    return derivePasswordKey(password, salt, n, r, p, false);
}

// MARK: Unlocking

// A configuration this version reads: format 1 with its key wrapped under scrypt. Any other key
// derivation is one this version can't apply, whatever the password.
void VaultConfig::checkFormat() const {
    if (format != 1 || kdf != "scrypt") throw VaultError::unsupportedFormat();
}

VaultKey VaultConfig::unlockWithPassword(const std::string& password) const {
    // Comes before the derivation, so a configuration of another format is reported as such and
    // not as a wrong password.
    checkFormat();
    Bytes passwordKey = derivePasswordKey(password, salt, scryptN, scryptR, scryptP, false);
    // unwrapKey throws when the password is wrong; the guard clears the derived key on that path
    // too.
    WipedOnExit wiped{passwordKey};
    return unwrapKey(wrappedByPassword, passwordKey);
}

VaultKey VaultConfig::unlockWithRecoveryKey(const std::string& recoveryKey) const {
    checkFormat();
    auto secret = RecoveryKey::parse(recoveryKey);
    if (!secret) throw VaultError::wrongPassword();
    Bytes wrappingKey = recoveryWrapKey(*secret);
    CloudCore::wipe(*secret);
    WipedOnExit wiped{wrappingKey};
    return unwrapKey(wrappedByRecovery, wrappingKey);
}

// MARK: Key wrapping

Bytes VaultConfig::wrapKey(const VaultKey& key, const Bytes& wrappingKey) {
    return seams::wrapKey(key, wrappingKey, primitives::randomBytes(kWrapNonceSize));
}

Bytes seams::wrapKey(const VaultKey& key, const Bytes& wrappingKey, const Bytes& nonce) {
    if (nonce.size() != kWrapNonceSize) throw VaultCryptoError("The vault's cryptography failed: a wrapping nonce must have 12 bytes.");
    const Bytes& raw = key.key();
    // For a 32-byte key this is 12 + 32 + 16 = 60 bytes. seal writes the ciphertext and its tag
    // behind the nonce, the layout unwrapKey takes apart.
    Bytes out(kWrapNonceSize + raw.size() + kTagSize);
    std::copy(nonce.begin(), nonce.end(), out.begin());
    primitives::AESGCM(wrappingKey).seal(nonce.data(), raw.data(), raw.size(), out.data() + kWrapNonceSize);
    return out;
}

VaultKey VaultConfig::unwrapKey(const Bytes& wrapped, const Bytes& wrappingKey) {
    if (wrapped.size() < kWrapNonceSize + kTagSize) throw VaultError::wrongPassword();
    // The length test above keeps this unsigned subtraction from wrapping. 60 bytes give 32, and
    // 28 bytes give 0, which the key length test below turns away.
    const std::size_t size = wrapped.size() - kWrapNonceSize - kTagSize;
    Bytes raw(size);
    bool opened = false;
    try {
        opened = primitives::AESGCM(wrappingKey).open(wrapped.data(), wrapped.data() + kWrapNonceSize, size,
                                                       wrapped.data() + kWrapNonceSize + size, raw.data());
    } catch (const VaultCryptoError&) {
        opened = false;
    }
    // Only a 32-byte key is a vault key, whoever sealed the box.
    if (!opened || raw.size() != 32) {
        // The cipher may have written output before its tag check failed, so the buffer is cleared
        // on failure as well.
        CloudCore::wipe(raw);
        throw VaultError::wrongPassword();
    }
    VaultKey key(raw);
    CloudCore::wipe(raw);
    return key;
}

Bytes VaultConfig::recoveryWrapKey(const Bytes& secret) { return primitives::hkdfSHA256(secret, {}, kRecoveryInfo, 32); }

// MARK: Coding

std::string VaultConfig::encoded() const {
    using CloudCore::base64Encode;
    nlohmann::json json = {
        {"format", format},
        {"name", name},
        {"created", CloudCore::dates::iso8601(created)},
        {"kdf", kdf},
        {"scryptN", scryptN},
        {"scryptR", scryptR},
        {"scryptP", scryptP},
        {"salt", base64Encode(salt)},
        {"wrappedByPassword", base64Encode(wrappedByPassword)},
        {"wrappedByRecovery", base64Encode(wrappedByRecovery)},
    };
    // A display name that is no valid UTF-8 is stored with replacement characters, not refused.
    return json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<VaultConfig> VaultConfig::decode(std::string_view text) {
    // The last argument turns exceptions off: malformed text comes back as a discarded value,
    // which the next line tests.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    // The pointer refers into json and is null for an absent key, so an absent member and one of
    // the wrong type both end as an empty optional.
    auto member = [&](const char* key) -> const nlohmann::json* {
        auto it = json.find(key);
        return it == json.end() ? nullptr : &*it;
    };
    auto textOf = [&](const char* key) -> std::optional<std::string> {
        const auto* value = member(key);
        if (!value || !value->is_string()) return std::nullopt;
        return value->get<std::string>();
    };
    auto integerOf = [&](const char* key) -> std::optional<std::int64_t> {
        const auto* value = member(key);
        return value ? integer(*value) : std::nullopt;
    };
    auto bytesOf = [&](const char* key) -> std::optional<Bytes> {
        auto value = textOf(key);
        return value ? CloudCore::base64DecodeStrict(*value) : std::nullopt;
    };
    auto format = integerOf("format");
    auto name = textOf("name");
    auto createdText = textOf("created");
    auto created = createdText ? CloudCore::dates::parseISO8601(*createdText) : std::nullopt;
    auto kdf = textOf("kdf");
    auto n = integerOf("scryptN"), r = integerOf("scryptR"), p = integerOf("scryptP");
    auto salt = bytesOf("salt"), byPassword = bytesOf("wrappedByPassword"), byRecovery = bytesOf("wrappedByRecovery");
    // One absent or ill-formed member rejects the whole text, so no field silently falls back to
    // its default in the struct.
    if (!format || !name || !created || !kdf || !n || !r || !p || !salt || !byPassword || !byRecovery) return std::nullopt;
    VaultConfig config;
    // Kept as read, even when it is not 1: a configuration of another format that still has these
    // members decodes here, and checkFormat then refuses it with a precise error.
    config.format = *format;
    config.name = std::move(*name);
    config.created = *created;
    config.kdf = std::move(*kdf);
    config.scryptN = *n;
    config.scryptR = *r;
    config.scryptP = *p;
    config.salt = std::move(*salt);
    config.wrappedByPassword = std::move(*byPassword);
    config.wrappedByRecovery = std::move(*byRecovery);
    return config;
}

}  // namespace TolvenmarkVault

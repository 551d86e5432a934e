/*
 * Checks the configuration that stores a vault's key twice, wrapped once under a password and once
 * under a recovery key. The first two tests compare results with fixed golden data, so a change in
 * derivation, wrapping or JSON layout shows up as a mismatch. The others create fresh vaults at a
 * low scrypt cost, then damage copies of the configuration and try to open them. Failures come in
 * three kinds that the tests keep apart: decode returns nothing, unlocking throws a VaultError,
 * and settings scrypt cannot run with throw a VaultCryptoError. The tests share no mutable state,
 * so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cctype>

#include "TolvenmarkVault/RecoveryKey.h"
#include "TolvenmarkVault/VaultConfig.h"
#include "TolvenmarkVault/VaultSeams.h"
#include "VaultTestSupport.h"

using namespace TolvenmarkVault;
using namespace VaultTests;
using CloudCore::Bytes;

namespace {

// A small scrypt cost keeps the tests quick; the golden vault uses the default.
constexpr std::int64_t kQuickN = 1024;

// Passes when body throws a VaultCryptoError whose text mentions scrypt. Returning normally is
// recorded as a failure, and any other exception type leaves the helper and fails the calling
// test, so a VaultError is not accepted in its place.
template <typename Body>
void expectCryptoError(Body body) {
    try {
        body();
        ADD_FAILURE() << "expected the key derivation to refuse its settings";
    } catch (const VaultCryptoError& e) {
        EXPECT_NE(e.description().find("scrypt"), std::string::npos) << e.description();
    }
}

// Members are initialized in declaration order, so data has to stay above key, whose initializer
// reads from it.
struct Golden {
    nlohmann::json data = loadData("golden-config.json");
    VaultKey key{hex(data["key"].get<std::string>())};
    std::string text(const char* name) const { return data[name].get<std::string>(); }
};

}  // namespace

// vault.json, the password key, key wrapping and the recovery key are frozen by a vault made with
// fixed randomness by an independent implementation (data/make-golden.py).
TEST(VaultConfig, GoldenVaultUnlocksAndIsWrittenByteForByte) {
    Golden golden;
    auto config = VaultConfig::decode(golden.text("vaultJSON"));
    ASSERT_TRUE(config);
    // Decoding and encoding again must reproduce the stored text exactly, so a change in member
    // order, spacing or number format fails here even if the JSON still means the same.
    EXPECT_EQ(config->encoded(), golden.text("vaultJSON"));
    EXPECT_EQ(config->name, "Golden vault");
    EXPECT_EQ(CloudCore::dates::iso8601(config->created), "2026-03-01T09:30:00Z");

    EXPECT_EQ(config->unlockWithPassword(golden.text("password")), golden.key);
    // scrypt sees the composed form, however the password was typed.
    EXPECT_EQ(config->unlockWithPassword(golden.text("passwordDecomposed")), golden.key);
    EXPECT_EQ(config->unlockWithRecoveryKey(golden.text("recoveryKey")), golden.key);

    // These values take the place of the random ones: vault key, salt, recovery secret, then the
    // nonces of the password box and the recovery box. With all of them fixed, creation gives the
    // same output on each run.
    const seams::VaultRandomness randomness{golden.key.rawBytes(), hex(golden.text("salt")),
                                            hex(golden.text("recoverySecret")), hex(golden.text("passwordNonce")),
                                            hex(golden.text("recoveryNonce"))};
    // The decomposed password must still give the golden bytes, which shows that creation composes
    // the text before deriving, as unlocking does. The creation time is passed in because it is
    // part of the encoded JSON.
    auto made = seams::createConfig("Golden vault", golden.text("passwordDecomposed"), VaultConfig::defaultN, randomness,
                                    config->created);
    EXPECT_EQ(made.config.encoded(), golden.text("vaultJSON"));
    EXPECT_EQ(made.key, golden.key);
    EXPECT_EQ(made.recoveryKey, golden.text("recoveryKey"));

    // Checks the two wrapping keys directly, so a derivation error can be told from an error in
    // the wrapping itself. The small scrypt case brings its own N, r and p.
    EXPECT_EQ(hex(VaultConfig::recoveryWrapKey(hex(golden.text("recoverySecret")))), golden.text("recoveryWrapKey"));
    const auto& small = golden.data["smallScrypt"];
    EXPECT_EQ(hex(seams::passwordKey(small["password"].get<std::string>(), hex(small["salt"].get<std::string>()),
                                     small["N"].get<std::int64_t>(), small["r"].get<std::int64_t>(),
                                     small["p"].get<std::int64_t>())),
              small["key"].get<std::string>());
}

TEST(VaultConfig, RecoveryKeyTexts) {
    Golden golden;
    const std::string key = golden.text("recoveryKey");
    const Bytes secret = hex(golden.text("recoverySecret"));
    ASSERT_EQ(key.size(), 64u);
    // A dash stands at indexes 4, 9, 14 and so on up to 59, which makes 13 groups of four
    // characters. Those 52 characters carry 5 bits each, 260 bits in all, enough for the 32-byte
    // secret with 4 bits to spare.
    for (std::size_t i = 0; i < key.size(); ++i) EXPECT_EQ(key[i] == '-', i % 5 == 4) << key;
    EXPECT_EQ(RecoveryKey::format(secret), key);

    std::string lower = key, bare, spaced, regrouped;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char c : key)
        if (c != '-') bare += c;
    for (char c : bare) (spaced += c) += ' ';
    // Puts two dashes after every third character, so the groups no longer match those that format
    // writes. Parsing has to depend on the characters and not on where the separators stand.
    for (std::size_t i = 0; i < bare.size(); ++i) (regrouped += bare[i]) += (i % 3 == 2 ? "--" : "");
    // Case, spaces, line ends, misplaced dashes and even a leading em dash (three UTF-8 bytes)
    // must not change the parsed secret.
    for (const auto& text : {key, lower, bare, spaced, regrouped, "  " + key + "\n", "\xE2\x80\x94" + key})
        EXPECT_EQ(RecoveryKey::parse(text), secret) << text;

    // At 5 bits a character, 50 characters hold 250 bits, or 31 whole bytes, and 60 characters
    // hold 300 bits, or 37. Both are refused because the secret must be exactly 32 bytes.
    const std::string shorter = bare.substr(0, bare.size() - 2);  // 31 bytes
    const std::string longer = bare + "AAAAAAAA";                  // 37 bytes
    std::vector<std::string> refused = {shorter, longer, "", "ABCD"};
    // These digits are outside the key's alphabet. They replace the first character, so the length
    // stays right and the refusal can come only from the character. Unlike the em dash above, a
    // non-ASCII letter is refused and not skipped.
    for (char digit : {'0', '1', '8', '9'}) refused.push_back(std::string(1, digit) + bare.substr(1));
    refused.push_back("\xC3\x89" + bare.substr(1));  // a non-ASCII letter
    for (const auto& text : refused) EXPECT_FALSE(RecoveryKey::parse(text)) << text;
}

TEST(VaultConfig, CreateUnlockAndChangePassword) {
    auto made = VaultConfig::create("Notes", "s3cret", kQuickN);
    const VaultConfig& config = made.config;
    EXPECT_EQ(config.format, 1);
    EXPECT_EQ(config.kdf, "scrypt");
    EXPECT_EQ(config.scryptN, kQuickN);
    EXPECT_EQ(config.scryptR, 8);
    EXPECT_EQ(config.scryptP, 1);
    EXPECT_EQ(config.salt.size(), 16u);
    // Each box is 60 bytes for a 32-byte key, so wrapping adds 28 bytes. The damaged-box test
    // below relies on this size.
    EXPECT_EQ(config.wrappedByPassword.size(), 60u);
    EXPECT_EQ(config.wrappedByRecovery.size(), 60u);
    EXPECT_EQ(made.key.rawBytes().size(), 32u);
    EXPECT_EQ(VaultConfig::decode(config.encoded()), config);
    const std::string json = config.encoded();
    EXPECT_EQ(json.find("s3cret"), std::string::npos);

    EXPECT_EQ(config.unlockWithPassword("s3cret"), made.key);
    EXPECT_EQ(config.unlockWithRecoveryKey(made.recoveryKey), made.key);
    // A trailing space makes a different password, so input must not be trimmed.
    expectVaultError([&] { config.unlockWithPassword("s3cret "); }, VaultError::wrongPassword());
    // A well-formed recovery key with the wrong secret and a text that is no key at all give the
    // same error, so callers handle one case.
    expectVaultError([&] { config.unlockWithRecoveryKey(RecoveryKey::format(Bytes(32, 7))); }, VaultError::wrongPassword());
    expectVaultError([&] { config.unlockWithRecoveryKey("not a key"); }, VaultError::wrongPassword());

    // The same name and password must still give a new salt, box and vault key, which shows that
    // none of them is derived from the input.
    auto other = VaultConfig::create("Notes", "s3cret", kQuickN);
    EXPECT_NE(other.config.salt, config.salt);
    EXPECT_NE(other.config.wrappedByPassword, config.wrappedByPassword);
    EXPECT_NE(other.key, made.key);

    // A password change wraps the same vault key again under a new salt and leaves the recovery
    // box untouched, so the old recovery key keeps working. The new password is set with a
    // composed é and unlocked below with e plus a combining accent.
    const VaultConfig changed = config.changingPassword("n\xC3\xA9w", made.key);
    EXPECT_NE(changed.salt, config.salt);
    EXPECT_EQ(changed.wrappedByRecovery, config.wrappedByRecovery);
    EXPECT_EQ(changed.created, config.created);
    expectVaultError([&] { changed.unlockWithPassword("s3cret"); }, VaultError::wrongPassword());
    EXPECT_EQ(changed.unlockWithPassword("ne\xCC\x81w"), made.key);
    EXPECT_EQ(changed.unlockWithRecoveryKey(made.recoveryKey), made.key);
    EXPECT_EQ(config.unlockWithPassword("s3cret"), made.key);  // the original is unchanged
}

TEST(VaultConfig, DamagedOrForeignConfigurations) {
    auto made = VaultConfig::create("Notes", "pw", kQuickN);
    // The password and recovery key used here are the right ones, so the format number alone
    // causes the refusal.
    VaultConfig newer = made.config;
    newer.format = 2;
    expectVaultError([&] { newer.unlockWithPassword("pw"); }, VaultError::unsupportedFormat());
    expectVaultError([&] { newer.unlockWithRecoveryKey(made.recoveryKey); }, VaultError::unsupportedFormat());
    EXPECT_EQ(VaultError::unsupportedFormat().description(), "This vault was made by a newer Tolvenmark.");

    // A key derivation this version does not apply is a format it does not read, by either way in.
    for (const char* kdf : {"argon2id", "", "Scrypt", "scrypt "}) {
        // The name must match exactly: a capital letter or a trailing space is enough to refuse
        // it. Changing the password is refused too, even though the caller already holds the vault
        // key.
        VaultConfig otherKdf = made.config;
        otherKdf.kdf = kdf;
        expectVaultError([&] { otherKdf.unlockWithPassword("pw"); }, VaultError::unsupportedFormat());
        expectVaultError([&] { otherKdf.unlockWithRecoveryKey(made.recoveryKey); }, VaultError::unsupportedFormat());
        expectVaultError([&] { otherKdf.changingPassword("new", made.key); }, VaultError::unsupportedFormat());
    }

    // Three kinds of damage: a box of 27 bytes, one less than the 28 that wrapping adds; a single
    // flipped bit; and two intact boxes exchanged, each sealed under the other's wrapping key. All
    // are reported like a wrong password.
    VaultConfig shortened = made.config;
    shortened.wrappedByPassword.resize(27);
    VaultConfig altered = made.config;
    altered.wrappedByPassword[30] ^= 0x01;
    VaultConfig swapped = made.config;
    std::swap(swapped.wrappedByPassword, swapped.wrappedByRecovery);
    for (const VaultConfig* c : {&shortened, &altered, &swapped})
        expectVaultError([&] { c->unlockWithPassword("pw"); }, VaultError::wrongPassword());
    EXPECT_EQ(VaultError::wrongPassword().description(), "That password (or recovery key) doesn't unlock this vault.");

    // A box that opens but holds no 32-byte key is no vault key.
    const Bytes wrappingKey(32, 9);
    // The 40-byte key is wrapped properly and opened with the right wrapping key, so its length is
    // what gets it refused. The round trip on the next line shows that the wrapping key itself
    // works.
    Bytes longBox = VaultConfig::wrapKey(VaultKey(Bytes(40, 1)), wrappingKey);
    EXPECT_EQ(VaultConfig::unwrapKey(VaultConfig::wrapKey(made.key, wrappingKey), wrappingKey), made.key);
    expectVaultError([&] { VaultConfig::unwrapKey(longBox, wrappingKey); }, VaultError::wrongPassword());
}

// scrypt settings come from a file on the drive: those that would stall or exhaust the machine are
// refused before anything is derived, those scrypt cannot run with give its error.
TEST(VaultConfig, ScryptSettingsAreBoundedBeforeDeriving) {
    auto made = VaultConfig::create("Notes", "pw", kQuickN);
    struct Row { std::int64_t n, r, p; bool unsupported; };
    // scrypt needs about 128 * N * r bytes: N of 2^18 with r of 8 gives 2^28, or 256 MiB, and so
    // does 2^21 with r of 1. For 2^62 the product passes 64 bits, so a bounds check must not
    // multiply blindly. The false rows break scrypt's own rules: N must be a power of two above 1,
    // and r and p must be positive.
    const std::vector<Row> rows = {
        {std::int64_t(1) << 18, 8, 1, true},    // 256 MiB and a little more
        {std::int64_t(1) << 21, 1, 1, true},
        {std::int64_t(1) << 16, 8, 16, true},   // 2^23 of work in little memory
        {std::int64_t(1) << 62, 8, 1, true},
        {1024, std::int64_t(1) << 40, 1, true},
        {1024, 8, INT64_MAX, true},
        {3, 8, 1, false},
        {1, 8, 1, false},
        {0, 8, 1, false},
        {-1024, 8, 1, false},
        {1024, 0, 1, false},
        {1024, 8, 0, false},
        {1024, -8, 1, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("N=" + std::to_string(row.n) + " r=" + std::to_string(row.r) + " p=" + std::to_string(row.p));
        // Starts from an intact copy for each row, so the three scrypt settings are the only
        // difference from a configuration that unlocks.
        VaultConfig config = made.config;
        config.scryptN = row.n;
        config.scryptR = row.r;
        config.scryptP = row.p;
        if (row.unsupported) {
            expectVaultError([&] { config.unlockWithPassword("pw"); }, VaultError::unsupportedFormat());
            expectVaultError([&] { config.changingPassword("new", made.key); }, VaultError::unsupportedFormat());
        } else {
            expectCryptoError([&] { config.unlockWithPassword("pw"); });
        }
    }
    // For creation the cost comes from the caller and not from a stored file, so even the
    // oversized 2^18 is a VaultCryptoError here, where the same N in a configuration is an
    // unsupported format.
    expectCryptoError([] { VaultConfig::create("x", "pw", 3); });
    expectCryptoError([] { VaultConfig::create("x", "pw", std::int64_t(1) << 18); });
}

TEST(VaultConfig, DecodingRequiresEveryMemberWithItsType) {
    const VaultConfig config = VaultConfig::create("Notes", "pw", kQuickN).config;
    const auto json = nlohmann::json::parse(config.encoded());
    EXPECT_EQ(VaultConfig::decode(json.dump()), config);  // any layout
    // Removes one member at a time from a valid object, so a newly added member is covered without
    // changing this test.
    for (const auto& [key, value] : json.items()) {
        auto missing = json;
        missing.erase(key);
        EXPECT_FALSE(VaultConfig::decode(missing.dump())) << "without " << key;
    }
    // Near misses matter most: 1.5 must not be rounded, 18446744073709551615 exceeds a signed
    // 64-bit integer and must not wrap to -1, fractional seconds are refused, and base64 must have
    // its padding and no spaces inside.
    const std::vector<std::pair<std::string, nlohmann::json>> wrong = {
        {"format", "1"}, {"format", 1.5}, {"format", nullptr}, {"scryptN", "65536"}, {"scryptR", 8.5},
        {"scryptP", true}, {"scryptN", 18446744073709551615ull}, {"name", 7}, {"kdf", nlohmann::json::array()},
        {"created", "yesterday"}, {"created", "2026-03-01T09:30:00.5Z"}, {"created", 797000000},
        {"salt", "not base64!"}, {"salt", "QEFC Q0RF"}, {"wrappedByPassword", "QQ"}, {"wrappedByRecovery", 60},
    };
    for (const auto& [key, value] : wrong) {
        auto changed = json;
        changed[key] = value;
        EXPECT_FALSE(VaultConfig::decode(changed.dump())) << key << " = " << value.dump();
    }
    // Includes JSON that parses but is no object, and a byte that is not valid UTF-8. Decode must
    // return nothing for these; an exception would fail the test.
    for (const char* text : {"", "[]", "null", "{", "{\"format\": 1}", "\xFF"}) EXPECT_FALSE(VaultConfig::decode(text)) << text;
}

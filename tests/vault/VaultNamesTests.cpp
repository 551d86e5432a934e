#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "TolvenmarkVault/VaultNames.h"
#include "VaultTestSupport.h"
#include "core/TextCodecs.h"

using namespace TolvenmarkVault;
using namespace VaultTests;
using CloudCore::Bytes;

// Stored names are frozen by vectors from an independent implementation (data/make-golden.py):
// the fixed nonce, the name key, the cipher and the base32 text. Composed and decomposed forms are
// different names.
TEST(VaultNames, GoldenNames) {
    auto golden = loadData("golden-names.json");
    const VaultKey key(hex(golden["key"].get<std::string>()));
    EXPECT_EQ(hex(Bytes(VaultNames::fixedNonce.begin(), VaultNames::fixedNonce.end())), golden["nameNonce"].get<std::string>());
    std::set<std::string> stored;
    for (const auto& row : golden["names"]) {
        const auto plain = row["plain"].get<std::string>();
        const auto expected = row["stored"].get<std::string>();
        EXPECT_EQ(VaultNames::encrypt(plain, key), expected) << plain;
        EXPECT_EQ(expected.size(), (8 * (plain.size() + 16) + 4) / 5) << plain;
        EXPECT_EQ(VaultNames::decrypt(expected, key), plain);
        std::string upper = expected;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(VaultNames::decrypt(upper, key), plain);
        stored.insert(expected);
    }
    EXPECT_EQ(stored.size(), golden["names"].size());
    EXPECT_EQ(VaultNames::encrypt("", key).size(), 26u);
    EXPECT_EQ(VaultNames::encrypt("a", key).size(), 28u);
}

TEST(VaultNames, DeterministicPerKey) {
    const VaultKey key = VaultKey::generate(), other = VaultKey::generate();
    EXPECT_EQ(VaultNames::encrypt("notes.txt", key), VaultNames::encrypt("notes.txt", key));
    EXPECT_NE(VaultNames::encrypt("notes.txt", key), VaultNames::encrypt("notes.txt", other));
    EXPECT_NE(VaultNames::encrypt("notes.txt", key), VaultNames::encrypt("notes.txd", key));
    EXPECT_FALSE(VaultNames::decrypt(VaultNames::encrypt("notes.txt", other), key));
}

// Anything this key did not name decrypts to nothing, so listings skip it.
TEST(VaultNames, ForeignTextsDecryptToNothing) {
    const VaultKey key = VaultKey::generate();
    const std::string valid = VaultNames::encrypt("x", key);
    std::vector<std::string> foreign = {"vault.json", "a-b", "a=b", "a b", "a.b", "abc0", "abc1", "abc8", "abc9",
                                        "\xC3\xA9t\xC3\xA9", valid + "=", valid.substr(0, 25),
                                        std::string(25, 'a'), "", "aaaa"};
    for (char bad : {'0', '1', '8', '9', '-', '.', '='}) foreign.push_back(std::string(1, bad) + valid.substr(1));
    for (const auto& text : foreign) EXPECT_FALSE(VaultNames::decrypt(text, key)) << text;
    std::string flipped = valid;
    flipped[10] = flipped[10] == 'a' ? 'b' : 'a';
    EXPECT_FALSE(VaultNames::decrypt(flipped, key));
}

// A stored name is authentic only if this key made it, but whoever holds the key could still
// store a "name" that is no path component: it is hidden like any foreign name.
TEST(VaultNames, NamesThatAreNoPathComponentDecryptToNothing) {
    const VaultKey key = VaultKey::generate();
    EXPECT_FALSE(VaultNames::decrypt(VaultNames::encrypt("a/b", key), key));
    EXPECT_FALSE(VaultNames::decrypt(VaultNames::encrypt(std::string("a\0b", 3), key), key));
    EXPECT_FALSE(VaultNames::decrypt(VaultNames::encrypt("\xFF\xFE", key), key));
}

/*
 * Helpers for vault tests that load JSON fixtures, convert hex both ways and check thrown errors,
 * reporting problems as non-fatal gtest failures.
 */
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "TolvenmarkVault/VaultCrypto.h"
#include "core/Bytes.h"
#include "core/TextCodecs.h"

namespace VaultTests {

// A checked-in data file of this test folder, parsed.
inline nlohmann::json loadData(const std::string& name) {
    std::ifstream in(std::filesystem::path(VAULT_TEST_DATA) / name);
    // A failed expectation does not return, so a missing file leaves the text empty and parse then
    // throws.
    EXPECT_TRUE(in) << "missing test data " << name;
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str());
}

inline CloudCore::Bytes hex(const std::string& text) {
    auto bytes = CloudCore::codecs::hexDecode(text);
    EXPECT_TRUE(bytes) << "bad hex in test data: " << text;
    // Bad hex has already failed the test; the empty value just lets it run on.
    return bytes.value_or(CloudCore::Bytes{});
}

inline std::string hex(const CloudCore::Bytes& bytes) { return CloudCore::codecs::hexEncode(bytes); }

// Runs body and expects exactly this VaultError (case, detail and description).
template <typename Body>
void expectVaultError(Body body, const TolvenmarkVault::VaultError& expected) {
    try {
        body();
        // Reached only if body returned normally; exceptions of other types pass through to the
        // caller.
        ADD_FAILURE() << "expected: " << expected.description();
    } catch (const TolvenmarkVault::VaultError& e) {
        EXPECT_EQ(e, expected) << e.description();
        // Checks the wording separately, whatever operator== compares.
        EXPECT_EQ(e.description(), expected.description());
    }
}

}  // namespace VaultTests

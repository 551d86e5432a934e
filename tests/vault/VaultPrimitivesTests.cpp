/*
 * Checks gcmSIVSeal and gcmSIVOpen against stored vectors in both directions: sealing must give
 * the exact result, opening must return the plain bytes, and a changed bit must be refused.
 */
#include <gtest/gtest.h>

#include "TolvenmarkVault/VaultPrimitives.h"
#include "VaultTestSupport.h"

using namespace TolvenmarkVault;
using namespace VaultTests;
using CloudCore::Bytes;

// The name cipher is the library's GCM-SIV mode: it must be exactly RFC 8452's AEAD_AES_256_GCM_SIV.
TEST(VaultPrimitives, GCMSIVMatchesRFC8452Vectors) {
    auto data = loadData("rfc8452-aes256-gcm-siv.json");
    int count = 0;
    for (const char* group : {"aes256", "counterWrap"}) {
        for (const auto& v : data[group]) {
            Bytes key = hex(v["key"].get<std::string>()), nonce = hex(v["nonce"].get<std::string>());
            Bytes aad = hex(v["aad"].get<std::string>()), plain = hex(v["plaintext"].get<std::string>());
            Bytes result = hex(v["result"].get<std::string>());
            // The nonce goes in as a bare pointer, so its length has to be checked here.
            ASSERT_EQ(nonce.size(), 12u);
            EXPECT_EQ(hex(primitives::gcmSIVSeal(key, nonce.data(), plain, aad)), hex(result)) << group << " #" << count;
            Bytes opened;
            ASSERT_TRUE(primitives::gcmSIVOpen(key, nonce.data(), result, opened, aad)) << group << " #" << count;
            EXPECT_EQ(opened, plain);
            Bytes flipped = result;
            // The result ends in a 16-byte tag, so there is a byte to flip even for an empty
            // plaintext.
            flipped[flipped.size() / 2] ^= 0x01;
            EXPECT_FALSE(primitives::gcmSIVOpen(key, nonce.data(), flipped, opened, aad));
            ++count;
        }
    }
    EXPECT_EQ(count, 26);
}

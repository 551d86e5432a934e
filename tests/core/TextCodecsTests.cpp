/*
 * Fixes the behaviour of base32, strict base64 and hex by known pairs of bytes and text and by
 * texts that must be refused with an empty optional.
 */
#include <gtest/gtest.h>

#include "core/Base64.h"
#include "core/TextCodecs.h"

using namespace CloudCore;

TEST(TextCodecs, Base32MatchesRFC4648InLowerCaseWithoutPadding) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"", ""}, {"f", "my"}, {"fo", "mzxq"}, {"foo", "mzxw6"}, {"foob", "mzxw6yq"}, {"fooba", "mzxw6ytb"},
        {"foobar", "mzxw6ytboi"}};
    // For example f is 01100110: the first five bits are 12, which is m, and the last three,
    // filled up to 11000, are 24, which is y.
    for (const auto& [plain, text] : rows) {
        EXPECT_EQ(codecs::base32Encode(bytesFrom(plain)), text);
        EXPECT_EQ(codecs::base32Decode(text), bytesFrom(plain));
    }
    EXPECT_EQ(codecs::base32Decode("MZXW6YTBOI"), bytesFrom("foobar"));
    // Padding, separators, non-ASCII bytes and the digits 0, 1, 8 and 9 lie outside the alphabet
    // of a to z and 2 to 7.
    for (const char* bad : {"mzxw6ytboi======", "mzx-w6", "mz xw", "0a", "1a", "8a", "9a", "\xC3\xA9"})
        EXPECT_FALSE(codecs::base32Decode(bad)) << bad;
    // Bits after the last whole byte are dropped unchecked.
    EXPECT_EQ(codecs::base32Decode("mz"), bytesFrom("f"));
}

TEST(TextCodecs, StrictBase64) {
    EXPECT_EQ(*base64DecodeStrict("YWI="), bytesFrom("ab"));
    EXPECT_EQ(*base64DecodeStrict(""), Bytes{});
    for (const char* bad : {"YW\nI=", "YWI", "YW=I", "Y*==", "YW==YWI=", " YWI="})
        EXPECT_FALSE(base64DecodeStrict(bad)) << bad;
}

TEST(TextCodecs, Hex) {
    EXPECT_EQ(codecs::hexEncode({0x00, 0xAB, 0xFF}), "00abff");
    EXPECT_EQ(*codecs::hexDecode("00ABff"), Bytes({0x00, 0xAB, 0xFF}));
    // An odd number of digits leaves half a byte over.
    EXPECT_FALSE(codecs::hexDecode("abc"));
    EXPECT_FALSE(codecs::hexDecode("zz"));
}

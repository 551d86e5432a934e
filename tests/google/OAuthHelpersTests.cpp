/*
 * Checks the values an OAuth sign-in passes around: the PKCE verifier and challenge, form-encoded
 * bodies, and queries read from or put on a URL. Results are compared with literal strings, so a
 * change in sorting or escaping shows at once. The tests share no state.
 */
#include <gtest/gtest.h>

#include "platform/oauth/PKCE.h"
#include "platform/oauth/URLQuery.h"

using namespace TolvenmarkOAuth;

TEST(PKCE, GeneratedVerifiersAreLongRandomAndURLSafe) {
    auto a = PKCE::generate();
    auto b = PKCE::generate();
    // 86 characters is the length of 64 bytes in unpadded base64url, and 43 that of a 32-byte
    // SHA-256 digest.
    EXPECT_EQ(a.verifier().size(), 86u);
    EXPECT_EQ(a.challenge().size(), 43u);
    EXPECT_EQ(a.verifier().find_first_of("+/="), std::string::npos);
    EXPECT_EQ(a.challenge().find_first_of("+/="), std::string::npos);
    EXPECT_NE(a.verifier(), b.verifier());
    EXPECT_NE(a, b);
    // The verifier alone determines the whole value.
    EXPECT_EQ(PKCE(a.verifier()), a);
}

TEST(PKCE, ChallengeIsTheS256TransformOfTheStandardsExample) {
    // RFC 7636, appendix B.
    PKCE pkce("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
    EXPECT_EQ(pkce.challenge(), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(FormBody, SortsFieldsAndEncodesValuesOnly) {
    EXPECT_TRUE(formBody({}).empty());
    // A space becomes %20, not a plus sign.
    EXPECT_EQ(CloudCore::stringFrom(formBody({{"b", "x y"}, {"a", "1"}})), "a=1&b=x%20y");
    auto refresh = CloudCore::stringFrom(
        formBody({{"refresh_token", "r"}, {"grant_type", "refresh_token"}, {"client_id", "c"}}));
    EXPECT_EQ(refresh, "client_id=c&grant_type=refresh_token&refresh_token=r");
    EXPECT_EQ(CloudCore::stringFrom(formBody({{"v", "AZaz09-._~"}})), "v=AZaz09-._~");
    EXPECT_EQ(CloudCore::stringFrom(formBody({{"v", "a+b/c=d&e"}})), "v=a%2Bb%2Fc%3Dd%26e");
    EXPECT_EQ(CloudCore::stringFrom(formBody({{"v", "\xC3\xA9:"}})), "v=%C3%A9%3A");
}

TEST(QueryValue, TakesTheFirstItemOfExactlyThatName) {
    EXPECT_FALSE(queryValue("code", {}));
    EXPECT_FALSE(queryValue("code", {{"state", "s"}}));
    // The first match has no value, and the search does not go on to the second.
    EXPECT_FALSE(queryValue("code", {{"code", std::nullopt}, {"code", "x"}}));
    EXPECT_FALSE(queryValue("code", {{"Code", "x"}}));
    EXPECT_EQ(queryValue("code", {{"code", "x"}, {"code", "y"}}), "x");
}

TEST(URLQuery, ItemsOfARedirectAreDecodedAndQueriesEncodedForTheServer) {
    auto items = queryItems("com.example.app:/oauth2redirect?state=a%2Fb&code=4/0Ab+c&flag#frag");
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0], (URLQueryItem{"state", "a/b"}));
    // A plus sign stays as it is; only percent escapes are decoded.
    EXPECT_EQ(items[1], (URLQueryItem{"code", "4/0Ab+c"}));
    EXPECT_EQ(items[2], (URLQueryItem{"flag", std::nullopt}));
    EXPECT_TRUE(queryItems("https://x/y").empty());
    // One malformed escape discards every item, the valid b=1 included.
    EXPECT_TRUE(queryItems("https://x/y?a=%zz&b=1").empty());

    // The old query is replaced, not extended.
    EXPECT_EQ(urlWithQuery("https://h/p?old=1", {{"q", "'a+b' in parents"}, {"x", "1&2=3"}}),
              "https://h/p?q='a%2Bb'%20in%20parents&x=1%262%3D3");
}

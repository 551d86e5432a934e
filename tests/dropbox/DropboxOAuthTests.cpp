/*
 * Runs the sign-in flow and the token cache against the fake Dropbox server of the shared fixture.
 * The flow goes from the authorization URL through the redirect check to a code, which is
 * exchanged together with the PKCE verifier for tokens; a refresh later trades the refresh token
 * for a new access token. The last tests use the token source on top of refresh and count requests
 * on the token route to tell a reused token from a fetched one. They move clockOffset instead of
 * waiting for tokens to age.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/oauth/URLQuery.h"
#include "tests/dropbox/DropboxTestSupport.h"

namespace DropboxTests {
namespace {

using TolvenmarkDropbox::DropboxError;
using TolvenmarkDropbox::DropboxOAuth;
using TolvenmarkDropbox::DropboxTokens;
using TolvenmarkDropbox::DropboxTokenSource;
using TolvenmarkOAuth::PKCE;
using TolvenmarkTest::DropboxFakeServer;

using DropboxOAuthTests = FakeDropbox;

TEST_F(DropboxOAuthTests, AuthorizationURLAndRedirect) {
    // A fixed verifier makes the challenge derived from it predictable; with a generated one,
    // code_challenge could not be compared with a constant below.
    PKCE pkce("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
    std::string url = DropboxOAuth("key", http).authorizationURL(pkce, "st ate");
    EXPECT_THAT(url, ::testing::StartsWith("https://www.dropbox.com/oauth2/authorize?client_id=key&"));
    auto items = TolvenmarkOAuth::queryItems(url);
    std::vector<std::string> names;
    for (auto& item : items) names.push_back(item.name);
    // The vectors are compared element by element, so the order of the parameters is checked as
    // well as their names.
    EXPECT_EQ(names, (std::vector<std::string>{"client_id", "response_type", "token_access_type", "code_challenge",
                                               "code_challenge_method", "redirect_uri", "state"}));
    EXPECT_EQ(TolvenmarkOAuth::queryValue("code_challenge", items), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    EXPECT_EQ(TolvenmarkOAuth::queryValue("redirect_uri", items), "http://localhost:53682/dropbox");
    // 7 characters for the scheme with its slashes, 9 for the host, 6 for the colon and port, and
    // 8 for the path make 30.
    EXPECT_EQ(std::string(DropboxOAuth::redirectURI).size(), 30u);
    // The space has to survive being encoded into the URL and decoded out of it, since the state
    // must come back equal to the one that was sent.
    EXPECT_EQ(TolvenmarkOAuth::queryValue("state", items), "st ate");
    EXPECT_EQ(TolvenmarkOAuth::queryValue("token_access_type", items), "offline");

    struct Case {
        std::string redirect;
        std::optional<std::string> code;  // nothing: the sign-in fails with `message`
        std::string message;
    };
    const std::string base = "http://localhost:53682/dropbox?";
    // An error in the redirect wins over a code beside it, and its description wins over the bare
    // error name; plus signs in it are kept, not turned into spaces. A missing state counts as a
    // wrong one, which is also how text that is no URL at all fails. With the right state, an
    // empty code is treated like a missing one.
    const std::vector<Case> cases = {
        {base + "code=abc&state=s1", "abc", ""},
        {base + "error=access_denied&error_description=The+user+said+no&code=abc&state=s1", std::nullopt, "The+user+said+no"},
        {base + "error=access_denied&state=s1", std::nullopt, "access_denied"},
        {base + "code=abc", std::nullopt, "The sign-in response didn't match this request."},
        {base + "code=abc&state=other", std::nullopt, "The sign-in response didn't match this request."},
        {base + "code=&state=s1", std::nullopt, "Dropbox didn't return a sign-in code."},
        {base + "state=s1", std::nullopt, "Dropbox didn't return a sign-in code."},
        {"not a url", std::nullopt, "The sign-in response didn't match this request."},
    };
    for (const auto& c : cases) {
        if (c.code) {
            EXPECT_EQ(oauth->authorizationCode(c.redirect, "s1"), *c.code);
        } else {
            auto error = dropboxErrorOf([&] { oauth->authorizationCode(c.redirect, "s1"); });
            // Asserted rather than expected, because the next line dereferences the error.
            ASSERT_TRUE(error) << c.redirect;
            EXPECT_EQ(*error, DropboxError::authenticationFailed(c.message)) << c.redirect;
        }
    }
}

TEST_F(DropboxOAuthTests, CodeFlowAgainstTheSignInPage) {
    PKCE pkce = PKCE::generate();
    // The browser's part: the sign-in page sends it to the redirect with a code.
    TolvenmarkHTTP::HTTPRequest page;
    page.url = oauth->authorizationURL(pkce, "xyz");
    auto reply = http->send(page);
    // The client has to hand back the 302 itself and not follow it: the code is read from its
    // Location header, as an application would read it from the browser's request.
    ASSERT_EQ(reply.response.statusCode, 302);
    std::string code = oauth->authorizationCode(reply.response.value("Location").value_or(""), "xyz");

    DropboxTokens tokens = oauth->exchange(code, pkce);
    EXPECT_FALSE(tokens.accessToken.empty());
    EXPECT_EQ(tokens.refreshToken, fake->refreshToken());
    EXPECT_EQ(tokens.accountID, "dbid:fake-account");
    auto sent = fake->requests("oauth2/token").back();
    EXPECT_EQ(sent.contentType, "application/x-www-form-urlencoded");
    // The fields are in alphabetical order and the redirect URI is percent-encoded, ":" as %3A and
    // "/" as %2F. The verifier itself is sent only here; the authorization URL carried just the
    // challenge.
    EXPECT_EQ(sent.body, "client_id=fake-app-key&code=" + code + "&code_verifier=" + pkce.verifier() +
                             "&grant_type=authorization_code&redirect_uri=http%3A%2F%2Flocalhost%3A53682%2Fdropbox");
    // A code is good once.
    EXPECT_EQ(dropboxErrorOf([&] { oauth->exchange(code, pkce); })->kind(), DropboxError::Kind::authenticationFailed);

    oauth->revoke(tokens.accessToken);
    EXPECT_EQ(fake->revokedTokens(), std::vector<std::string>{tokens.accessToken});
    oauth->revoke("unknown");  // refused, and ignored
}

TEST_F(DropboxOAuthTests, RefreshReplies) {
    DropboxTokens tokens = oauth->refresh(fake->refreshToken());
    EXPECT_EQ(fake->requests("oauth2/token").back().body,
              "client_id=fake-app-key&grant_type=refresh_token&refresh_token=" + fake->refreshToken());
    EXPECT_EQ(tokens.refreshToken, fake->refreshToken());
    // The expiry is an absolute time worked out from the lifetime in the reply. The 5 seconds of
    // tolerance cover the time the call and the test take.
    EXPECT_NEAR(std::chrono::duration<double>(tokens.expiresAt - now()).count(), 14400, 5);

    fake->setTokenLifetime(std::nullopt);
    tokens = oauth->refresh(fake->refreshToken());
    // With no lifetime set in the fake, the expiry falls back to defaultLifetime.
    EXPECT_NEAR(std::chrono::duration<double>(tokens.expiresAt - now()).count(), DropboxOAuth::defaultLifetime, 5);

    struct Case {
        int status;
        std::string body;
        DropboxError expected;
    };
    // A known error name decides before the status does: unauthorized_client is a sign-in failure
    // even with a 500. For other names, or a body that is not JSON, the status decides, so 400 and
    // 401 mean the sign-in failed and 500 and 503 are server errors. A 200 is an error too when
    // the access token is missing or expires_in is a string. Without a message in the body, "HTTP"
    // and the status take its place.
    const std::vector<Case> cases = {
        {200, R"({"token_type": "bearer"})", DropboxError::server(200, "HTTP 200")},
        {200, R"({"access_token": "a", "expires_in": "14400"})", DropboxError::server(200, "HTTP 200")},
        {400, "not json", DropboxError::authenticationFailed("HTTP 400")},
        {503, "not json", DropboxError::server(503, "HTTP 503")},
        {400, R"({"error": "invalid_request", "error_description": "bad"})", DropboxError::invalidConfiguration("bad")},
        {400, R"({"error": "unsupported_grant_type"})", DropboxError::invalidConfiguration("unsupported_grant_type")},
        {400, R"({"error": "invalid_grant", "error_description": "revoked"})", DropboxError::authenticationFailed("revoked")},
        {500, R"({"error": "unauthorized_client"})", DropboxError::authenticationFailed("unauthorized_client")},
        {401, R"({"error": "temporarily_unavailable"})", DropboxError::authenticationFailed("temporarily_unavailable")},
        {500, R"({"error": "server_error"})", DropboxError::server(500, "server_error")},
    };
    for (const auto& c : cases) {
        DropboxFakeServer::Fault fault;
        fault.status = c.status;
        fault.body = c.body;
        fake->failNext("oauth2/token", fault);
        // Read before the call, so that the check below counts this row's request alone; a retry
        // would add 2 instead of 1.
        int before = fake->tokenRequests();
        auto error = dropboxErrorOf([&] { oauth->refresh("r"); });
        ASSERT_TRUE(error) << c.body;
        EXPECT_EQ(*error, c.expected) << c.status << " " << c.body;
        // Sent once, whatever the status.
        EXPECT_EQ(static_cast<int>(fake->count("oauth2/token")), before + 1);
    }
    // A whole number of seconds is a number too; a refresh token in the reply is passed on.
    DropboxFakeServer::Fault fault;
    fault.status = 200;
    fault.body = R"({"access_token": "a", "expires_in": 60, "refresh_token": "new"})";
    fake->failNext("oauth2/token", fault);
    tokens = oauth->refresh("old");
    EXPECT_EQ(tokens.accessToken, "a");
    EXPECT_EQ(tokens.refreshToken, "new");
}

TEST_F(DropboxOAuthTests, TokenSourceReusesFreshTokensAndRefreshesStaleOnes) {
    std::string first = tokens->accessToken();
    EXPECT_EQ(tokens->accessToken(), first);
    EXPECT_EQ(fake->tokenRequests(), 1);
    // 121 seconds left: reused; 120: refreshed.
    clockOffset = 14400 - 121;
    EXPECT_EQ(tokens->accessToken(), first);
    EXPECT_EQ(fake->tokenRequests(), 1);
    // At 14280 of 14400 seconds exactly 120 remain, and the boundary itself already counts as
    // stale. The case before had one second more and was reused.
    clockOffset = 14400 - 120;
    std::string second = tokens->accessToken();
    EXPECT_NE(second, first);
    EXPECT_EQ(fake->tokenRequests(), 2);
    // A 401 for a token that was already replaced leaves the new one alone.
    tokens->invalidate(first);
    // The rejected token is compared with the cached one, and only a match drops it. Otherwise a
    // late 401 from a slow request would throw away a good token and cost another refresh.
    EXPECT_EQ(tokens->accessToken(), second);
    EXPECT_EQ(fake->tokenRequests(), 2);

    // A refresh that fails is not kept: the next call tries again, with the first refresh token.
    clockOffset = 0;
    // Without an argument the cached token is dropped whatever it is. This is needed here because,
    // with the clock back at 0, it would count as fresh again.
    tokens->invalidate();
    fake->failNext("oauth2/token", DropboxFakeServer::errorSummary(503, "x"));
    EXPECT_TRUE(dropboxErrorOf([&] { tokens->accessToken(); }));
    EXPECT_FALSE(tokens->accessToken().empty());
    EXPECT_EQ(fake->requests("oauth2/token").back().body,
              "client_id=fake-app-key&grant_type=refresh_token&refresh_token=" + fake->refreshToken());

    // A lifetime of 0: every call refreshes.
    fake->setTokenLifetime(0);
    // The cached token was issued with the longer lifetime and would still be reused, so it has to
    // go before the lifetime of 0 can take effect.
    tokens->invalidate();
    int before = fake->tokenRequests();
    tokens->accessToken();
    tokens->accessToken();
    EXPECT_EQ(fake->tokenRequests(), before + 2);
}

TEST_F(DropboxOAuthTests, ConcurrentCallersShareOneRefresh) {
    // Holding the refresh keeps the token missing while the callers arrive, so they have to wait
    // for that refresh and not start their own. A caller that comes after the release finds a
    // fresh token, so the count is 1 either way.
    fake->holdNext("oauth2/token");
    std::vector<std::future<std::string>> callers;
    // The async policy starts the callers at once on their own threads. Deferred ones would not
    // run until get(), and no request would arrive for waitHeld() to see.
    for (int i = 0; i < 12; ++i) callers.push_back(std::async(std::launch::async, [this] { return tokens->accessToken(); }));
    ASSERT_TRUE(fake->waitHeld());
    fake->release();
    std::set<std::string> seen;
    // get() also rethrows what a caller threw, so a failed caller fails the test. A set of size 1
    // means that all twelve got the same token.
    for (auto& caller : callers) seen.insert(caller.get());
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(fake->tokenRequests(), 1);
}

}  // namespace
}  // namespace DropboxTests

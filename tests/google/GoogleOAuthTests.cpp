/*
 * Covers the way from sign-in to a usable access token: building the authorization URL, parsing
 * the redirect, exchanging the code, refreshing, and caching the token between calls. GoogleOAuth
 * performs single requests and turns failures into Drive errors, while GoogleTokenSource sits on
 * top, deciding when to refresh and letting concurrent callers share the result. The last tests
 * cover the choice of endpoints, where an override may only point at the local machine. Tests that
 * need a server use the fake; the others pass a null transport.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "google/GoogleDriveError.h"
#include "platform/oauth/URLQuery.h"
#include "tests/google/DriveFixture.h"

using namespace TolvenmarkGoogle;
using TolvenmarkOAuth::PKCE;
using TolvenmarkOAuth::URLQueryItem;
using TolvenmarkOAuth::queryItems;
using TolvenmarkTest::DriveFixture;
using TolvenmarkTest::driveErrorOf;
using TolvenmarkTest::FakeGoogleDrive;

TEST(GoogleOAuth, ClientIDIsTrimmedAndGivesTheRedirectScheme) {
    GoogleOAuth oauth(" \t123-abc.apps.googleusercontent.com\n", GoogleOAuth::driveScopes, nullptr);
    EXPECT_EQ(oauth.clientID(), "123-abc.apps.googleusercontent.com");
    // The scheme is the client ID turned around: the part before the fixed ending moves behind
    // com.googleusercontent.apps.
    EXPECT_EQ(oauth.redirectScheme(), "com.googleusercontent.apps.123-abc");
    EXPECT_EQ(oauth.redirectURI(), "com.googleusercontent.apps.123-abc:/oauth2redirect");

    GoogleOAuth other("123-abc.apps.GoogleUserContent.com", GoogleOAuth::driveScopes, nullptr);
    // The ending is matched with regard to case, so this ID gives no scheme. Both calls below must
    // refuse before sending anything, as there is no transport to send with.
    EXPECT_FALSE(other.redirectScheme());
    auto error = driveErrorOf([&] { other.authorizationURL(PKCE::generate(), "s"); });
    EXPECT_EQ(error.kind(), GoogleDriveError::Kind::invalidConfiguration);
    EXPECT_EQ(error.description(),
              "The Google client ID must end in .apps.googleusercontent.com (an iOS-type OAuth client).");
    EXPECT_EQ(error.description().size(), 88u);
    EXPECT_EQ(driveErrorOf([&] { other.exchange("code", PKCE::generate()); }),
              GoogleDriveError::invalidConfiguration("Invalid Google client ID."));
}

TEST(GoogleOAuth, AuthorizationURLCarriesExactlyTheEightItems) {
    GoogleOAuth oauth("123-abc.apps.googleusercontent.com", GoogleOAuth::driveScopes, nullptr);
    // This verifier and the challenge expected below are the example pair of RFC 7636. A fixed
    // pair checks the S256 calculation against a known answer, which a generated verifier could
    // not.
    PKCE pkce("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
    std::string url = oauth.authorizationURL(pkce, "st/ate");
    EXPECT_TRUE(url.starts_with("https://accounts.google.com/o/oauth2/v2/auth?client_id=")) << url;
    // Looks at the raw text because queryItems decodes it: the spaces between scopes must be
    // written as %20, while slashes and the colon stay as they are.
    EXPECT_NE(url.find("scope=https://www.googleapis.com/auth/drive%20openid%20email&"), std::string::npos)
        << url;
    auto items = queryItems(url);
    std::vector<URLQueryItem> expected = {
        {"client_id", "123-abc.apps.googleusercontent.com"},
        {"redirect_uri", "com.googleusercontent.apps.123-abc:/oauth2redirect"},
        {"response_type", "code"},
        {"scope", "https://www.googleapis.com/auth/drive openid email"},
        {"code_challenge", "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"},
        {"code_challenge_method", "S256"},
        {"state", "st/ate"},
        {"prompt", "consent"},
    };
    EXPECT_EQ(items, expected);
}

TEST(GoogleOAuth, RedirectParsingChecksErrorThenStateThenCode) {
    GoogleOAuth oauth("1.apps.googleusercontent.com", GoogleOAuth::driveScopes, nullptr);
    const std::string base = "com.googleusercontent.apps.1:/oauth2redirect";
    struct Case {
        std::string query;
        std::string message;
    };
    // Each query that would fail more than one check shows which comes first. An error wins even
    // when a code and the right state are present, and a code without the right state is refused
    // before it is looked at. Only access_denied gets its own wording; the other error code is
    // passed on as it came.
    const Case cases[] = {
        {"?error=access_denied&state=s", "Access was not granted."},
        {"?error=server_error&code=c&state=s", "server_error"},
        {"?code=c", "The sign-in response didn't match this request."},
        {"?code=c&state=other", "The sign-in response didn't match this request."},
        {"?state=s&code=", "Google didn't return an authorization code."},
        {"", "The sign-in response didn't match this request."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(driveErrorOf([&] { oauth.authorizationCode(base + c.query, "s"); }),
                  GoogleDriveError::authenticationFailed(c.message))
            << c.query;
    // The code is percent-decoded, so 4%2F0Ab becomes 4/0Ab, and items that are not needed, such
    // as scope, are ignored.
    EXPECT_EQ(oauth.authorizationCode(base + "?state=s&code=4%2F0Ab&scope=x", "s"), "4/0Ab");
}

TEST(GoogleOAuth, SignInExchangesTheCodeWithTheVerifier) {
    DriveFixture f;
    PKCE pkce = PKCE::generate();
    std::string redirect = f.fake.approve(f.oauth.authorizationURL(pkce, "xyz"));
    ASSERT_FALSE(redirect.empty());
    std::string code = f.oauth.authorizationCode(redirect, "xyz");
    // A verifier other than the one whose challenge was sent is refused.
    EXPECT_EQ(driveErrorOf([&] { f.oauth.exchange(code, PKCE::generate()); }).kind(),
              GoogleDriveError::Kind::authenticationFailed);

    // Asks for a new code instead of offering again the one already sent with the wrong verifier.
    code = f.oauth.authorizationCode(f.fake.approve(f.oauth.authorizationURL(pkce, "xyz")), "xyz");
    auto tokens = f.oauth.exchange(code, pkce);
    ASSERT_TRUE(tokens.refreshToken);
    EXPECT_TRUE(tokens.canWriteDrive());
    // A refresh reply brings no new refresh token, so the caller has to keep the one it already
    // has.
    EXPECT_EQ(f.oauth.refresh(*tokens.refreshToken).refreshToken, std::nullopt);

    // The drive.file scope begins with the text of the full drive scope, so scopes must be
    // compared whole; a search for the text would wrongly report write access to the entire drive.
    GoogleTokens limited{"a", {}, std::nullopt, "openid email https://www.googleapis.com/auth/drive.file"};
    EXPECT_FALSE(limited.canWriteDrive());
    EXPECT_TRUE(limited.canWriteAppFiles());
    // When the reply names no scopes, both kinds of access are assumed to be granted.
    GoogleTokens unscoped{"a", {}, std::nullopt, std::nullopt};
    EXPECT_TRUE(unscoped.canWriteDrive());
    EXPECT_TRUE(unscoped.canWriteAppFiles());
}

TEST(GoogleOAuth, TokenEndpointFailuresByErrorCodeThenStatus) {
    DriveFixture f;
    f.fake.revokeRefreshTokens();
    EXPECT_EQ(driveErrorOf([&] { f.oauth.refresh(f.refreshToken); }),
              GoogleDriveError::authenticationFailed("Token has been expired or revoked."));

    using Fault = FakeGoogleDrive::Fault;
    struct Case {
        int status;
        std::string body;
        GoogleDriveError expected;
    };
    // A recognised error code decides first: invalid_scope and invalid_client share status 400 but
    // give different kinds. Without a code the status decides, so the same HTML body is a server
    // error at 400 and a failed sign-in at 401. A 200 without a usable string token still counts
    // as a failure.
    const Case cases[] = {
        {400, "<html>nope</html>", GoogleDriveError::server(400, "HTTP 400")},
        {401, "<html>nope</html>", GoogleDriveError::authenticationFailed("HTTP 401")},
        {200, R"({"token_type":"Bearer"})", GoogleDriveError::server(200, "HTTP 200")},
        {400, R"({"error":"invalid_scope"})", GoogleDriveError::invalidConfiguration("invalid_scope")},
        {400, R"({"error":"invalid_client","error_description":"Unknown client"})",
         GoogleDriveError::authenticationFailed("Unknown client")},
        {503, R"({"error":"temporarily_unavailable"})", GoogleDriveError::server(503, "temporarily_unavailable")},
        {200, R"({"access_token":7})", GoogleDriveError::server(200, "HTTP 200")},
        // Nested deeper than any token reply: not read at all.
        {200, R"({"access_token":"t","x":)" + std::string(100, '[') + std::string(100, ']') + "}",
         GoogleDriveError::server(200, "HTTP 200")},
        // Far larger than a token reply can be.
        {200, R"({"access_token":")" + std::string(2 << 20, 't') + R"("})",
         GoogleDriveError::server(200, "Unexpected response from Google")},
    };
    for (const auto& c : cases) {
        f.fake.inject(Fault::on("POST", "/token", c.status).withBody(c.body));
        EXPECT_EQ(driveErrorOf([&] { f.oauth.refresh("anything"); }), c.expected) << c.body.substr(0, 200);
    }
    // Sent once, never retried.
    EXPECT_EQ(f.fake.count("POST", "/token"), 1 + static_cast<int>(std::size(cases)));

    f.fake.inject(Fault::on("POST", "/token").droppingConnection());
    EXPECT_EQ(driveErrorOf([&] { f.oauth.refresh(f.refreshToken); }).kind(), GoogleDriveError::Kind::network);
}

TEST(GoogleOAuth, TokenLifetimeKeepsItsFractionAndDefaultsToAnHour) {
    DriveFixture f;
    f.fake.setAccessTokenLifetime(3599.5);
    // The exact moment of issue is unknown, so it is bracketed by two clock readings. Cutting
    // 3599.5 down to 3599 seconds would put the expiry below the lower bound whenever the reply
    // takes less than half a second.
    auto before = CloudCore::now();
    auto tokens = f.oauth.refresh(f.fake.issueRefreshToken());
    auto after = CloudCore::now();
    EXPECT_GE(tokens.expiresAt, before + std::chrono::milliseconds(3599500));
    EXPECT_LE(tokens.expiresAt, after + std::chrono::milliseconds(3599500));

    // The reply gives no lifetime, so the expiry must lie 3600 seconds ahead.
    f.fake.inject(FakeGoogleDrive::Fault::on("POST", "/token", 200).withBody(R"({"access_token":"t"})"));
    before = CloudCore::now();
    tokens = f.oauth.refresh("x");
    EXPECT_GE(tokens.expiresAt, before + std::chrono::seconds(3600));
    EXPECT_LE(tokens.expiresAt, CloudCore::now() + std::chrono::seconds(3600));
}

TEST(GoogleTokenSource, ReusesATokenOnlyWithMoreThanSixtySecondsLeft) {
    DriveFixture f;
    std::mutex lock;
    CloudCore::Date clock = CloudCore::now();
    // The source asks this clock how much time is left, so the test can move close to the expiry
    // without waiting.
    GoogleTokenSource source(f.oauth, f.refreshToken, [&] {
        std::lock_guard guard(lock);
        return clock;
    });
    auto set = [&](CloudCore::Date t) {
        std::lock_guard guard(lock);
        clock = t;
    };
    const auto lifetime = std::chrono::seconds(3600);
    // The token expires between before + 3600 s and after + 3600 s. Counting back from the early
    // end guarantees at least the time wanted, and counting back from the late end at most that,
    // so request delays cannot blur the limit of 60 seconds.
    auto before = CloudCore::now();
    std::string first = source.accessToken();
    auto after = CloudCore::now();
    EXPECT_EQ(f.fake.tokenRefreshes(), 1);

    set(before + lifetime - std::chrono::milliseconds(60500));  // at least 60.5 s left
    EXPECT_EQ(source.accessToken(), first);
    EXPECT_EQ(f.fake.tokenRefreshes(), 1);

    set(after + lifetime - std::chrono::seconds(60));  // at most 60 s left
    std::string second = source.accessToken();
    EXPECT_NE(second, first);
    EXPECT_EQ(f.fake.tokenRefreshes(), 2);

    // A 401 for a token that was already replaced leaves the new one alone.
    source.invalidate(first);
    // The second token was issued later than the reading in after, so it has slightly more than 60
    // seconds left on the test's clock and is still reused.
    EXPECT_EQ(source.accessToken(), second);
    EXPECT_EQ(f.fake.tokenRefreshes(), 2);

    // Without an argument the current token is dropped, whichever it is. The clock then returns to
    // real time, so the refresh counted below comes from this call and not from an expiry.
    source.invalidate();
    set(CloudCore::now());
    EXPECT_NE(source.accessToken(), second);
    EXPECT_EQ(f.fake.tokenRefreshes(), 3);
}

TEST(GoogleTokenSource, ShortLivedTokensAreRefreshedEveryTime) {
    DriveFixture f;
    // A token that lives 60 seconds never has more than 60 left, so it is never reused and three
    // calls cost three refreshes.
    f.fake.setAccessTokenLifetime(60);
    for (int i = 0; i < 3; ++i) f.tokens->accessToken();
    EXPECT_EQ(f.fake.tokenRefreshes(), 3);
}

TEST(GoogleTokenSource, ManyConcurrentCallersShareOneRefresh) {
    DriveFixture f;
    // The delay keeps the first refresh pending while the other callers arrive. One that comes
    // later still finds the finished token, so the count stays at 1 either way.
    f.fake.setLatency(std::chrono::milliseconds(200));
    std::vector<std::future<std::string>> callers;
    for (int i = 0; i < 16; ++i)
        callers.push_back(std::async(std::launch::async, [&] { return f.tokens->accessToken(); }));
    std::set<std::string> seen;
    for (auto& c : callers) seen.insert(c.get());
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(f.fake.tokenRefreshes(), 1);
}

TEST(GoogleTokenSource, AFailedRefreshIsReportedToAllAndTriedAgainNextTime) {
    DriveFixture f;
    f.fake.revokeRefreshTokens();
    f.fake.setLatency(std::chrono::milliseconds(100));
    std::vector<std::future<GoogleDriveError>> callers;
    for (int i = 0; i < 4; ++i)
        callers.push_back(std::async(std::launch::async, [&] { return driveErrorOf([&] { f.tokens->accessToken(); }); }));
    for (auto& c : callers) EXPECT_EQ(c.get().kind(), GoogleDriveError::Kind::authenticationFailed);
    int afterFirst = f.fake.tokenRefreshes();
    // Callers that wait for the same refresh share its failure, but one arriving after it ended
    // starts its own, so the number depends on timing and is at most one per caller.
    EXPECT_LE(afterFirst, 4);
    EXPECT_THROW(f.tokens->accessToken(), GoogleDriveError);
    // A failure is not remembered: the next call asks the server again.
    EXPECT_EQ(f.fake.tokenRefreshes(), afterFirst + 1);
}

TEST(GoogleEndpoints, GoogleByDefaultAndOneBaseOnlyWhenAskedFor) {
    auto real = GoogleEndpoints::google();
    EXPECT_EQ(real.token, "https://oauth2.googleapis.com/token");
    EXPECT_EQ(real.drive, "https://www.googleapis.com/drive/v3/");
    EXPECT_EQ(real.upload, "https://www.googleapis.com/upload/drive/v3/");
    // The trailing slash of the base is not doubled in the addresses built from it.
    auto local = GoogleEndpoints::at("http://127.0.0.1:8080/");
    ASSERT_TRUE(local);
    EXPECT_EQ(local->authorization, "http://127.0.0.1:8080/o/oauth2/v2/auth");
    EXPECT_EQ(local->upload, "http://127.0.0.1:8080/upload/drive/v3/");
    // In turn: nothing, a foreign scheme, no host, a path, a query, a file URL and a missing
    // scheme. A base may hold only scheme, host and port, because the endpoint paths are appended
    // to it.
    for (const char* bad : {"", "ftp://h", "http://", "http://h/path", "http://h?x", "file:///tmp", "h:1"})
        EXPECT_FALSE(GoogleEndpoints::at(bad)) << bad;
}

TEST(GoogleEndpoints, AnOverrideReachesOnlyThisMachine) {
    for (const char* base : {"http://localhost:9", "https://[::1]:8443/", "http://127.3.2.1"}) {
        containertests::ScopedEnv override(GoogleEndpoints::environmentVariable, std::string(base));
        EXPECT_EQ(GoogleEndpoints::fromEnvironment(), *GoogleEndpoints::at(base)) << base;
    }
    // Hosts on a private network are refused like public ones. The last two only look local: one
    // merely begins with a loopback address, and in the other localhost is the user part in front
    // of the real host.
    for (const char* base : {"http://example.com", "https://example.com", "http://192.168.1.10:8080",
                             "https://10.1.2.3", "http://127.0.0.1.example.com", "http://localhost@example.com"}) {
        EXPECT_FALSE(GoogleEndpoints::at(base)) << base;
        containertests::ScopedEnv override(GoogleEndpoints::environmentVariable, std::string(base));
        // An unusable override raises an error instead of falling back to Google, so a mistyped
        // value cannot send test traffic to the real service. Only a variable that is not set
        // gives the default endpoints.
        auto error = driveErrorOf([] { GoogleEndpoints::fromEnvironment(); });
        EXPECT_EQ(error.kind(), GoogleDriveError::Kind::invalidConfiguration) << base;
        EXPECT_EQ(error.description().rfind("TOLVENMARK_GOOGLE_BASE_URL must be an http or https URL of this machine", 0), 0u)
            << error.description();
    }
    containertests::ScopedEnv none(GoogleEndpoints::environmentVariable, std::nullopt);
    EXPECT_EQ(GoogleEndpoints::fromEnvironment(), GoogleEndpoints::google());
}

/*
 * Runs the OAuth code flow with PKCE and keeps tokens fresh. authorizationURL starts a sign-in,
 * authorizationCode checks the redirect that comes back and takes the code from it, and exchange
 * trades that code for tokens. The same PKCE value and state must be kept from the first step to
 * the last. exchange and refresh both go through requestTokens, which turns every failed exchange
 * into a DropboxError, while revoke ignores failures. No tokens are stored here; the caller keeps
 * what is returned.
 */
#include "dropbox/DropboxOAuth.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "dropbox/DropboxError.h"
#include "platform/oauth/JSONReply.h"
#include "platform/oauth/URLQuery.h"

namespace TolvenmarkDropbox {

using TolvenmarkHTTP::HTTPRequest;
using TolvenmarkOAuth::PKCE;

namespace {

// The token endpoint's reply; every member optional, a member of the wrong type spoils the whole
// body (it then counts as no reply at all).
struct TokenResponse {
    std::optional<std::string> accessToken;
    // In seconds from the time of the reply; requestTokens turns it into a point in time.
    std::optional<double> expiresIn;
    std::optional<std::string> refreshToken;
    std::optional<std::string> accountID;
    std::optional<std::string> error;
    std::optional<std::string> errorDescription;
};

// Gives nothing for a body that is not a JSON object, such as an HTML error page, so requestTokens
// can still report the status.
std::optional<TokenResponse> decodeTokenResponse(const CloudCore::Bytes& body) {
    auto json = TolvenmarkOAuth::parseJSONReply(body);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    TokenResponse response;
    // Returns false for a wrong type only; an absent or null member leaves out empty and counts as
    // success.
    auto text = [&](const char* key, std::optional<std::string>& out) {
        auto it = json.find(key);
        if (it == json.end() || it->is_null()) return true;
        if (!it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    auto expires = json.find("expires_in");
    if (expires != json.end() && !expires->is_null()) {
        if (!expires->is_number()) return std::nullopt;
        response.expiresIn = expires->get<double>();
    }
    if (!text("access_token", response.accessToken) || !text("refresh_token", response.refreshToken) ||
        !text("account_id", response.accountID) || !text("error", response.error) ||
        !text("error_description", response.errorDescription))
        return std::nullopt;
    return response;
}

}  // namespace

DropboxOAuth::DropboxOAuth(std::string appKey, std::shared_ptr<TolvenmarkHTTP::HTTPTransport> http,
                           DropboxEndpoints endpoints, Clock now, TolvenmarkHTTP::HTTPTimeouts timeouts)
    : appKey_(std::move(appKey)),
      http_(std::move(http)),
      endpoints_(std::move(endpoints)),
      now_(std::move(now)),
      timeouts_(timeouts) {}

// Sends the challenge derived from the verifier, which itself stays here until exchange(). The
// "offline" access type asks for a refresh token, without which refresh() would have nothing to
// send.
std::string DropboxOAuth::authorizationURL(const PKCE& pkce, const std::string& state) const {
    return TolvenmarkOAuth::urlWithQuery(endpoints_.authorizePage, {
                                                                        {"client_id", appKey_},
                                                                        {"response_type", "code"},
                                                                        {"token_access_type", "offline"},
                                                                        {"code_challenge", pkce.challenge()},
                                                                        {"code_challenge_method", "S256"},
                                                                        {"redirect_uri", redirectURI},
                                                                        {"state", state},
                                                                    });
}

std::string DropboxOAuth::authorizationCode(const std::string& redirectURL, const std::string& expectedState) const {
    auto items = TolvenmarkOAuth::queryItems(redirectURL);
    // Looked at first because a refused sign-in brings no code, and the user should see the
    // service's reason rather than a complaint about a missing code.
    if (auto error = TolvenmarkOAuth::queryValue("error", items)) {
        throw DropboxError::authenticationFailed(
            TolvenmarkOAuth::queryValue("error_description", items).value_or(*error));
    }
    auto state = TolvenmarkOAuth::queryValue("state", items);
    // The state ties the redirect to the sign-in that was started, so the code is not even read
    // when it is absent or different.
    if (!state || *state != expectedState)
        throw DropboxError::authenticationFailed("The sign-in response didn't match this request.");
    auto code = TolvenmarkOAuth::queryValue("code", items);
    if (!code || code->empty()) throw DropboxError::authenticationFailed("Dropbox didn't return a sign-in code.");
    return *code;
}

// The redirect URI must equal the one in authorizationURL(), and pkce must be the object used
// there, or the service refuses the code.
DropboxTokens DropboxOAuth::exchange(const std::string& code, const PKCE& pkce) const {
    return requestTokens({
        {"code", code},
        {"grant_type", "authorization_code"},
        {"redirect_uri", redirectURI},
        {"code_verifier", pkce.verifier()},
        {"client_id", appKey_},
    });
}

DropboxTokens DropboxOAuth::refresh(const std::string& refreshToken) const {
    auto tokens = requestTokens({
        {"grant_type", "refresh_token"},
        {"refresh_token", refreshToken},
        {"client_id", appKey_},
    });
    // A refresh reply may leave out the refresh token when the old one stays valid. Keeping the
    // old one here means callers can store the result whole without losing it.
    if (!tokens.refreshToken) tokens.refreshToken = refreshToken;
    return tokens;
}

void DropboxOAuth::revoke(const std::string& accessToken) const noexcept {
    // Building the request lies inside the try too, since an exception leaving a noexcept function
    // would end the program. The reply's status is not looked at.
    try {
        HTTPRequest request;
        request.url = endpoints_.revoke;
        request.method = "POST";
        request.timeout = timeouts_.call;
        request.setValue("Bearer " + accessToken, "Authorization");
        http_->send(request);
    } catch (...) {
        // Revocation is best effort: whatever happened, the token is no longer ours to use.
    }
}

// Accepts a reply as tokens when it has status 200 and an access token. Anything else is turned
// into an error, chosen first by the OAuth error code and then by the status.
DropboxTokens DropboxOAuth::requestTokens(const std::map<std::string, std::string>& form) const {
    HTTPRequest request;
    request.url = endpoints_.token;
    request.method = "POST";
    request.timeout = timeouts_.call;
    request.setValue("application/x-www-form-urlencoded", "Content-Type");
    request.body = TolvenmarkOAuth::formBody(form);

    TolvenmarkHTTP::HTTPReply reply;
    try {
        reply = http_->send(request);
    } catch (const TolvenmarkHTTP::HTTPReplyTooLarge& failure) {
        throw DropboxError::server(failure.status(), "Unexpected response from Dropbox");
    } catch (const std::exception& failure) {
        throw DropboxError::networkFailure(failure);
    }
    int status = reply.response.statusCode;
    auto response = decodeTokenResponse(reply.body);
    if (status == 200 && response && response->accessToken) {
        double lifetime = response->expiresIn.value_or(defaultLifetime);
        // NaN would pass through the clamp below unchanged, and converting it to an integer is
        // undefined.
        if (!std::isfinite(lifetime)) lifetime = defaultLifetime;
        // A lifetime beyond a century is no different from one of a century.
        lifetime = std::clamp(lifetime, -1e9, 3.2e9);
        // The clamp keeps this product within 64 bits: at most 3.2e9 seconds give 3.2e15
        // microseconds. An "expires_in" of 14400 gives 14,400,000,000, four hours from now. A
        // negative lifetime gives a time already past.
        auto expiresAt = now_() + std::chrono::microseconds(static_cast<std::int64_t>(lifetime * 1e6));
        return DropboxTokens{*response->accessToken, expiresAt, response->refreshToken, response->accountID};
    }
    // The message prefers the description, then the code, then the status. A 503 with an HTML body
    // becomes server(503, "HTTP 503"), and a 200 without an access token or error details becomes
    // server(200, "HTTP 200").
    std::optional<std::string> code = response ? response->error : std::nullopt;
    std::string message = "HTTP " + std::to_string(status);
    if (response && response->errorDescription) message = *response->errorDescription;
    else if (code) message = *code;
    // These codes mean the grant or the app is not accepted, whatever the status says.
    if (code && (*code == "invalid_grant" || *code == "invalid_client" || *code == "unauthorized_client"))
        throw DropboxError::authenticationFailed(message);
    // Must precede the status test below, which would otherwise report a malformed request sent
    // with status 400 as a failed sign-in.
    if (code && (*code == "invalid_request" || *code == "unsupported_grant_type" || *code == "invalid_scope"))
        throw DropboxError::invalidConfiguration(message);
    if (status == 400 || status == 401) throw DropboxError::authenticationFailed(message);
    throw DropboxError::server(status, message);
}

}  // namespace TolvenmarkDropbox

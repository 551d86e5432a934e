/*
 * Carries out the OAuth code flow with PKCE and the later token refreshes. A sign-in calls
 * authorizationURL, then authorizationCode on the redirect that comes back, then exchange; the
 * caller keeps one PKCE value and one state across these steps. exchange and refresh both end in
 * requestTokens, which posts a form, decodes the JSON reply and turns it into GoogleTokens or a
 * GoogleDriveError.
 */
#include "google/GoogleOAuth.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "core/Unicode.h"
#include "google/GoogleDriveError.h"
#include "platform/oauth/JSONReply.h"
#include "platform/oauth/URLQuery.h"

namespace TolvenmarkGoogle {

using TolvenmarkHTTP::HTTPReply;
using TolvenmarkHTTP::HTTPReplyTooLarge;
using TolvenmarkHTTP::HTTPRequest;
using TolvenmarkHTTP::HTTPTimeouts;
using TolvenmarkHTTP::HTTPTransport;
using TolvenmarkOAuth::PKCE;
using TolvenmarkOAuth::formBody;
using TolvenmarkOAuth::parseJSONReply;
using TolvenmarkOAuth::queryItems;
using TolvenmarkOAuth::queryValue;
using TolvenmarkOAuth::urlWithQuery;

namespace {


// Holds the members of both a success and an error reply, so requestTokens decodes once, before it
// looks at the status.
struct TokenResponse {
    std::optional<std::string> accessToken, refreshToken, scope, error, errorDescription;
    std::optional<double> expiresIn;
};

// Every member optional; a member of the wrong type makes the whole body undecodable.
std::optional<TokenResponse> decodeTokenResponse(const CloudCore::Bytes& body) {
    auto json = parseJSONReply(body);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    TokenResponse r;
    bool ok = true;
    // An absent or null member leaves its field empty; a wrong type only clears ok, and the body
    // is rejected once all members are read.
    auto text = [&](const char* key, std::optional<std::string>& out) {
        auto it = json.find(key);
        if (it == json.end() || it->is_null()) return;
        if (!it->is_string()) ok = false;
        else out = it->get<std::string>();
    };
    text("access_token", r.accessToken);
    text("refresh_token", r.refreshToken);
    text("scope", r.scope);
    text("error", r.error);
    text("error_description", r.errorDescription);
    // Integers and fractions both pass, but the string "3600" rejects the body, so even a status
    // 200 then ends as a server error in requestTokens.
    if (auto it = json.find("expires_in"); it != json.end() && !it->is_null()) {
        if (!it->is_number()) ok = false;
        else r.expiresIn = it->get<double>();
    }
    if (!ok) return std::nullopt;
    return r;
}

HTTPRequest formRequest(const std::string& url, const std::map<std::string, std::string>& form,
                        std::chrono::milliseconds timeout) {
    HTTPRequest request;
    request.url = url;
    request.method = "POST";
    request.timeout = timeout;
    request.setValue("application/x-www-form-urlencoded", "Content-Type");
    request.body = formBody(form);
    return request;
}

}  // namespace

const std::vector<std::string> GoogleOAuth::driveScopes = {GoogleTokens::fullDriveScope, "openid", "email"};
const std::vector<std::string> GoogleOAuth::vaultScopes = {GoogleTokens::appFilesScope, "openid", "email"};

// Trimming matters beyond tidiness: a line break left at the end of the client id would make the
// suffix test in redirectScheme fail.
GoogleOAuth::GoogleOAuth(std::string clientID, std::vector<std::string> scopes, std::shared_ptr<HTTPTransport> http,
                         GoogleEndpoints endpoints, HTTPTimeouts timeouts)
    : clientID_(CloudCore::unicode::trimWhiteSpace(clientID)),
      scopes_(std::move(scopes)),
      http_(std::move(http)),
      endpoints_(std::move(endpoints)),
      timeouts_(timeouts) {}

std::optional<std::string> GoogleOAuth::redirectScheme() const {
    std::string_view suffix = clientIDSuffix;
    if (!std::string_view(clientID_).ends_with(suffix)) return std::nullopt;
    // For example, "123-abc.apps.googleusercontent.com" becomes
    // "com.googleusercontent.apps.123-abc".
    return "com.googleusercontent.apps." + clientID_.substr(0, clientID_.size() - suffix.size());
}

std::optional<std::string> GoogleOAuth::redirectURI() const {
    auto scheme = redirectScheme();
    if (!scheme) return std::nullopt;
    return *scheme + ":/oauth2redirect";
}

std::string GoogleOAuth::authorizationURL(const PKCE& pkce, const std::string& state) const {
    auto redirect = redirectURI();
    if (!redirect)
        throw GoogleDriveError::invalidConfiguration(std::string("The Google client ID must end in ") + clientIDSuffix +
                                                     " (an iOS-type OAuth client).");
    std::string scope;
    // Joins the scopes with single spaces and no leading one, the form OAuth expects and
    // GoogleTokens splits again.
    for (const auto& s : scopes_) scope += (scope.empty() ? "" : " ") + s;
    // Only the challenge travels here; the verifier follows in exchange, which therefore needs the
    // same PKCE object. The "consent" prompt makes Google ask again even when access was granted
    // before.
    return urlWithQuery(endpoints_.authorization, {
                                                      {"client_id", clientID_},
                                                      {"redirect_uri", *redirect},
                                                      {"response_type", "code"},
                                                      {"scope", scope},
                                                      {"code_challenge", pkce.challenge()},
                                                      {"code_challenge_method", "S256"},
                                                      {"state", state},
                                                      {"prompt", "consent"},
                                                  });
}

std::string GoogleOAuth::authorizationCode(const std::string& redirectURL, const std::string& expectedState) const {
    auto items = queryItems(redirectURL);
    if (auto error = queryValue("error", items)) {
        if (*error == "access_denied") throw GoogleDriveError::authenticationFailed("Access was not granted.");
        throw GoogleDriveError::authenticationFailed(*error);
    }
    auto state = queryValue("state", items);
    // The state ties the redirect to the sign-in that this caller began, so a missing one counts
    // as a mismatch and the code is not read.
    if (!state || *state != expectedState)
        throw GoogleDriveError::authenticationFailed("The sign-in response didn't match this request.");
    auto code = queryValue("code", items);
    if (!code || code->empty()) throw GoogleDriveError::authenticationFailed("Google didn't return an authorization code.");
    return *code;
}

GoogleTokens GoogleOAuth::exchange(const std::string& code, const PKCE& pkce) const {
    // Rebuilt from the same client id as in authorizationURL, because the token endpoint requires
    // the redirect URI to match the one the code was issued for.
    auto redirect = redirectURI();
    if (!redirect) throw GoogleDriveError::invalidConfiguration("Invalid Google client ID.");
    return requestTokens({
        {"client_id", clientID_},
        {"code", code},
        {"code_verifier", pkce.verifier()},
        {"grant_type", "authorization_code"},
        {"redirect_uri", *redirect},
    });
}

GoogleTokens GoogleOAuth::refresh(const std::string& refreshToken) const {
    // No scope is sent, which in OAuth asks for the scopes already granted. The reply may carry no
    // refresh token, so the caller must hold on to its own.
    return requestTokens({{"client_id", clientID_}, {"grant_type", "refresh_token"}, {"refresh_token", refreshToken}});
}

void GoogleOAuth::revoke(const std::string& token) const noexcept {
    // Building the form is inside the try as well, since any exception leaving a noexcept function
    // would end the process.
    try {
        http_->send(formRequest(endpoints_.revocation, {{"token", token}}, timeouts_.call));
    } catch (...) {
    }
}

GoogleTokens GoogleOAuth::requestTokens(const std::map<std::string, std::string>& form) const {
    HTTPReply reply;
    try {
        reply = http_->send(formRequest(endpoints_.token, form, timeouts_.call));
    } catch (const GoogleDriveError&) {
        // The specific handlers stand before the general one, so that a GoogleDriveError keeps its
        // kind and an oversized reply keeps its HTTP status instead of becoming a network error.
        throw;
    } catch (const HTTPReplyTooLarge& e) {
        throw GoogleDriveError::server(e.status(), "Unexpected response from Google");
    } catch (const std::exception& e) {
        throw GoogleDriveError::network(e.what());
    }
    auto decoded = decodeTokenResponse(reply.body);
    int status = reply.response.statusCode;
    // A 200 whose body is undecodable or lacks an access token falls through to the error path
    // and, without an error code, is reported as "HTTP 200".
    if (status == 200 && decoded && decoded->accessToken) {
        double lifetime = decoded->expiresIn.value_or(3600);
        // A hostile lifetime must not overflow the date; ten years is beyond any real token.
        if (!std::isfinite(lifetime)) lifetime = 0;
        // 3600 passes unchanged and 1e12 becomes 315360000. A negative lifetime stays negative and
        // gives an expiry in the past, so the token counts as already expired.
        lifetime = std::clamp(lifetime, -315360000.0, 315360000.0);
        GoogleTokens tokens;
        tokens.accessToken = *decoded->accessToken;
        tokens.expiresAt = CloudCore::now() + std::chrono::duration_cast<std::chrono::microseconds>(
                                                  std::chrono::duration<double>(lifetime));
        tokens.refreshToken = decoded->refreshToken;
        tokens.scope = decoded->scope;
        return tokens;
    }
    // The error code is judged before the status because one status covers different causes: a 400
    // with "invalid_grant" means the sign-in has failed, a 400 with "invalid_scope" means the
    // configuration is wrong. A 401 without a listed code still counts as failed authentication,
    // and the rest, such as a 503, becomes a server error.
    std::optional<std::string> code = decoded ? decoded->error : std::nullopt;
    std::string message;
    if (decoded && decoded->errorDescription) message = *decoded->errorDescription;
    else if (code) message = *code;
    else message = "HTTP " + std::to_string(status);
    if (code && (*code == "invalid_grant" || *code == "unauthorized_client" || *code == "invalid_client"))
        throw GoogleDriveError::authenticationFailed(message);
    if (code && (*code == "invalid_request" || *code == "invalid_scope" || *code == "unsupported_grant_type"))
        throw GoogleDriveError::invalidConfiguration(message);
    if (status == 401) throw GoogleDriveError::authenticationFailed(message);
    throw GoogleDriveError::server(status, message);
}

}  // namespace TolvenmarkGoogle

#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/Dates.h"
#include "dropbox/DropboxEndpoints.h"
#include "platform/http/HTTPTransport.h"
#include "platform/oauth/PKCE.h"

namespace TolvenmarkDropbox {

// What the token endpoint gave for one sign-in or refresh.
struct DropboxTokens {
    std::string accessToken;
    CloudCore::Date expiresAt{};
    std::optional<std::string> refreshToken;
    std::optional<std::string> accountID;

    friend bool operator==(const DropboxTokens&, const DropboxTokens&) = default;
};

// The client of Dropbox OAuth 2.0 for an app that signs in with the authorization-code flow and
// PKCE: the sign-in page's URL, the code out of the redirect, the code exchange, the refresh of
// an access token and its revocation. The app key doubles as the client id and is kept as given.
//
// Token requests are form POSTs that must be over within the call time-out (60 seconds), sent
// once: no retry for any status.
// Failures are DropboxError: network when the endpoint can't be reached; by the OAuth error code
// first ("invalid_grant", "invalid_client", "unauthorized_client": authenticationFailed;
// "invalid_request", "unsupported_grant_type", "invalid_scope": invalidConfiguration), then by
// status (400 and 401: authenticationFailed; any other: server), with the error description,
// the error code or "HTTP <status>" as message. Tokens never reach an error text or a log line.
//
// An immutable value: usable from any thread.
class DropboxOAuth {
public:
    using Clock = std::function<CloudCore::Date()>;

    // The redirect registered for the app: loopback, port 53682, path "/dropbox".
    static constexpr const char* redirectURI = "http://localhost:53682/dropbox";
    static constexpr std::uint16_t redirectPort = 53682;
    // The life of an access token when the endpoint does not say (4 hours).
    static constexpr double defaultLifetime = 14400;

    DropboxOAuth(std::string appKey, std::shared_ptr<TolvenmarkHTTP::HTTPTransport> http,
                 DropboxEndpoints endpoints = DropboxEndpoints::standard(), Clock now = CloudCore::now,
                 TolvenmarkHTTP::HTTPTimeouts timeouts = {});

    const std::string& appKey() const { return appKey_; }
    const DropboxEndpoints& endpoints() const { return endpoints_; }

    // The sign-in page with client_id, response_type=code, token_access_type=offline, the S256
    // challenge, the redirect and the caller's state, in that order.
    std::string authorizationURL(const TolvenmarkOAuth::PKCE& pkce, const std::string& state) const;
    // The code out of the redirect URL. authenticationFailed for an "error" in it (its
    // description, else its code), a missing or different state, or a missing or empty code.
    std::string authorizationCode(const std::string& redirectURL, const std::string& expectedState) const;
    // Exchanges a code for tokens with the PKCE verifier.
    DropboxTokens exchange(const std::string& code, const TolvenmarkOAuth::PKCE& pkce) const;
    // A new access token; the tokens carry the refresh token sent when the reply has none.
    DropboxTokens refresh(const std::string& refreshToken) const;
    // Revokes an access token; every outcome is ignored.
    void revoke(const std::string& accessToken) const noexcept;

private:
    DropboxTokens requestTokens(const std::map<std::string, std::string>& form) const;

    std::string appKey_;
    std::shared_ptr<TolvenmarkHTTP::HTTPTransport> http_;
    DropboxEndpoints endpoints_;
    Clock now_;
    TolvenmarkHTTP::HTTPTimeouts timeouts_;
};

}  // namespace TolvenmarkDropbox

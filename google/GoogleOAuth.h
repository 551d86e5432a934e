#pragma once
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "google/GoogleEndpoints.h"
#include "google/GoogleTokens.h"
#include "platform/http/HTTPTransport.h"
#include "platform/oauth/PKCE.h"

namespace TolvenmarkGoogle {

// The client of Google's OAuth 2.0 endpoints for an app registered as an iOS-type OAuth client
// (PKCE, no client secret). The mount only refreshes tokens; the sign-in half (authorization URL,
// redirect parsing, code exchange, revocation) serves the sign-in subcommand.
//
// An immutable value, usable from any thread. Every request goes through `http`; token requests
// are form POSTs that must be over within the call time-out (60 seconds), sent once without
// retry. Errors are GoogleDriveError.
class GoogleOAuth {
public:
    // The client id is stored trimmed of surrounding white space and line breaks. No I/O.
    GoogleOAuth(std::string clientID, std::vector<std::string> scopes,
                std::shared_ptr<TolvenmarkHTTP::HTTPTransport> http,
                GoogleEndpoints endpoints = GoogleEndpoints::google(),
                TolvenmarkHTTP::HTTPTimeouts timeouts = {});

    // The full Drive scope, "openid", "email".
    static const std::vector<std::string> driveScopes;
    // The per-file Drive scope, "openid", "email".
    static const std::vector<std::string> vaultScopes;
    // The ending of every iOS-type client id.
    static constexpr const char* clientIDSuffix = ".apps.googleusercontent.com";

    const std::string& clientID() const { return clientID_; }
    const std::vector<std::string>& scopes() const { return scopes_; }
    // The reversed client id ("com.googleusercontent.apps." + the id without the suffix); nothing
    // for a client id that does not end in the suffix.
    std::optional<std::string> redirectScheme() const;
    // redirectScheme + ":/oauth2redirect".
    std::optional<std::string> redirectURI() const;

    // The sign-in page with exactly client_id, redirect_uri, response_type, scope,
    // code_challenge, code_challenge_method, state and prompt. Throws invalidConfiguration for a
    // client id without the iOS-type suffix.
    std::string authorizationURL(const TolvenmarkOAuth::PKCE& pkce, const std::string& state) const;
    // The code out of the redirect URL; throws authenticationFailed for an error in the redirect,
    // a missing or different state, or a missing code (tested in that order).
    std::string authorizationCode(const std::string& redirectURL, const std::string& expectedState) const;
    // Exchanges the code for tokens with the PKCE verifier.
    GoogleTokens exchange(const std::string& code, const TolvenmarkOAuth::PKCE& pkce) const;
    // New tokens for the refresh token; the result's refreshToken is only what the endpoint sent.
    GoogleTokens refresh(const std::string& refreshToken) const;
    // Revokes a token; ignores every outcome.
    void revoke(const std::string& token) const noexcept;

private:
    GoogleTokens requestTokens(const std::map<std::string, std::string>& form) const;

    std::string clientID_;
    std::vector<std::string> scopes_;
    std::shared_ptr<TolvenmarkHTTP::HTTPTransport> http_;
    GoogleEndpoints endpoints_;
    TolvenmarkHTTP::HTTPTimeouts timeouts_;
};

}  // namespace TolvenmarkGoogle

/*
 * Carries a Google sign-in through one terminal session, from the arguments to a saved account.
 * The client id, the PKCE pair and a random state go into the address the user opens; the pasted
 * redirect is then matched with that same state and exchanged with that same pair for tokens. The
 * accounts store is opened only after the tokens have passed the scope and refresh token checks,
 * so a sign-in that fails earlier leaves it untouched. Exceptions from any of these steps end as
 * one line on err and status 1.
 */
#include "tools/SignInCommand.h"

#include <iostream>

#include "core/UUID.h"
#include "core/accounts/AccountStore.h"
#include "core/accounts/DriveName.h"
#include "google/GoogleDriveError.h"
#include "google/GoogleEndpoints.h"
#include "google/GoogleOAuth.h"
#include "platform/oauth/PKCE.h"
#include "platform/http/CurlHTTPTransport.h"

namespace TolvenmarkTools {

using namespace TolvenmarkGoogle;
using TolvenmarkOAuth::PKCE;

int SignInCommand::run(const std::vector<std::string>& arguments, std::istream& in, std::ostream& out,
                       std::ostream& err) {
    std::optional<std::string> clientID, vaultFolder;
    bool google = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        // The word "google" counts only in first place; anywhere else it is reported as
        // unexpected, as is a second "google".
        if (a == "google" && i == 0) {
            google = true;
        } else if ((a == "--client-id" || a == "--vault") && i + 1 < arguments.size()) {
            (a == "--client-id" ? clientID : vaultFolder) = arguments[++i];
        } else {
            // An option given last without its value also ends up here: for "google --vault" the i
            // + 1 test fails, and the message names "--vault".
            err << "tolvenmarkfs: unexpected argument \"" << a << "\"\n" << usage;
            return 2;
        }
    }
    if (!google || !clientID || clientID->empty() || (vaultFolder && vaultFolder->empty())) {
        err << usage;
        return 2;
    }

    try {
        if (auto base = GoogleEndpoints::overrideFromEnvironment())
            err << "warning: " << GoogleEndpoints::environmentVariable << " sends every Google request to " << *base
                << "\n";
        GoogleEndpoints endpoints = GoogleEndpoints::fromEnvironment();
        // The scopes asked for here decide which check applies to the tokens below, so the two
        // choices on vaultFolder must stay in step.
        const auto& scopes = vaultFolder ? GoogleOAuth::vaultScopes : GoogleOAuth::driveScopes;
        GoogleOAuth oauth(*clientID, scopes, TolvenmarkHTTP::CurlHTTPTransport::shared(), endpoints);
        PKCE pkce = PKCE::generate();
        // A fresh value for each run. It goes out in the address and is handed to
        // authorizationCode with the pasted text, so both calls need this same string.
        std::string state = CloudCore::UUID::random().uuidString();

        out << "Open this address in a browser and allow access:\n\n" << oauth.authorizationURL(pkce, state) << "\n\n"
            << "Google then sends the browser to an address that begins with " << *oauth.redirectURI()
            << ", which it can't open.\nPaste that whole address here and press Return:\n" << std::flush;
        std::string redirect;
        if (!std::getline(in, redirect)) {
            err << "tolvenmarkfs: no address was given\n";
            return 1;
        }
        while (!redirect.empty() && (redirect.back() == '\r' || redirect.back() == ' ')) redirect.pop_back();

        GoogleTokens tokens = oauth.exchange(oauth.authorizationCode(redirect, state), pkce);
        bool allowed = vaultFolder ? tokens.canWriteAppFiles() : tokens.canWriteDrive();
        // The granted access can be narrower than what was asked for. The grant is then given back
        // before the run ends, through the refresh token if there is one and the access token
        // otherwise.
        if (!allowed) {
            oauth.revoke(tokens.refreshToken.value_or(tokens.accessToken));
            err << "tolvenmarkfs: Google did not grant access to your Drive files. Sign in again and allow it.\n";
            return 1;
        }
        // The saved account relies on the refresh token alone, as the access token isn't stored,
        // so a missing or empty one ends the run here.
        if (!tokens.refreshToken || tokens.refreshToken->empty()) {
            err << "tolvenmarkfs: Google returned no refresh token. Sign in again.\n";
            return 1;
        }

        TolvenmarkSFTP::AccountStore store(TolvenmarkSFTP::AccountStore::defaultDirectory());
        auto name = TolvenmarkSFTP::DriveName::suggestion(vaultFolder ? "Google Drive Vault" : "Google Drive",
                                                          store.accounts());
        auto account = TolvenmarkSFTP::SFTPAccount::googleDrive(CloudCore::UUID::random(), name, std::nullopt,
                                                                oauth.clientID(), false);
        account.vaultFolderID = vaultFolder;
        TolvenmarkSFTP::SFTPCredentials credentials;
        credentials.refreshToken = tokens.refreshToken;
        // The secret first: an account without its sign-in could not mount.
        store.saveCredentials(credentials, account);
        store.upsert(account, false);
        out << account.id.uuidString() << "\n";
        if (vaultFolder) out << "Unlock the vault before you mount it.\n";
        return 0;
    } catch (const std::exception& e) {
        err << "tolvenmarkfs: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace TolvenmarkTools

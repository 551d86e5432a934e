#include "tools/DropboxSignIn.h"

#include <iostream>
#include <optional>

#include "core/UUID.h"
#include "core/Unicode.h"
#include "core/accounts/AccountStore.h"
#include "core/accounts/DriveName.h"
#include "dropbox/DropboxAPI.h"
#include "dropbox/DropboxError.h"
#include "dropbox/DropboxOAuth.h"
#include "platform/oauth/PKCE.h"
#include "platform/http/CurlHTTPTransport.h"

namespace TolvenmarkTools {

using namespace TolvenmarkDropbox;

int DropboxSignIn::run(const std::vector<std::string>& arguments, std::istream& in, std::ostream& out, std::ostream& err) {
    std::optional<std::string> appKey;
    std::optional<std::string> vault;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        if ((a == "--app-key" || a == "--vault") && i + 1 < arguments.size()) {
            (a == "--app-key" ? appKey : vault) = arguments[++i];
        } else if (a == "-h" || a == "--help") {
            out << usage;
            return 0;
        } else {
            err << "tolvenmarkfs: unexpected argument \"" << a << "\"\n" << usage;
            return 2;
        }
    }
    if (!appKey || appKey->empty()) {
        err << "tolvenmarkfs: the Dropbox app key is missing\n" << usage;
        return 2;
    }
    // A Dropbox path: "/" and at least one name, without a trailing "/".
    if (vault && (vault->size() < 2 || vault->front() != '/' || vault->back() == '/')) {
        err << "tolvenmarkfs: the vault folder is a Dropbox folder path such as /Vault\n";
        return 2;
    }

    try {
        auto endpoints = DropboxEndpoints::fromEnvironment();
        if (auto base = DropboxEndpoints::environmentOverride())
            err << "warning: " << DropboxEndpoints::overrideVariable << " is set: Dropbox requests go to " << *base << "\n";
        auto http = TolvenmarkHTTP::CurlHTTPTransport::shared();
        DropboxOAuth oauth(*appKey, http, endpoints);
        auto pkce = TolvenmarkOAuth::PKCE::generate();
        std::string state = CloudCore::UUID::random().uuidString();

        out << "Open this page in a browser and allow access:\n\n  " << oauth.authorizationURL(pkce, state)
            << "\n\nThen paste the code Dropbox shows, or the address the browser was sent to:\n" << std::flush;
        std::string line;
        if (!std::getline(in, line)) {
            err << "tolvenmarkfs: no code was given\n";
            return 1;
        }
        line = CloudCore::unicode::trimWhiteSpace(line);
        std::string code = line.find("://") != std::string::npos ? oauth.authorizationCode(line, state) : line;
        if (code.empty()) throw DropboxError::authenticationFailed("Dropbox didn't return a sign-in code.");

        DropboxTokens tokens = oauth.exchange(code, pkce);
        if (!tokens.refreshToken || tokens.refreshToken->empty())
            throw DropboxError::authenticationFailed("Dropbox gave no refresh token; the app must ask for offline access.");

        // Whose Dropbox it is, for the drive's record.
        auto source = std::make_shared<DropboxTokenSource>(oauth, *tokens.refreshToken);
        auto account = DropboxAPI(source, http, {}, endpoints).currentAccount();

        TolvenmarkSFTP::AccountStore store(TolvenmarkSFTP::AccountStore::defaultDirectory());
        std::string name = TolvenmarkSFTP::DriveName::suggestion(vault ? "Dropbox vault" : "Dropbox", store.accounts());
        auto drive = TolvenmarkSFTP::SFTPAccount::dropbox(CloudCore::UUID::random(), name, account.email, *appKey, false);
        if (vault) drive.vaultFolderID = *vault;
        // The secret first: an account without its sign-in could not mount.
        store.saveCredentials(TolvenmarkSFTP::SFTPCredentials(std::nullopt, std::nullopt, std::nullopt, tokens.refreshToken),
                              drive);
        store.upsert(drive, false);
        out << "Added the Dropbox drive \"" << name << "\" (" << drive.id.uuidString() << ")";
        if (account.email) out << " of " << *account.email;
        out << ".\n";
        if (vault) out << "Unlock its vault with: tolvenmarkfs vault unlock " << drive.id.uuidString() << "\n";
        out << "Mount it with: tolvenmarkfs mount " << drive.id.uuidString() << " <mountpoint>\n";
        return 0;
    } catch (const std::exception& error) {
        err << "tolvenmarkfs: the Dropbox sign-in failed: " << error.what() << "\n";
        return 1;
    }
}

}  // namespace TolvenmarkTools

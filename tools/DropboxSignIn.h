#pragma once
#include <iosfwd>
#include <string>
#include <vector>

namespace TolvenmarkTools {

// `tolvenmarkfs signin dropbox --app-key KEY [--vault FOLDER]`: the sign-in the companion
// application would run. Prints the Dropbox sign-in page's address, reads the code Dropbox shows
// (or the whole address the browser was sent to) from `in`, exchanges it with PKCE, and adds a
// Dropbox drive to the accounts file with its refresh token in the Secret Service. With --vault
// the drive is the vault in that Dropbox folder; it mounts once its vault key is stored.
// The endpoints are Dropbox's unless TOLVENMARK_DROPBOX_BASE_URL names another origin (a warning
// says so). Tokens are never printed. Gives the exit status: 0 added, 1 failed, 2 usage.
class DropboxSignIn {
public:
    static constexpr const char* usage = "usage: tolvenmarkfs signin dropbox --app-key KEY [--vault FOLDER]\n";

    // `arguments` are those after "signin dropbox".
    static int run(const std::vector<std::string>& arguments, std::istream& in, std::ostream& out, std::ostream& err);
};

}  // namespace TolvenmarkTools

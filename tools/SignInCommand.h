#pragma once
#include <iosfwd>
#include <string>
#include <vector>

namespace TolvenmarkTools {

// `tolvenmarkfs signin google --client-id ID [--vault FOLDER]`: the sign-in that the companion
// application does elsewhere. Prints Google's sign-in page address, reads the redirect address the
// user pastes back (an iOS-type client's custom-scheme redirect can't be caught here), exchanges the
// code, checks that the granted scope lets the drive be written, adds a Google Drive account to the
// accounts file (with the vault folder when one is named) and stores the refresh token in the
// keychain. Prints the new account's id. Tokens are never printed.
class SignInCommand {
public:
    static constexpr const char* usage =
        "usage: tolvenmarkfs signin google --client-id ID [--vault FOLDER]\n"
        "  --client-id ID   the OAuth client id of an iOS-type Google client (ends in .apps.googleusercontent.com)\n"
        "  --vault FOLDER   the Drive id of a vault folder: the account mounts that vault\n";

    // The arguments after "signin"; 0 when the account was added, 2 for a usage error, 1 otherwise.
    static int run(const std::vector<std::string>& arguments, std::istream& in, std::ostream& out, std::ostream& err);
};

}  // namespace TolvenmarkTools

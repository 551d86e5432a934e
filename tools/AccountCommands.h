#pragma once
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace TolvenmarkTools {

// The drive calls of the host application, for a terminal: adding an SFTP drive, listing the drives
// with their state, renaming, removing, asking a drive to retry its uploads, clearing a drive's
// cache and accepting a server's changed host key. Each is a thin call of the account store, the
// drive-name rules and the per-drive files. Passwords and passphrases come from SecretPrompt,
// never from the command line; they never reach an output, a log or a file.
class AccountCommands {
public:
    static constexpr const char* usage =
        "usage: tolvenmarkfs add sftp <user>@<host>[:<port>] [--name NAME] [--root PATH] [--key FILE]\n"
        "       tolvenmarkfs list\n"
        "       tolvenmarkfs rename <account> <name>\n"
        "       tolvenmarkfs remove <account>\n"
        "       tolvenmarkfs retry <account>\n"
        "       tolvenmarkfs clear-cache <account>\n"
        "       tolvenmarkfs trust <account> [--yes]\n"
        "  add          connects once (asks for the password, or with --key for the key's passphrase if it\n"
        "               has one), pins the server's host key, stores the secrets in the Secret Service and\n"
        "               prints the new account's id; --root is the folder on the server (default /)\n"
        "  list         every drive: id, name, kind, where, state, uploads waiting or failed, local bytes\n"
        "  rename       gives the drive another name\n"
        "  remove       removes the drive, its secrets and its local files (not while it is mounted)\n"
        "  retry        asks the drive to upload its waiting files now (at its next mount if not mounted)\n"
        "  clear-cache  empties the drive's local metadata cache\n"
        "  trust        shows the pinned and the server's host key and, once confirmed (--yes), pins the\n"
        "               server's key\n"
        "  <account> is an account id, tolvenmark://<id>, or a drive name that only one drive has.\n";

    // True for the subcommands this class runs.
    static bool handles(const std::string& subcommand);

    // Runs the subcommand (the first argument) on the accounts of the shared directory: results on
    // `out`, problems on `err`. The exit status: 0 done, 1 failed (nothing changed), 2 usage error.
    static int run(const std::vector<std::string>& arguments, std::FILE* out, std::FILE* err);

    // `user@host[:port]` of `add sftp`: the user is everything before the last "@"; the host is a
    // name or address, an IPv6 address in brackets; the port 1-65535 (22 when not given).
    struct Destination {
        std::string user;
        std::string host;
        std::int64_t port = 22;
    };
    // Nothing (with the reason in `problem`) for a malformed destination.
    static std::optional<Destination> parseDestination(const std::string& text, std::string* problem);
};

}  // namespace TolvenmarkTools

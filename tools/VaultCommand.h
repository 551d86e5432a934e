#pragma once
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "tools/MountCommand.h"

namespace TolvenmarkTools {

// The command line of `tolvenmarkfs vault create|unlock|passwd ...`.
struct VaultArguments {
    enum class Action { create, unlock, passwd };
    Action action = Action::create;
    std::string account;       // the account: its id, tolvenmark://<id> or its drive name, as given
    std::string folder;        // create: the new vault folder's path on the drive
    bool recoveryKey = false;  // unlock: with the recovery key instead of the password
};

// The vault calls of the host application, for a terminal, on an SFTP drive or a Google Drive (the
// account's own provider, signed in with its keychain secrets): creating a vault folder on a drive (with
// a vault account beside the drive's own), storing the key of a vault account whose key is missing
// (by password or recovery key), and changing a vault's password. Passwords and recovery keys come
// from SecretPrompt, never from the command line; they never reach an output, a log or a file.
class VaultCommand {
public:
    static constexpr const char* usage =
        "usage: tolvenmarkfs vault create <account> <folder>\n"
        "       tolvenmarkfs vault unlock <account> [--recovery-key]\n"
        "       tolvenmarkfs vault passwd <account>\n"
        "  create  makes <folder> on the drive of <account> a new vault (asks for its password twice),\n"
        "          prints its recovery key once and the id of a new account that mounts the vault\n"
        "  unlock  stores the key of vault account <account>, opened with its password or recovery key\n"
        "  passwd  changes the password of the vault of <account>; the recovery key keeps working\n"
        "Passwords are read from the terminal without echo, or from standard input when it is not one.\n";

    // Parses the arguments after "vault".
    static std::variant<VaultArguments, UsageError> parse(const std::vector<std::string>& arguments);

    // Runs the subcommand on the accounts of the shared directory: results on `out`, problems on
    // `err` ("tolvenmarkfs: vault <action>: <description>"); the exit status (0 on success, 1 on
    // failure, with nothing stored).
    static int run(const VaultArguments& arguments, std::FILE* out, std::FILE* err);
};

}  // namespace TolvenmarkTools

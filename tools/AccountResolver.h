#pragma once
#include <optional>
#include <stdexcept>
#include <string>

#include "core/UUID.h"
#include "core/accounts/AccountStore.h"
#include "core/accounts/SFTPAccount.h"

namespace TolvenmarkTools {

// Why the account a subcommand was given could not be found; what() is the message for the user.
class AccountNotFound : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Finds the account that a subcommand's <account> argument names: the account's id (either case),
// its tolvenmark://<id> form, or a drive name (compared after DriveName::clean, exactly) that
// exactly one drive has. A name that several drives have is refused with their ids.
class AccountResolver {
public:
    // The id when the text is an id or its tolvenmark:// form; nothing otherwise. Reads nothing.
    static std::optional<CloudCore::UUID> idOf(const std::string& given);

    // The account named; throws AccountNotFound (unknown id, unknown or ambiguous name), or the
    // store's error when the accounts file can't be read.
    static TolvenmarkSFTP::SFTPAccount resolve(const TolvenmarkSFTP::AccountStore& store, const std::string& given);
};

}  // namespace TolvenmarkTools

#include "tools/AccountResolver.h"

#include <vector>

#include "core/accounts/DriveName.h"
#include "tools/MountCommand.h"

namespace TolvenmarkTools {

using TolvenmarkSFTP::SFTPAccount;

std::optional<CloudCore::UUID> AccountResolver::idOf(const std::string& given) {
    static const std::string scheme = "tolvenmark://";
    auto url = MountCommand::resourceURL(given);
    if (!url || url->size() <= scheme.size()) return std::nullopt;
    return CloudCore::UUID::parse(std::string_view(*url).substr(scheme.size()));
}

SFTPAccount AccountResolver::resolve(const TolvenmarkSFTP::AccountStore& store, const std::string& given) {
    if (auto id = idOf(given)) {
        if (auto account = store.account(*id)) return *account;
        throw AccountNotFound("there is no account " + id->uuidString());
    }
    const std::string name = TolvenmarkSFTP::DriveName::clean(given);
    std::vector<SFTPAccount> named;
    if (!name.empty()) {
        for (const auto& account : store.accounts())
            if (TolvenmarkSFTP::DriveName::clean(account.displayName) == name) named.push_back(account);
    }
    if (named.size() == 1) return named.front();
    if (named.empty()) throw AccountNotFound("there is no drive named \"" + given + "\" (tolvenmarkfs list shows the drives)");
    std::string message = "\"" + given + "\" is the name of " + std::to_string(named.size()) +
                          " drives; give one of their ids instead:";
    for (const auto& account : named) message += "\n    " + account.id.uuidString();
    throw AccountNotFound(message);
}

}  // namespace TolvenmarkTools

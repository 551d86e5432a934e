#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/UUID.h"
#include "core/accounts/SFTPAccount.h"

namespace TolvenmarkSFTP {

// The content of the accounts file: the selected account (which may name no account of the list)
// and the accounts in file order.
struct AccountsFile {
    std::optional<CloudCore::UUID> selectedAccountID;
    std::vector<SFTPAccount> accounts;

    AccountsFile() = default;
    AccountsFile(std::optional<CloudCore::UUID> selectedAccountID, std::vector<SFTPAccount> accounts)
        : selectedAccountID(selectedAccountID), accounts(std::move(accounts)) {}

    nlohmann::json toJSON() const;
    // Throws AccountCodingError: "accounts" is required, "selectedAccountID" optional (null is absent),
    // unknown keys are ignored, and one malformed account makes the whole content unreadable.
    static AccountsFile fromJSON(const nlohmann::json& json);

    // The file's text: pretty-printed with sorted keys, two-space indent and " : " between key and
    // value (the layout the host application's encoder writes). Readers depend only on the JSON.
    std::string encoded() const;
    // Parses and decodes the file's text; throws AccountCodingError for bad JSON or a bad record.
    static AccountsFile decode(std::string_view text);

    friend bool operator==(const AccountsFile&, const AccountsFile&) = default;
};

}  // namespace TolvenmarkSFTP

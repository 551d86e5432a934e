#pragma once
#include <string>

#include "core/Errors.h"

namespace TolvenmarkVault {

// The vault-folder problems the host application's calls report. A user-facing description and
// no POSIX code.
class VaultFolderError : public CloudCore::Error {
public:
    enum class Kind {
        // "That folder already holds a vault. Open it with its password instead."
        alreadyAVault,
        // "That folder holds no vault." (unlocking or changing the password of a folder without
        // vault.json)
        noVault,
    };

    static VaultFolderError alreadyAVault() { return VaultFolderError(Kind::alreadyAVault); }
    static VaultFolderError noVault() { return VaultFolderError(Kind::noVault); }

    Kind kind() const { return kind_; }
    std::string errorDescription() const {
        switch (kind_) {
        case Kind::alreadyAVault: return "That folder already holds a vault. Open it with its password instead.";
        case Kind::noVault: return "That folder holds no vault.";
        }
        return {};
    }
    std::string description() const override { return errorDescription(); }
    friend bool operator==(const VaultFolderError& a, const VaultFolderError& b) { return a.kind_ == b.kind_; }

private:
    explicit VaultFolderError(Kind kind) : kind_(kind) {}
    Kind kind_;
};

}  // namespace TolvenmarkVault

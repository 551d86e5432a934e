#pragma once
#include <cerrno>
#include <string>

#include "core/Errors.h"

namespace TolvenmarkVault {

// The vault key this computer holds for a drive does not open the vault in its folder: the folder
// holds stored entries and the key decrypts none of their names (the vault was made again in the
// same folder, or the key stored is another vault's). Nothing is written under such a key. The
// description names the command that stores the right key; the drive's state is "authentication
// failed" and operations are answered with EACCES.
class VaultKeyError : public CloudCore::Error, public CloudCore::ProviderFailure {
public:
    // accountID: the vault account's UUID text, for the command in the description.
    explicit VaultKeyError(std::string accountID) : accountID_(std::move(accountID)) {}

    std::string description() const override {
        return "The vault key stored on this computer doesn't open this vault: its folder holds files that "
               "another key made (the vault was made again, or the key belongs to another vault). Nothing was "
               "written. Store the right key with: tolvenmarkfs vault unlock " +
               accountID_;
    }
    int posixCode() const override { return EACCES; }
    CloudCore::MountStatus::State mountState() const override {
        return CloudCore::MountStatus::State::authenticationFailed;
    }
    const std::string& accountID() const { return accountID_; }

private:
    std::string accountID_;
};

}  // namespace TolvenmarkVault

#pragma once
#include <string>

#include "core/Errors.h"
#include "core/KeychainStore.h"

namespace TolvenmarkSFTP {

// A secret could not be stored in or read from the keychain (a locked keyring, no Secret Service).
// Names the kind of secret and the keychain's status; never holds the secret itself.
class CredentialStoreError : public CloudCore::Error {
public:
    enum class Operation { store, read };

    CredentialStoreError(Operation operation, std::string secretName, CloudCore::KeychainStore::Status status)
        : operation_(operation), secretName_(std::move(secretName)), status_(status) {}

    Operation operation() const { return operation_; }
    // What kind of secret it was, e.g. "SFTP password".
    const std::string& secretName() const { return secretName_; }
    CloudCore::KeychainStore::Status status() const { return status_; }
    std::string description() const override;

private:
    Operation operation_;
    std::string secretName_;
    CloudCore::KeychainStore::Status status_;
};

}  // namespace TolvenmarkSFTP

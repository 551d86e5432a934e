/*
 * Builds the message from the operation, the secret's name and the keychain's status text;
 * anything other than store is worded as a read.
 */
#include "core/accounts/CredentialStoreError.h"

namespace TolvenmarkSFTP {

std::string CredentialStoreError::description() const {
    const std::string what = operation_ == Operation::store ? "Unable to store the " + secretName_ + " in the keychain: "
                                                            : "Unable to read the " + secretName_ + " from the keychain: ";
    return what + CloudCore::KeychainStore::statusMessage(status_);
}

}  // namespace TolvenmarkSFTP

#pragma once
#include <mutex>
#include <optional>
#include <string>

#include "core/accounts/AccountStore.h"
#include "core/accounts/SFTPAccount.h"

namespace TolvenmarkSFTP {

// Pins the host key that a drive's first connection trusted into the account's record, once per
// volume. Only the key of the stored record changes (under the accounts file's lock), so edits
// made to the account since the volume was loaded are kept; a key pinned meanwhile is never
// replaced. Operations run one at a time.
class HostKeyPinner {
public:
    HostKeyPinner(SFTPAccount account, AccountStore store) : account_(std::move(account)), store_(std::move(store)) {}

    // An empty pinned key counts as none (SFTPAccount::pinnedHostKey), as it does for the validator.
    // True when it stored a new pinned key; false for an absent or empty key, when the account
    // already has one, or when saving fails (not retried during this mount). Never throws.
    bool pinIfNeeded(const std::optional<std::string>& key);
    // The account's pinned key as the pinner holds it (absent for an empty one).
    std::optional<std::string> pinnedHostKey() const;

private:
    mutable std::mutex mutex_;
    SFTPAccount account_;
    AccountStore store_;
};

}  // namespace TolvenmarkSFTP

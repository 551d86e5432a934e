#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/Bytes.h"

namespace CloudCore {

// The small keychain layer through which every secret is stored, read and removed. Items live in the
// Secret Service (through libsecret) as generic passwords named by service, account and access group;
// a value is an opaque byte string. Plain items and synchronizable items are kept apart: every
// operation but setSynchronizable and anyData acts on the plain item only.
//
// Nothing here throws: every failure comes back as a keychain status (signed 32 bits, 0 = success).
// A locked keyring and a missing Secret Service are reported with their own statuses, never as a
// missing item, and nothing is ever kept anywhere but in the Secret Service.
namespace KeychainStore {

using Status = std::int32_t;

inline constexpr Status errSecSuccess = 0;
// No such item.
inline constexpr Status errSecItemNotFound = -25300;
// The keyring holding the item (or the one to store into) is locked.
inline constexpr Status errSecInteractionNotAllowed = -25308;
// No Secret Service: no session bus, or no keyring daemon on it.
inline constexpr Status errSecNotAvailable = -25291;
// A service, account or access group that is not valid UTF-8 text or holds a NUL character.
inline constexpr Status errSecParam = -50;
// Any other failure reported by the Secret Service.
inline constexpr Status errSecInternalComponent = -2070;

// Replaces the plain item (delete, then add); the status of the add.
Status set(const Bytes& value, const std::string& service, const std::string& account, const std::string& accessGroup);

// The plain item's bytes; nothing when it is missing or cannot be read.
std::optional<Bytes> data(const std::string& service, const std::string& account, const std::string& accessGroup);

// The status of reading the plain item, and its bytes when the status is 0.
std::pair<Status, std::optional<Bytes>> lookup(const std::string& service, const std::string& account,
                                               const std::string& accessGroup);

// Deletes the plain item; a missing item is success (0). (The keychain's "delete".)
Status remove(const std::string& service, const std::string& account, const std::string& accessGroup);

// Replaces the synchronizable item (delete, then add); the status of the add.
Status setSynchronizable(const Bytes& value, const std::string& service, const std::string& account,
                         const std::string& accessGroup);

// The bytes of the item, plain or synchronizable, whichever exists; nothing when none can be read.
std::optional<Bytes> anyData(const std::string& service, const std::string& account, const std::string& accessGroup);

// A user-facing explanation of a status (never holds a secret).
std::string statusMessage(Status status);

}  // namespace KeychainStore
}  // namespace CloudCore

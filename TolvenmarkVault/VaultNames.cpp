/*
 * Seals one path component and writes the result as base32 to get its stored name, and runs the
 * same steps backwards to recover it, giving nothing when a step fails.
 */
#include "TolvenmarkVault/VaultNames.h"

#include "TolvenmarkVault/VaultPrimitives.h"
#include "core/TextCodecs.h"
#include "core/Unicode.h"

namespace TolvenmarkVault::VaultNames {

std::string encrypt(std::string_view name, const VaultKey& key) {
    return CloudCore::codecs::base32Encode(
        primitives::gcmSIVSeal(key.nameKey(), fixedNonce.data(), CloudCore::Bytes(name.begin(), name.end())));
}

std::optional<std::string> decrypt(std::string_view stored, const VaultKey& key) {
    auto sealed = CloudCore::codecs::base32Decode(stored);
    // Sixteen bytes are the tag alone. A 5-byte name seals to 21 bytes, which base32 writes as 34
    // characters.
    if (!sealed || sealed->size() < 16) return std::nullopt;
    CloudCore::Bytes plain;
    try {
        if (!primitives::gcmSIVOpen(key.nameKey(), fixedNonce.data(), *sealed, plain)) return std::nullopt;
    } catch (const VaultCryptoError&) {
        // A cipher failure counts as an unreadable name.
        return std::nullopt;
    }
    std::string name = CloudCore::stringFrom(plain);
    // A path component never holds "/" or NUL, whoever made the stored name.
    if (!CloudCore::unicode::isValidUTF8(name) || name.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
        return std::nullopt;
    return name;
}

bool looksStored(std::string_view text) {
    auto sealed = CloudCore::codecs::base32Decode(text);
    return sealed && sealed->size() >= 16;
}

}  // namespace TolvenmarkVault::VaultNames

/*
 * Reads, creates and replaces a folder's vault.json through the provider it is given, keeping no
 * state between calls. Reading comes first: requireConfig turns a missing configuration into an
 * error, and create uses the same read to refuse a folder that has one. Both writers write all the
 * bytes at offset 0 and flush, but create writes under the final name while replaceConfig writes
 * beside it and moves the result over.
 */
#include "TolvenmarkVault/VaultFolder.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/ItemPaths.h"
#include "core/UUID.h"

namespace TolvenmarkVault::VaultFolder {

using CloudCore::Bytes;

namespace {

constexpr std::uint32_t kConfigMode = 0600;

// The three forms in which a provider says "no such item".
bool isNotFound(std::exception_ptr error) {
    // An exception_ptr can be examined only by rethrowing it. An error of another type or code
    // counts as "not missing", so a network failure is not mistaken for an absent vault.
    try {
        std::rethrow_exception(error);
    } catch (const CloudCore::POSIXError& e) {
        return e.code() == ENOENT;
    } catch (const CloudCore::ProviderFailure& e) {
        return e.posixCode() == ENOENT;
    } catch (const std::system_error& e) {
        return e.code() == std::errc::no_such_file_or_directory;
    } catch (...) {
        return false;
    }
}

}  // namespace

std::optional<VaultConfig> config(const std::string& in, CloudCore::CloudProvider& on) {
    const std::string path = CloudCore::ItemPaths::child(in, std::string(configFileName));
    CloudCore::CloudItem item;
    try {
        item = on.stat(path);
    } catch (...) {
        if (isNotFound(std::current_exception())) return std::nullopt;
        throw;
    }
    // The size comes from the drive: nothing is allocated by it beyond what a configuration needs.
    if (item.size > maxConfigSize) throw VaultError::corrupt("vault.json can't be read");
    // An item listed with size 0 is still asked for one byte, so the range is not empty; a
    // 300-byte file gives 0 to 300.
    const Bytes bytes = on.read(path, {0, std::max<std::int64_t>(item.size, 1)});
    auto decoded = VaultConfig::decode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!decoded) throw VaultError::corrupt("vault.json can't be read");
    return decoded;
}

VaultConfig requireConfig(const std::string& in, CloudCore::CloudProvider& on) {
    auto found = config(in, on);
    if (!found) throw VaultFolderError::noVault();
    return std::move(*found);
}

Created create(const std::string& named, const std::string& in, const std::string& vaultName,
               const std::string& password, CloudCore::CloudProvider& on, std::int64_t n) {
    const std::string folder = CloudCore::ItemPaths::child(in, named);
    if (config(folder, on)) throw VaultFolderError::alreadyAVault();
    try {
        on.makeDirectory(in, named, std::nullopt);
    } catch (...) {
        // Kept before the stat below, whose own failure is swallowed, so the caller gets the
        // reason the folder could not be made.
        const auto madeError = std::current_exception();
        bool existingFolder = false;
        try {
            existingFolder = on.stat(folder).isDirectory;
        } catch (...) {
        }
        if (!existingFolder) std::rethrow_exception(madeError);
    }
    // Made before the file, so a failure here leaves no empty vault.json behind.
    auto made = VaultConfig::create(vaultName, password, n);
    const CloudCore::CloudItem item = on.createFile(folder, std::string(configFileName), kConfigMode);
    on.write(item.id, CloudCore::bytesFrom(made.config.encoded()), 0);
    on.flush(item.id);
    return Created{folder, std::move(made.key), std::move(made.recoveryKey)};
}

void replaceConfig(const VaultConfig& config, const std::string& in, CloudCore::CloudProvider& on) {
    // Not base32, so the vault's listing never shows it.
    std::string temporary(configFileName);
    temporary.append(".").append(CloudCore::UUID::random().uuidString()).append(".new");
    const CloudCore::CloudItem item = on.createFile(in, temporary, kConfigMode);
    try {
        on.write(item.id, CloudCore::bytesFrom(config.encoded()), 0);
        on.flush(item.id);
        on.move(item.id, in, std::string(configFileName), true);
    } catch (...) {
        try {
            on.remove(item.id);
        } catch (...) {
        }
        // The inner handler has ended, so this passes on the write or move error, not the one from
        // remove.
        throw;
    }
}

}  // namespace TolvenmarkVault::VaultFolder

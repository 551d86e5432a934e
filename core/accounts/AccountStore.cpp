/*
 * Keeps the list of accounts in one file and their secrets in the keychain. Changes to the file
 * take a lock shared between processes, load the current content, alter it and write it back,
 * while plain reads take no lock. Keychain items and the per-account entries in the directory are
 * tied to an account by its UUID and are handled outside that lock, except when orphaned entries
 * are pruned. Removing an account goes through all three places, the file first.
 */
#include "core/accounts/AccountStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "core/AtomicFile.h"
#include "core/Errors.h"
#include "core/KeychainStore.h"
#include "core/Log.h"
#include "core/SharedContainer.h"
#include "core/ThreadPool.h"
#include "core/Unicode.h"
#include "core/accounts/AccountCodingError.h"
#include "core/accounts/AccountsFileError.h"
#include "core/accounts/CredentialStoreError.h"
#include "core/accounts/SFTPProviderError.h"

namespace TolvenmarkSFTP {

namespace fs = std::filesystem;
namespace Keychain = CloudCore::KeychainStore;
using CloudCore::UUID;

namespace {

// An accounts file is a few kilobytes; anything beyond this is not one.
constexpr size_t kMaxFileSize = 16u << 20;
// How long a change waits for the other process to finish its own.
constexpr auto kLockTimeout = std::chrono::seconds(10);

const CloudCore::Log& log() {
    static const CloudCore::Log instance("tolvenmark", "accounts");
    return instance;
}

std::string accessGroup() { return std::string(CloudCore::SharedContainer::keychainAccessGroup); }

// The five secrets of an account: service prefix, field, and the name used in messages.
struct SecretField {
    const char* servicePrefix;
    // A pointer to member, so one loop can read or fill whichever field of the credentials a table
    // row names.
    std::optional<std::string> SFTPCredentials::*field;
    const char* name;
};

// Saving, reading and deleting all loop over this table, so a secret added here is covered by all
// three. The order is also the order of storing, and so decides which secret a failure reports
// first.
const SecretField kSecretFields[] = {
    {AccountStore::passwordService, &SFTPCredentials::password, "SFTP password"},
    {AccountStore::privateKeyService, &SFTPCredentials::privateKey, "SFTP private key"},
    {AccountStore::passphraseService, &SFTPCredentials::passphrase, "private-key passphrase"},
    {AccountStore::refreshTokenService, &SFTPCredentials::refreshToken, "sign-in token"},
    {AccountStore::vaultKeyService, &SFTPCredentials::vaultKey, "vault key"},
};

// The keychain account name is the same for all items, so the UUID in the service is what
// separates one account's secrets from another's.
std::string serviceFor(const SecretField& field, const UUID& id) { return field.servicePrefix + id.uuidString(); }

CloudCore::Bytes bytesOf(std::string_view text) { return CloudCore::Bytes(text.begin(), text.end()); }

// Gives nothing both for a missing item and for bytes that are not UTF-8, so callers can't tell
// the two apart.
std::optional<std::string> textOf(const std::optional<CloudCore::Bytes>& bytes) {
    if (!bytes) return std::nullopt;
    std::string text(bytes->begin(), bytes->end());
    if (!CloudCore::unicode::isValidUTF8(text)) return std::nullopt;
    return text;
}

// Overwrites a buffer that held a secret before it is freed.
void wipe(CloudCore::Bytes& bytes) {
    // Writing through a volatile pointer keeps the compiler from dropping the writes as useless
    // just before the buffer is freed.
    volatile std::uint8_t* p = bytes.data();
    for (size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

}  // namespace

// An exclusive advisory lock on the lock file beside the accounts file, held for one change.
class AccountStore::Lock {
public:
    Lock(const fs::path& lockPath, const fs::path& filePath) {
        // O_NOFOLLOW refuses a symbolic link in place of the lock file. O_CLOEXEC keeps a program
        // started meanwhile from inheriting the descriptor, which would hold the lock beyond our
        // close.
        fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0)
            throw AccountsFileError(filePath, AccountsFileError::Reason::busy,
                                    "its lock file " + lockPath.string() + " can't be opened: " + std::strerror(errno));
        const auto deadline = std::chrono::steady_clock::now() + kLockTimeout;
        // The wait doubles from 1 ms up to a ceiling: 1, 2, 4, 8, 16, 32, then 50 ms each time. A
        // short change elsewhere is noticed quickly and a long one doesn't keep the processor
        // busy.
        auto pause = std::chrono::milliseconds(1);
        for (;;) {
            // LOCK_NB makes the call return at once when the lock is taken; a blocking flock would
            // leave no way to give up at the deadline.
            if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
            int error = errno;
            if (error == EINTR) continue;
            if (error != EWOULDBLOCK) {
                ::close(fd_);
                // The destructor does not run when a constructor throws, so the descriptor is
                // closed by hand before each throw.
                throw AccountsFileError(filePath, AccountsFileError::Reason::busy,
                                        std::string("its lock can't be taken: ") + std::strerror(error));
            }
            // Checked after an attempt, so the lock is tried at least once however late the thread
            // gets to run.
            if (std::chrono::steady_clock::now() >= deadline) {
                ::close(fd_);
                throw AccountsFileError(filePath, AccountsFileError::Reason::busy,
                                        "another program has been changing it for too long");
            }
            // An empty stop token can't be triggered, so this is a plain sleep for the full pause.
            CloudCore::cancellableSleep(std::stop_token{}, pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(50));
        }
    }
    // The moved-from lock is left with -1, so just one of the two objects closes the descriptor.
    Lock(Lock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    // The lock file itself stays in place. Deleting it could let one program lock the old file
    // while another creates and locks a new one.
    ~Lock() {
        if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
    }

private:
    int fd_ = -1;
};

fs::path AccountStore::defaultDirectory() {
    if (auto directory = CloudCore::SharedContainer::directory(true)) return *directory;
    return CloudCore::SharedContainer::fallbackContainerURL();
}

void AccountStore::createDirectory() const {
    // Owner-only like every other maker of the shared directory, whichever program comes first.
    if (!CloudCore::SharedContainer::createDirectories(directory_)) {
        // Copied first, because building the message may make calls that overwrite errno.
        int error = errno;
        throw CloudCore::POSIXError(error, "Unable to create the folder " + directory_.string() + ": " + std::strerror(error));
    }
}

// The directory comes first, since the lock file is created inside it. The lock belongs to the
// opened descriptor, so a second call while the first lock is held waits for itself and fails
// after ten seconds, even on the same thread. Code holding the lock must therefore call load and
// write, not another method that locks.
AccountStore::Lock AccountStore::lock() const {
    createDirectory();
    return Lock(directory_ / lockFileName, fileURL());
}

AccountsFile AccountStore::load() const {
    const fs::path path = fileURL();
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        int error = errno;
        // No file yet means no accounts, which is the normal state before the first account is
        // saved. Other errors throw, so that an unreadable file is not taken for an empty one.
        if (error == ENOENT || error == ENOTDIR) return {};
        throw AccountsFileError(path, AccountsFileError::Reason::unreadable, std::strerror(error));
    }
    // The result doesn't tell why a read failed, so the checks below look at the file again to
    // find a reason for the message.
    auto text = CloudCore::readWholeFile(path, kMaxFileSize);
    if (!text) {
        // Say why: not a regular file, too large, or the error of opening it.
        if (::stat(path.c_str(), &info) != 0) {
            if (errno == ENOENT) return {};  // removed in the meantime
            throw AccountsFileError(path, AccountsFileError::Reason::unreadable, std::strerror(errno));
        }
        if (!S_ISREG(info.st_mode))
            throw AccountsFileError(path, AccountsFileError::Reason::unreadable, "it is not a regular file");
        if (static_cast<size_t>(info.st_size) > kMaxFileSize)
            throw AccountsFileError(path, AccountsFileError::Reason::unreadable, "it is far too large to be an accounts file");
        // Opening the file once more is just a way to obtain the error code. If it opens this
        // time, the cause is unknown and EIO stands in for it.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        int error = fd < 0 ? errno : EIO;
        if (fd >= 0) ::close(fd);
        throw AccountsFileError(path, AccountsFileError::Reason::unreadable, std::strerror(error));
    }
    // A file that can't be decoded becomes an error, so a change stops here instead of replacing
    // the damaged content with a nearly empty list.
    try {
        return AccountsFile::decode(*text);
    } catch (const AccountCodingError& e) {
        throw AccountsFileError(path, AccountsFileError::Reason::damaged, e.description());
    }
}

// Does not lock by itself: the caller must hold the lock from before its load until this returns,
// or another process's change in between would be lost.
void AccountStore::write(const AccountsFile& content) const {
    createDirectory();
    // Encoded before the file is touched, so a failure to encode leaves the old content in place.
    const std::string text = content.encoded();
    CloudCore::writeFileAtomically(fileURL(), text, 0600);
    ::chmod(fileURL().c_str(), 0600);  // already created so; a failure here does not fail the write
}

// Replaces the whole content without loading what is there. An edit that must keep the changes of
// others goes through change instead.
void AccountStore::save(const AccountsFile& content) const {
    auto held = lock();
    write(content);
}

// The common path of edits: the lock spans load, edit and write, so two processes can't both start
// from the same old content. The edit runs with the lock held and must not call a method that
// locks.
template <typename Change>
void AccountStore::change(Change&& change) const {
    auto held = lock();
    AccountsFile content = load();  // throws before anything is changed
    change(content);                // may refuse by throwing; nothing is written then
    write(content);
}

std::vector<SFTPAccount> AccountStore::accounts() const { return load().accounts; }

std::optional<SFTPAccount> AccountStore::account(const UUID& id) const {
    auto content = load();
    for (auto& account : content.accounts)
        if (account.id == id) return std::move(account);
    return std::nullopt;
}

// Nothing is returned both when no account is selected and when the selected id matches none in
// the list.
std::optional<SFTPAccount> AccountStore::selectedAccount() const {
    auto content = load();
    if (!content.selectedAccountID) return std::nullopt;
    for (auto& account : content.accounts)
        if (account.id == *content.selectedAccountID) return std::move(account);
    return std::nullopt;
}

// Replaces the account with the same id in place, keeping its position, or appends a new one. A
// host key given by the caller wins over the stored one. Moving an account from port 22 to 2222
// without giving a key drops the pin, as it belonged to the other server.
void AccountStore::upsert(const SFTPAccount& account, bool select) const {
    change([&](AccountsFile& content) {
        auto stored = std::find_if(content.accounts.begin(), content.accounts.end(),
                                   [&](const SFTPAccount& a) { return a.id == account.id; });
        if (stored != content.accounts.end()) {
            SFTPAccount replacement = account;
            // Editing an account must not drop the pin of the server it still points at.
            if (!replacement.hostKey && stored->hostKey && stored->host == account.host &&
                stored->port == account.port)
                replacement.hostKey = stored->hostKey;
            *stored = std::move(replacement);
        } else {
            content.accounts.push_back(account);
        }
        // The first account becomes the selected one even when the caller didn't ask for it.
        if (select || !content.selectedAccountID) content.selectedAccountID = account.id;
    });
}

// The file is changed first. If that fails, the exception leaves the secrets and local data in
// place for an account that still exists. An unknown id is no error, and its leftover secrets and
// entries are removed all the same.
void AccountStore::remove(const UUID& id) const {
    change([&](AccountsFile& content) {
        std::erase_if(content.accounts, [&](const SFTPAccount& a) { return a.id == id; });
        // If the selected account goes, the first remaining one takes its place, or none when the
        // list is empty.
        if (content.selectedAccountID == id)
            content.selectedAccountID =
                content.accounts.empty() ? std::nullopt : std::optional<UUID>(content.accounts.front().id);
    });
    deleteCredentials(id);
    removeLocalData(id);
}

// An empty id clears the selection. An unknown one is refused, so the file doesn't end up pointing
// at an account that isn't there.
void AccountStore::select(const std::optional<UUID>& id) const {
    change([&](AccountsFile& content) {
        if (id && std::none_of(content.accounts.begin(), content.accounts.end(), [&](const SFTPAccount& a) { return a.id == *id; }))
            throw SFTPProviderError::invalidConfiguration("Unknown account selection");
        content.selectedAccountID = id;
    });
}

// Overwrites whatever pin is stored, and an empty key removes it; pinHostKeyIfAbsent below is the
// variant that respects an existing pin.
void AccountStore::setHostKey(const std::optional<std::string>& key, const UUID& id) const {
    change([&](AccountsFile& content) {
        auto stored = std::find_if(content.accounts.begin(), content.accounts.end(),
                                   [&](const SFTPAccount& a) { return a.id == id; });
        if (stored == content.accounts.end()) throw SFTPProviderError::invalidConfiguration("Unknown account");
        stored->hostKey = key;
    });
}

bool AccountStore::pinHostKeyIfAbsent(const std::string& key, const UUID& id) const {
    if (key.empty()) return false;
    // The test for a pin and the write share one lock, so when two processes meet the server for
    // the first time, one pins its key and the other gets false. This doesn't go through change
    // because that would rewrite the file even when a pin exists.
    auto held = lock();
    AccountsFile content = load();
    auto stored = std::find_if(content.accounts.begin(), content.accounts.end(), [&](const SFTPAccount& a) { return a.id == id; });
    if (stored == content.accounts.end()) throw SFTPProviderError::invalidConfiguration("Unknown account");
    if (stored->pinnedHostKey()) return false;
    stored->hostKey = key;
    write(content);
    return true;
}

// Works in two passes: present secrets are stored first, and items of absent ones are removed
// afterwards. A failure in the first pass puts the earlier values back and throws; one in the
// second is just logged, as the new secrets are already in place.
void AccountStore::saveCredentials(const SFTPCredentials& credentials, const SFTPAccount& account) const {
    const std::string group = accessGroup();
    // What each replaced item held before, to put back if a later store is refused.
    struct Replaced {
        std::string service;
        // Empty when the item did not exist before, in which case restoring means removing it.
        std::optional<CloudCore::Bytes> previous;
    };
    std::vector<Replaced> replaced;
    auto restore = [&] {
        // Undone in reverse order. If the password was stored and the private key refused, the
        // private key's old item is put back first, then the password's.
        for (auto it = replaced.rbegin(); it != replaced.rend(); ++it) {
            Keychain::Status status = it->previous ? Keychain::set(*it->previous, it->service, keychainAccount, group)
                                                   : Keychain::remove(it->service, keychainAccount, group);
            // A failed restore is logged and the loop goes on, so the other items still get their
            // turn and the caller sees the error that started it.
            if (status != Keychain::errSecSuccess)
                log().error("Unable to restore a keychain item of account " + account.id.uuidString() + ": " +
                            Keychain::statusMessage(status));
            if (it->previous) wipe(*it->previous);
        }
    };

    for (const auto& field : kSecretFields) {
        const auto& value = credentials.*(field.field);
        if (!value) continue;
        const std::string service = serviceFor(field, account.id);
        // The old value is read before it is overwritten, as there is no other copy to restore
        // from. A missing item is a normal result here.
        auto [readStatus, previous] = Keychain::lookup(service, keychainAccount, group);
        if (readStatus != Keychain::errSecSuccess && readStatus != Keychain::errSecItemNotFound) {
            // A keychain that can't even be read (locked, unavailable) would refuse the store too;
            // stop before touching anything.
            restore();
            throw CredentialStoreError(CredentialStoreError::Operation::store, field.name, readStatus);
        }
        CloudCore::Bytes bytes = bytesOf(*value);
        Keychain::Status status = Keychain::set(bytes, service, keychainAccount, group);
        // Wiped before the status is looked at, so the copy is cleared on success and failure
        // alike.
        wipe(bytes);
        if (status != Keychain::errSecSuccess) {
            // The refused item is recorded as well, so it is also put back in case the failed
            // store had already disturbed it.
            replaced.push_back({service, std::move(previous)});
            restore();
            throw CredentialStoreError(CredentialStoreError::Operation::store, field.name, status);
        }
        replaced.push_back({service, std::move(previous)});
    }
    // Once everything is stored, the old values are no longer needed for a restore and are cleared
    // from memory.
    for (auto& item : replaced)
        if (item.previous) wipe(*item.previous);

    // Every present secret is stored: only now remove the items of the absent ones.
    for (const auto& field : kSecretFields) {
        if (credentials.*(field.field)) continue;
        Keychain::Status status = Keychain::remove(serviceFor(field, account.id), keychainAccount, group);
        if (status != Keychain::errSecSuccess)
            log().error("Unable to delete the old " + std::string(field.name) + " of account " + account.id.uuidString() +
                        " from the keychain: " + Keychain::statusMessage(status));
    }
}

SFTPCredentials AccountStore::credentials(const SFTPAccount& account) const {
    const std::string group = accessGroup();
    SFTPCredentials out;
    for (const auto& field : kSecretFields) {
        auto [status, bytes] = Keychain::lookup(serviceFor(field, account.id), keychainAccount, group);
        // A missing item just leaves its field empty. Other failures throw, so a locked keychain
        // isn't mistaken for an account without a password.
        if (status != Keychain::errSecSuccess && status != Keychain::errSecItemNotFound)
            throw CredentialStoreError(CredentialStoreError::Operation::read, field.name, status);
        out.*(field.field) = textOf(bytes);
        if (bytes) wipe(*bytes);
    }
    return out;
}

void AccountStore::deleteCredentials(const UUID& id) const {
    const std::string group = accessGroup();
    for (const auto& field : kSecretFields) Keychain::remove(serviceFor(field, id), keychainAccount, group);
}

// Tries a synchronizable item first and falls back to an ordinary one. The result tells which was
// used: true for synchronizable, false for ordinary. It throws if both are refused.
bool AccountStore::saveVaultPassword(std::string_view password, std::string_view vaultFolderID) const {
    const std::string service = vaultPasswordService + std::string(vaultFolderID);
    const std::string group = accessGroup();
    CloudCore::Bytes bytes = bytesOf(password);
    if (Keychain::setSynchronizable(bytes, service, keychainAccount, group) == Keychain::errSecSuccess) {
        wipe(bytes);
        return true;
    }
    // The bytes are still needed for this second attempt, which is why they are wiped in two
    // places.
    Keychain::Status status = Keychain::set(bytes, service, keychainAccount, group);
    wipe(bytes);
    if (status != Keychain::errSecSuccess)
        throw CredentialStoreError(CredentialStoreError::Operation::store, "vault password", status);
    return false;
}

std::optional<std::string> AccountStore::vaultPassword(std::string_view vaultFolderID) const {
    auto bytes = Keychain::anyData(vaultPasswordService + std::string(vaultFolderID), keychainAccount, accessGroup());
    auto text = textOf(bytes);
    if (bytes) wipe(*bytes);
    return text;
}

// Reads the owner from an entry's name: a known prefix, then the 36 characters of a UUID. What
// follows is ignored, so "status-", a UUID and ".json" belongs to that account. Names that don't
// fit give nothing, which is what keeps the two cleaning methods below away from them.
std::optional<UUID> AccountStore::accountOfEntry(std::string_view name) {
    static constexpr std::string_view kPrefixes[] = {"metadata-", "status-", "staging-", "uploads-", "retry-"};
    for (auto prefix : kPrefixes) {
        if (!name.starts_with(prefix)) continue;
        std::string_view rest = name.substr(prefix.size());
        // A shorter rest can't hold a UUID. The prefixes don't overlap, so there is no point in
        // trying the others.
        if (rest.size() < 36) return std::nullopt;
        return UUID::parse(rest.substr(0, 36));
    }
    return std::nullopt;
}

namespace {

// The names of the directory's entries; empty when it can't be listed.
std::vector<std::string> entryNames(const fs::path& directory) {
    // The names are gathered before the caller deletes anything, because removing entries during a
    // directory iteration may or may not show in it. If listing fails midway, the names found so
    // far are returned.
    std::vector<std::string> names;
    std::error_code error;
    fs::directory_iterator it(directory, error);
    if (error) return names;
    for (fs::directory_iterator end; it != end; it.increment(error)) {
        if (error) break;
        names.push_back(it->path().filename().string());
    }
    return names;
}

bool removeEntry(const fs::path& path) {
    std::error_code error;
    fs::remove_all(path, error);  // a symbolic link is removed itself, never followed
    // An entry that is already gone counts as removed, since remove_all reports no error for it.
    return !error;
}

}  // namespace

// An entry without an owner compares unequal to the id, so files that belong to no account stay.
void AccountStore::removeLocalData(const UUID& id) const {
    for (const auto& name : entryNames(directory_))
        if (accountOfEntry(name) == id) removeEntry(directory_ / name);
}

int AccountStore::pruneOrphanedLocalData() const {
    // Without a readable accounts file nothing can be known to be orphaned: a missing file may be a
    // damaged container or a restore in progress, and staging folders hold writes not yet uploaded.
    std::error_code error;
    // Asked before locking, because lock() would create the directory and the lock file even where
    // there is nothing to prune.
    if (!fs::exists(fileURL(), error)) return 0;
    try {
        auto held = lock();  // no account can be added while its entries are judged
        AccountsFile content = load();
        // load returns an empty list for a missing file. Without this second check, a file deleted
        // since the first one would make every account's entries look orphaned.
        if (!fs::exists(fileURL(), error)) return 0;
        std::unordered_set<UUID> known;
        for (const auto& account : content.accounts) known.insert(account.id);
        int removed = 0;
        for (const auto& name : entryNames(directory_)) {
            auto owner = accountOfEntry(name);
            // An entry goes only if its name holds a UUID that no account has; removals that fail
            // are not counted.
            if (owner && !known.count(*owner) && removeEntry(directory_ / name)) ++removed;
        }
        return removed;
    } catch (const CloudCore::Error& e) {
        // Pruning is optional housekeeping, so a busy lock or damaged file is logged and the
        // entries are left for a later run.
        log().error("Not pruning local files: " + e.description());
        return 0;
    }
}

}  // namespace TolvenmarkSFTP

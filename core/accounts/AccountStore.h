#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/UUID.h"
#include "core/accounts/AccountsFile.h"
#include "core/accounts/SFTPAccount.h"
#include "core/accounts/SFTPCredentials.h"

namespace TolvenmarkSFTP {

// The accounts file "accounts.json" of the shared directory, the selection, each account's secrets
// in the keychain, vault passwords, and the clean-up of an account's local files.
//
// A plain value holding only the directory: every operation reads the file afresh. The file is
// shared by two processes (the mount, which pins host keys, and the tools that edit accounts), so
// every read-modify-write holds an advisory lock (flock) on "accounts.json.lock" beside it; a change
// is never lost to a concurrent one. Readers need no lock: the file is replaced atomically.
//
// Errors: reading throws AccountsFileError (naming the file) for a file that can't be read or
// decoded, and nothing is changed then; a missing file is the empty content. Writing throws the
// file system's error (CloudCore::POSIXError). "Unknown account selection" and "Unknown account"
// are SFTPProviderError::invalidConfiguration. Keychain failures that would lose or hide a secret
// throw CredentialStoreError; secrets never appear in an error, a log line or the accounts file.
class AccountStore {
public:
    static constexpr const char* fileName = "accounts.json";
    static constexpr const char* lockFileName = "accounts.json.lock";
    // Account attribute of every keychain item.
    static constexpr const char* keychainAccount = "sftp";
    // Service prefixes of the five secrets (followed by the account's upper-case UUID text).
    static constexpr const char* passwordService = "tech.vellacorde.tolvenmark.sftp.password.";
    static constexpr const char* privateKeyService = "tech.vellacorde.tolvenmark.sftp.privatekey.";
    static constexpr const char* passphraseService = "tech.vellacorde.tolvenmark.sftp.passphrase.";
    static constexpr const char* refreshTokenService = "tech.vellacorde.tolvenmark.google.refreshtoken.";
    static constexpr const char* vaultKeyService = "tech.vellacorde.tolvenmark.vault.key.";
    // Service prefix of a vault password (followed by the vault's keychain identifier).
    static constexpr const char* vaultPasswordService = "tech.vellacorde.tolvenmark.vault.password.";

    explicit AccountStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

    // The shared directory as every caller finds it: the container (created if needed), else the fallback.
    static std::filesystem::path defaultDirectory();

    const std::filesystem::path& directory() const { return directory_; }
    std::filesystem::path fileURL() const { return directory_ / fileName; }

    // The file's content; the empty content when there is no file (none is created).
    AccountsFile load() const;
    // Writes the whole file (pretty-printed, sorted keys), atomically, mode 0600, under the lock.
    void save(const AccountsFile& content) const;

    std::vector<SFTPAccount> accounts() const;
    std::optional<SFTPAccount> account(const CloudCore::UUID& id) const;
    // The first account whose id is the selection; nothing without a selection or such an account.
    std::optional<SFTPAccount> selectedAccount() const;

    // Replaces the account with the same id in place (keeping its pinned host key when the given
    // record has none and host and port are unchanged) or appends it; selects it when `select` is
    // true or nothing is selected.
    void upsert(const SFTPAccount& account, bool select) const;
    // Removes every account with that id and moves the selection to the first remaining account;
    // after the file is written, deletes the account's secrets and local files (also for an id in no record).
    void remove(const CloudCore::UUID& id) const;
    // Sets or clears the selection; an id that no account has throws "Unknown account selection".
    void select(const std::optional<CloudCore::UUID>& id) const;
    // Sets (or, with nothing, clears) only that account's pinned host key, re-reading the file under
    // the lock; an id that no account has throws "Unknown account". The host-key pinner uses this.
    void setHostKey(const std::optional<std::string>& key, const CloudCore::UUID& id) const;
    // Trust on first use from the mount: under the lock, re-reads the file and pins `key` for that
    // account only when it has no pinned key yet (an empty one counts as none; never replacing one
    // the host application set in the meantime); true when it wrote the key. An empty key writes nothing (false); an id that no
    // account has throws "Unknown account".
    bool pinHostKeyIfAbsent(const std::string& key, const CloudCore::UUID& id) const;

    // Stores the present secrets of the account, then deletes the items of the absent ones. A store
    // that fails throws CredentialStoreError; the secrets replaced before it are put back and nothing
    // is deleted, so a refused store never loses the previous sign-in.
    void saveCredentials(const SFTPCredentials& credentials, const SFTPAccount& account) const;
    // The account's secrets; a missing item or one that is not UTF-8 text is absent. A keychain that
    // can't be read (locked, unavailable) throws CredentialStoreError rather than report no secret.
    SFTPCredentials credentials(const SFTPAccount& account) const;
    // Deletes the five items of that account; statuses are ignored.
    void deleteCredentials(const CloudCore::UUID& id) const;

    // Stores the vault password as a synchronizable item: true. If the keychain refuses that, as a
    // plain (this-device) item: false. If that fails too, throws CredentialStoreError.
    bool saveVaultPassword(std::string_view password, std::string_view vaultFolderID) const;
    // The vault password (synchronizable or plain item), or nothing.
    std::optional<std::string> vaultPassword(std::string_view vaultFolderID) const;

    // Removes the entries of the shared directory that belong to the account; failures are ignored.
    void removeLocalData(const CloudCore::UUID& id) const;
    // Removes every entry that belongs to an account not in the file; the number removed. With the
    // accounts file missing or unreadable nothing is removed (0): staged writes may still wait there.
    int pruneOrphanedLocalData() const;

    // The account a directory entry belongs to: a per-drive prefix ("metadata-", "status-",
    // "staging-", "uploads-", "retry-") followed by UUID text (either case); nothing otherwise.
    static std::optional<CloudCore::UUID> accountOfEntry(std::string_view name);

private:
    class Lock;
    Lock lock() const;
    void createDirectory() const;
    void write(const AccountsFile& content) const;
    template <typename Change>
    void change(Change&& change) const;

    std::filesystem::path directory_;
};

}  // namespace TolvenmarkSFTP

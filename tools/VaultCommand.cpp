/*
 * Parses a vault subcommand and carries it out on an account from the local accounts store. The
 * functions create, unlock and passwd share one course: resolve the account, load its credentials,
 * open a DriveSession, do the vault work through the session's provider, then save what changed.
 * DriveSession hides which kind of drive lies beneath and owns the provider, so it has to outlive
 * every use of the reference it hands out. Failures travel as exceptions up to run, which turns
 * them into one line of text and the exit status.
 */
#include "tools/VaultCommand.h"

#include <stdlib.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>

#include "TolvenmarkVault/VaultConfig.h"
#include "TolvenmarkVault/VaultFolder.h"
#include "core/Base64.h"
#include "core/Bytes.h"
#include "core/Errors.h"
#include "core/ItemPaths.h"
#include "core/accounts/AccountStore.h"
#include "core/accounts/DriveName.h"
#include "sftp/HostKeyPinner.h"
#include "sftp/SFTPProvider.h"
#include "tools/AccountResolver.h"
#include "tools/SecretPrompt.h"

#if defined(HAVE_TOLVENMARKEXTENSION) && defined(HAVE_TOLVENMARKGOOGLE)
// The Google library alone is not enough: the provider is built by a function of
// TolvenmarkFileSystem, which belongs to the extension, so both must be present.
#define TOLVENMARK_VAULTS_ON_GOOGLE 1
#include "extension/TolvenmarkFileSystem.h"
#include "google/GoogleDriveProvider.h"
#include "google/GoogleEndpoints.h"
#endif

#if defined(HAVE_TOLVENMARKEXTENSION) && defined(HAVE_TOLVENMARKDROPBOX)
#define TOLVENMARK_VAULTS_ON_DROPBOX 1
#include "dropbox/DropboxEndpoints.h"
#include "dropbox/DropboxProvider.h"
#include "extension/TolvenmarkFileSystem.h"
#endif

namespace TolvenmarkTools {

using TolvenmarkSFTP::AccountStore;
using TolvenmarkSFTP::SFTPAccount;
using TolvenmarkSFTP::SFTPCredentials;

namespace {

// A failure with the text to show.
struct Refusal {
    // Printed by run after the subcommand's name and a colon, so it is worded to follow them,
    // without a capital or a full stop.
    std::string message;
};

// A secret that is wiped when it goes.
class Secret {
public:
    explicit Secret(std::string text) : text_(std::move(text)) {}
    ~Secret() { CloudCore::wipe(text_); }
    // A moved-from std::string has an unspecified value and may still hold characters, so the
    // source is wiped at once instead of being left to its own destructor.
    Secret(Secret&& other) noexcept : text_(std::move(other.text_)) { CloudCore::wipe(other.text_); }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// Turns a missing line (end of input or a line over the limit) into a Refusal. An empty line is
// not missing and comes back as an empty Secret, so callers that can't use one must test for it.
// The word in `what` only fills the error text.
Secret askFor(const std::string& prompt, const std::string& what = "password") {
    auto line = SecretPrompt::read(prompt);
    if (!line) throw Refusal{"no " + what + " was given"};
    return Secret(std::move(*line));
}

// A new password, asked for twice.
std::unique_ptr<Secret> askForNewPassword() {
    // Held by pointer so that callers can wipe the password early with reset(), before the rest of
    // their work, rather than at the end of their scope.
    auto first = std::make_unique<Secret>(askFor("New vault password: "));
    Secret again = askFor("Repeat the new password: ");
    // Compared before the test for empty: two blank lines give "the password is empty", while one
    // blank and one filled line give "the two passwords differ".
    if (first->text() != again.text()) throw Refusal{"the two passwords differ"};
    if (first->text().empty()) throw Refusal{"the password is empty"};
    return first;
}

SFTPAccount findAccount(const AccountStore& store, const std::string& given) {
    return AccountResolver::resolve(store, given);
}

// The drive a vault subcommand works on: an SFTP drive whole (the vault folder is a path on it), a
// Google Drive rooted at "root" for a new vault or at the vault folder's Drive id for an existing
// one, a Dropbox account whole for a new vault or rooted at the vault folder's Dropbox path for an
// existing one. A cloud provider stages in a private temporary folder that goes with the session.
class DriveSession {
public:
    // Providers get a copy of the account with its vault folder removed. The folder instead
    // reaches a cloud provider as its root, and for SFTP it stays a path in vaultFolder_. Each
    // supported kind returns from its own case; a kind that isn't built in breaks out of the
    // switch and meets the throw at the end.
    DriveSession(const SFTPAccount& account, const SFTPCredentials& credentials, bool atVault, std::FILE* err) {
        SFTPAccount plain = account;
        plain.vaultFolderID.reset();
        switch (account.provider()) {
        case SFTPAccount::Kind::sftp:
            sftp_ = std::make_shared<TolvenmarkSFTP::SFTPProvider>(plain, credentials);
            provider_ = sftp_;
            vaultFolder_ = folderOf(account);
            return;
        case SFTPAccount::Kind::googleDrive: {
#ifdef TOLVENMARK_VAULTS_ON_GOOGLE
            if (auto base = TolvenmarkGoogle::GoogleEndpoints::overrideFromEnvironment())
                std::fprintf(err, "warning: %s sends every Google request to %s\n",
                             TolvenmarkGoogle::GoogleEndpoints::environmentVariable, base->c_str());
            withStaging([&] {
                google_ = TolvenmarkExtension::TolvenmarkFileSystem::googleDriveProvider(
                    plain, credentials, staging_, atVault ? account.vaultFolderID.value_or("root") : "root");
            });
            provider_ = google_;
            // With atVault the provider is already rooted at the vault folder, so the folder's
            // path on it is "/". Using the Drive id here as well would apply it twice.
            vaultFolder_ = "/";
            return;
#else
            (void)atVault;
            (void)err;
            break;
#endif
        }
        case SFTPAccount::Kind::dropbox: {
#ifdef TOLVENMARK_VAULTS_ON_DROPBOX
            if (auto base = TolvenmarkDropbox::DropboxEndpoints::environmentOverride())
                std::fprintf(err, "warning: %s sends every Dropbox request to %s\n",
                             TolvenmarkDropbox::DropboxEndpoints::overrideVariable, base->c_str());
            withStaging([&] {
                dropbox_ = TolvenmarkExtension::TolvenmarkFileSystem::dropboxProvider(
                    plain, credentials, staging_, atVault ? account.vaultFolderID.value_or("") : "");
            });
            provider_ = dropbox_;
            vaultFolder_ = "/";
            return;
#else
            (void)atVault;
            (void)err;
            break;
#endif
        }
        default: break;
        }
        throw Refusal{"vaults on this kind of drive can't be handled from the command line yet"};
    }
    // Drops every reference to the provider before the staging folder is deleted, as the provider
    // works in that folder. The typed pointer and provider_ share one object, so resetting just
    // one of them would keep it alive. The error_code overload keeps a failed removal from
    // throwing out of the destructor. For SFTP staging_ is empty and nothing is removed.
    ~DriveSession() {
        if (sftp_) sftp_->disconnect();
        sftp_.reset();
#ifdef TOLVENMARK_VAULTS_ON_GOOGLE
        google_.reset();
#endif
#ifdef TOLVENMARK_VAULTS_ON_DROPBOX
        dropbox_.reset();
#endif
        provider_.reset();
        std::error_code ignored;
        if (!staging_.empty()) std::filesystem::remove_all(staging_, ignored);
    }
    DriveSession(const DriveSession&) = delete;
    DriveSession& operator=(const DriveSession&) = delete;

    CloudCore::CloudProvider& provider() { return *provider_; }
    // The vault folder's path on provider() (for an account that names one).
    const std::string& vaultFolder() const { return vaultFolder_; }

    // What the account records as the vault folder made at `path`: the path on SFTP, the Drive id
    // on Google Drive, the Dropbox path (as Dropbox spells it) on Dropbox, which is the item's id
    // on a provider of the whole account.
    std::string folderID(const std::string& path) {
#ifdef TOLVENMARK_VAULTS_ON_GOOGLE
        // Accounts on Google Drive record an id instead of a path, so the provider that made the
        // folder is asked for it. This needs the session to be rooted where `path` starts.
        if (google_) return google_->fileID(path);
#endif
        return path;
    }

    // On SFTP, pins the key the connection trusted (as a mount does) and gives the account's
    // pinned key; nothing elsewhere.
    std::optional<std::string> pinHostKey(const SFTPAccount& account, const AccountStore& store) {
        // Call this after the session has done its work on the drive, because the key comes from
        // the connection. The result matters to create, whose account object was loaded before the
        // pin and doesn't show a key pinned since.
        if (!sftp_) return std::nullopt;
        TolvenmarkSFTP::HostKeyPinner pinner(account, store);
        pinner.pinIfNeeded(sftp_->capturedHostKey());
        return pinner.pinnedHostKey();
    }

private:
    // Makes the private staging folder and runs `make`; the folder goes when `make` throws.
    template <typename Make>
    void withStaging(Make make) {
        // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and it
        // creates the folder for the current user only. The pattern ends up as a path such as
        // /tmp/tolvenmark-vault-a1B2c3.
        std::string pattern = (std::filesystem::temp_directory_path() / "tolvenmark-vault-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw CloudCore::POSIXError(errno);
        // Set before make runs, because the callers' lambdas read staging_ to build their
        // provider.
        staging_ = pattern;
        try {
            make();
        } catch (...) {
            // This runs inside the constructor, and a constructor that throws gets no destructor
            // call, so the folder has to be removed here. The original exception goes on to the
            // caller.
            std::error_code ignored;
            std::filesystem::remove_all(staging_, ignored);
            throw;
        }
    }

    static std::string folderOf(const SFTPAccount& account) {
        std::string folder = account.vaultFolderID.value_or("/");
        // Gives an absolute path in each case: "vaults/a" becomes "/vaults/a", "/vaults/a" stays
        // as it is, and a missing or empty folder becomes "/".
        return folder.empty() || folder[0] != '/' ? "/" + folder : folder;
    }

    std::shared_ptr<CloudCore::CloudProvider> provider_;
    std::shared_ptr<TolvenmarkSFTP::SFTPProvider> sftp_;
#ifdef TOLVENMARK_VAULTS_ON_GOOGLE
    std::shared_ptr<TolvenmarkGoogle::GoogleDriveProvider> google_;
#endif
#ifdef TOLVENMARK_VAULTS_ON_DROPBOX
    std::shared_ptr<TolvenmarkDropbox::DropboxProvider> dropbox_;
#endif
    std::string vaultFolder_;
    std::filesystem::path staging_;
};

// Makes the vault folder on the drive first, then records it as a second account beside the
// drive's own. Account and folder are checked before the password prompts, so a wrong argument
// doesn't cost the user any typing. The session is opened with atVault false, since the vault
// folder doesn't exist yet and its path is counted from the top of the drive.
void create(const VaultArguments& arguments, std::FILE* out, std::FILE* err) {
    AccountStore store(AccountStore::defaultDirectory());
    const SFTPAccount account = findAccount(store, arguments.account);
    if (account.isVault()) throw Refusal{"account " + account.id.uuidString() + " is a vault; give the drive's own account"};
    // A relative folder is taken from the top of the drive: "Docs/Vault" is normalised as
    // "/Docs/Vault".
    const std::string path = CloudCore::ItemPaths::normalized(
        arguments.folder.empty() || arguments.folder[0] == '/' ? arguments.folder : "/" + arguments.folder);
    const std::string name = CloudCore::ItemPaths::name(path);
    if (name == "/" || name == "." || name == "..") throw Refusal{"give the path of the folder to make the vault in"};
    SFTPCredentials credentials = store.credentials(account);
    auto password = askForNewPassword();

    DriveSession drive(account, credentials, false, err);
    auto created = TolvenmarkVault::VaultFolder::create(name, CloudCore::ItemPaths::parent(path), name, password->text(),
                                                        drive.provider());
    password.reset();
    const std::string folderID = drive.folderID(created.folder);
    auto hostKey = drive.pinHostKey(account, store);

    // The new account starts as a copy, so it reaches the drive with the same settings. The fields
    // set below are the ones that must differ or be current; without a new id the upsert would aim
    // at the drive's own account.
    SFTPAccount vault = account;
    vault.id = CloudCore::UUID::random();
    vault.displayName = TolvenmarkSFTP::DriveName::suggestion(name, store.accounts());
    vault.vaultFolderID = folderID;
    vault.hostKey = hostKey;
    vault.createdAt = CloudCore::now();
    store.upsert(vault, false);
    // The key exists here twice, as raw bytes and as Base64 text. The bytes are wiped once
    // encoded, the text only after saveCredentials has read it.
    CloudCore::Bytes raw = created.key.rawBytes();
    credentials.vaultKey = CloudCore::base64Encode(raw);
    CloudCore::wipe(raw);
    store.saveCredentials(credentials, vault);
    CloudCore::wipe(*credentials.vaultKey);

    std::fprintf(out,
                 "Recovery key of the vault (shown only now; keep it safe, it opens the vault without the password):\n"
                 "    %s\n"
                 "Vault account: %s\n",
                 created.recoveryKey.c_str(), vault.id.uuidString().c_str());
    CloudCore::wipe(created.recoveryKey);
}

// Stores the key under the account's existing credentials: they are loaded, given a vaultKey and
// saved whole, so the drive's sign-in stays with them. The config is fetched before the prompt,
// which means an unreachable drive fails before the user types a secret.
void unlock(const VaultArguments& arguments, std::FILE* out, std::FILE* err) {
    AccountStore store(AccountStore::defaultDirectory());
    const SFTPAccount account = findAccount(store, arguments.account);
    if (!account.isVault()) throw Refusal{"account " + account.id.uuidString() + " is not a vault"};
    SFTPCredentials credentials = store.credentials(account);
    DriveSession drive(account, credentials, true, err);
    const auto config = TolvenmarkVault::VaultFolder::requireConfig(drive.vaultFolder(), drive.provider());
    std::optional<TolvenmarkVault::VaultKey> key;
    if (arguments.recoveryKey) {
        // The Secret is a temporary that lives to the end of this statement: the unlock call can
        // read it, and it is wiped right after.
        key = config.unlockWithRecoveryKey(askFor("Recovery key: ", "recovery key").text());
    } else {
        key = config.unlockWithPassword(askFor("Vault password: ").text());
    }
    drive.pinHostKey(account, store);
    CloudCore::Bytes raw = key->rawBytes();
    credentials.vaultKey = CloudCore::base64Encode(raw);
    CloudCore::wipe(raw);
    store.saveCredentials(credentials, account);
    CloudCore::wipe(*credentials.vaultKey);
    std::fprintf(out, "The vault of account %s is unlocked on this computer.\n", account.id.uuidString().c_str());
}

// Rewrites only the vault's config on the drive. The current password must open the vault before
// the new one is asked for, and the config is replaced last, so a wrong password or a mismatch
// leaves the drive as it was. The credentials are const and not saved again, because the same key
// is carried over into the new config.
void passwd(const VaultArguments& arguments, std::FILE* out, std::FILE* err) {
    AccountStore store(AccountStore::defaultDirectory());
    const SFTPAccount account = findAccount(store, arguments.account);
    if (!account.isVault()) throw Refusal{"account " + account.id.uuidString() + " is not a vault"};
    const SFTPCredentials credentials = store.credentials(account);
    DriveSession drive(account, credentials, true, err);
    const auto config = TolvenmarkVault::VaultFolder::requireConfig(drive.vaultFolder(), drive.provider());
    const auto key = config.unlockWithPassword(askFor("Current vault password: ").text());
    auto password = askForNewPassword();
    const auto changed = config.changingPassword(password->text(), key);
    password.reset();
    TolvenmarkVault::VaultFolder::replaceConfig(changed, drive.vaultFolder(), drive.provider());
    drive.pinHostKey(account, store);
    std::fprintf(out, "The vault's password is changed; its recovery key still opens it.\n");
}

}  // namespace

std::variant<VaultArguments, UsageError> VaultCommand::parse(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return UsageError{"missing vault subcommand"};
    if (arguments[0] == "-h" || arguments[0] == "--help" || arguments[0] == "help") return UsageError{};
    VaultArguments parsed;
    // The exact number of words the subcommand takes, while `positional` below collects those
    // given. A new subcommand has to set it, or each word is one too many.
    std::size_t positionals = 0;
    if (arguments[0] == "create") {
        parsed.action = VaultArguments::Action::create;
        positionals = 2;
    } else if (arguments[0] == "unlock") {
        parsed.action = VaultArguments::Action::unlock;
        positionals = 1;
    } else if (arguments[0] == "passwd") {
        parsed.action = VaultArguments::Action::passwd;
        positionals = 1;
    } else {
        return UsageError{"unknown vault subcommand \"" + arguments[0] + "\""};
    }
    std::vector<std::string> positional;
    bool optionsEnded = false;
    for (std::size_t i = 1; i < arguments.size(); i++) {
        const std::string& a = arguments[i];
        if (!optionsEnded && a == "--") {
            // Words after this are taken as they stand, so "create work -- -x" names a folder
            // called "-x".
            optionsEnded = true;
        } else if (!optionsEnded && a == "--recovery-key" && parsed.action == VaultArguments::Action::unlock) {
            // Accepted for unlock alone; with create or passwd the word falls through to the
            // unknown option error.
            parsed.recoveryKey = true;
        } else if (!optionsEnded && (a == "-h" || a == "--help")) {
            return UsageError{};
        } else if (!optionsEnded && a.size() > 1 && a[0] == '-') {
            return UsageError{"unknown option \"" + a + "\""};
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() < positionals) return UsageError{"missing arguments"};
    if (positional.size() > positionals) return UsageError{"too many arguments"};
    // The two count checks make these indexes valid: there is one word at least, and a second
    // exactly when the action is create.
    parsed.account = positional[0];
    if (parsed.action == VaultArguments::Action::create) parsed.folder = positional[1];
    return parsed;
}

int VaultCommand::run(const VaultArguments& arguments, std::FILE* out, std::FILE* err) {
    // Indexed by the enum's value, so the order must match VaultArguments::Action; an action added
    // there needs its name at the same place here.
    static const char* names[] = {"create", "unlock", "passwd"};
    const char* name = names[static_cast<int>(arguments.action)];
    std::string problem;
    try {
        switch (arguments.action) {
        case VaultArguments::Action::create: create(arguments, out, err); break;
        case VaultArguments::Action::unlock: unlock(arguments, out, err); break;
        case VaultArguments::Action::passwd: passwd(arguments, out, err); break;
        }
        return 0;
    } catch (const Refusal& refusal) {
        // Refusal doesn't derive from std::exception, so without its own handler it would pass the
        // others and leave run.
        problem = refusal.message;
    } catch (const CloudCore::Error& error) {
        problem = error.description();
    } catch (const std::exception& error) {
        problem = error.what();
    }
    // A blank new password, for example, reads "tolvenmarkfs: vault create: the password is
    // empty".
    std::fprintf(err, "tolvenmarkfs: vault %s: %s\n", name, problem.c_str());
    return 1;
}

}  // namespace TolvenmarkTools

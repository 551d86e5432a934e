/*
 * Turns a mount request into a volume. The resource's host is read as an account id; load finds
 * that account and its credentials, builds the provider for its kind, puts a vault layer around it
 * when the account names a vault folder, and ends in createVolume with a metadata store and a
 * block cache. Problems travel as exceptions until loadResource turns them into an error reply.
 * Which kinds of account can be mounted depends on the libraries present at build time; the others
 * end in a failure message. The metadata and staging paths carry the account's id and lie in one
 * container directory.
 */
#include "extension/TolvenmarkFileSystem.h"

#include "core/Base64.h"
#include "core/BlockCache.h"
#include "core/Log.h"
#include "core/MetadataStore.h"
#include "core/MountStatusStore.h"
#include "core/SharedContainer.h"
#include "core/accounts/AccountStore.h"

#if defined(HAVE_TOLVENMARKGOOGLE) && defined(HAVE_TOLVENMARKHTTP)
// Defined only when both the Google and the HTTP library are there, because googleDriveProvider
// needs the two together. Without it that function still compiles, but ends in a failure message.
#define TOLVENMARK_HAS_GOOGLE_PROVIDER 1
#include <cmath>
#include <thread>

#include "google/DriveAPI.h"
#include "google/GoogleDriveProvider.h"
#include "google/GoogleEndpoints.h"
#include "google/GoogleOAuth.h"
#include "google/GoogleTokenSource.h"
#include "platform/http/CurlHTTPTransport.h"
#endif

#if defined(HAVE_TOLVENMARKSFTP) && __has_include("sftp/SFTPProvider.h") && __has_include("sftp/HostKeyPinner.h")
#define TOLVENMARK_HAS_SFTP_PROVIDER 1
#include "sftp/HostKeyPinner.h"
#include "sftp/SFTPProvider.h"
#endif

#if defined(HAVE_TOLVENMARKVAULT) && __has_include("TolvenmarkVault/VaultProvider.h")
#define TOLVENMARK_HAS_VAULT_PROVIDER 1
#include "TolvenmarkVault/VaultKeyError.h"
#include "TolvenmarkVault/VaultProvider.h"
#endif

#if defined(HAVE_TOLVENMARKDROPBOX) && defined(HAVE_TOLVENMARKHTTP)
#define TOLVENMARK_HAS_DROPBOX_PROVIDER 1
#include "dropbox/DropboxProvider.h"
#include "platform/http/CurlHTTPTransport.h"
#endif

namespace TolvenmarkExtension {

using TolvenmarkFS::FSError;
using TolvenmarkSFTP::SFTPAccount;
using TolvenmarkSFTP::SFTPCredentials;

namespace {

// Used for every kind of account, not only SFTP: load and loadResource put it before errors that
// don't already carry a finished message.
constexpr const char* wrapPrefix = "Unable to prepare the SFTP volume: ";
constexpr const char* lockedVaultMessage = "This vault is locked on this Mac. Open it in Tolvenmark to unlock it.";

// Rethrows the error to find its type. CloudCore::Error comes first so that its own description is
// used even if the type also derives from std::exception. An empty description and an unknown type
// both give the general sentence, so those cases never produce an empty message.
std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const CloudCore::Error& e) {
        auto text = e.description();
        return text.empty() ? std::string("The operation couldn't be completed.") : text;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "The operation couldn't be completed.";
    }
}

[[noreturn]] void fail(const std::string& message) { throw TolvenmarkFileSystem::LoadFailure(message); }
[[noreturn]] void failWrapped(std::exception_ptr error) { fail(wrapPrefix + describe(error)); }

// The vault key's bytes: strict Base64 (padding required, no white space) of exactly 32 bytes.
std::optional<CloudCore::Bytes> vaultKeyBytes(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto bytes = CloudCore::base64DecodeStrict(*text);
    if (!bytes || bytes->size() != 32) {
        // Bytes of the wrong length may still be part of a key, so they are wiped before they are
        // dropped. A text that decodes to 31 bytes, for instance, ends here and counts as no key
        // at all.
        if (bytes) CloudCore::wipe(*bytes);
        return std::nullopt;
    }
    return bytes;
}

// Only answers whether the key could be used. The decoded copy is wiped at once; wrapInVault
// decodes the text again when it needs the bytes.
bool isUnlockableVaultKey(const std::optional<std::string>& text) {
    auto bytes = vaultKeyBytes(text);
    if (!bytes) return false;
    CloudCore::wipe(*bytes);
    return true;
}

}  // namespace

TolvenmarkFileSystem::TolvenmarkFileSystem(std::filesystem::path containerDirectory)
    : fixedDirectory_(std::move(containerDirectory)) {}

FSError TolvenmarkFileSystem::loadError(const std::string& message) { return FSError::posix(EINVAL, message); }

// The name depends on the directory and the account id alone, so a later mount of the same account
// opens the same database, and two accounts in one directory don't share one.
std::filesystem::path TolvenmarkFileSystem::metadataPath(const std::filesystem::path& directory,
                                                         const CloudCore::UUID& id) {
    return directory / ("metadata-" + id.uuidString() + ".sqlite");
}

std::filesystem::path TolvenmarkFileSystem::stagingDirectory(const std::filesystem::path& directory,
                                                             const CloudCore::UUID& id) {
    return directory / ("staging-" + id.uuidString());
}

// A directory given at construction wins, then the shared container, and the fallback is used only
// when the shared container gives none.
std::filesystem::path TolvenmarkFileSystem::containerDirectory() const {
    if (fixedDirectory_) return *fixedDirectory_;
    if (auto directory = CloudCore::SharedContainer::directory(true)) return *directory;
    return CloudCore::SharedContainer::fallbackContainerURL();
}

// Answers without looking up the account. A resource that isn't a URL is reported as not
// recognized, which is an answer and not an error. A URL whose host is missing or is no UUID still
// counts as usable, under the fallback id; it is load that refuses such a host later.
void TolvenmarkFileSystem::probeResource(std::shared_ptr<TolvenmarkFS::FSResource> resource,
                                         TolvenmarkFS::FSProbeReply reply) {
    auto url = std::dynamic_pointer_cast<TolvenmarkFS::FSGenericURLResource>(resource);
    if (!url) return reply(TolvenmarkFS::FSProbeResult::notRecognizedProbeResult(), std::nullopt);
    std::optional<CloudCore::UUID> uuid;
    if (auto host = url->host()) uuid = CloudCore::UUID::parse(*host);
    // fallbackContainerID must itself be a valid UUID, because the result is dereferenced below
    // without another check.
    if (!uuid) uuid = CloudCore::UUID::parse(fallbackContainerID);
    reply(TolvenmarkFS::FSProbeResult::usableProbeResult("Tolvenmark", TolvenmarkFS::FSContainerIdentifier{*uuid}),
          std::nullopt);
}

void TolvenmarkFileSystem::unloadResource(std::shared_ptr<TolvenmarkFS::FSResource>, const TolvenmarkFS::FSTaskOptions&,
                                          TolvenmarkFS::FSErrorReply reply) {
    reply(std::nullopt);
}

// Replies exactly once on each path. A LoadFailure already holds the text for the user and goes
// out as it is; any other exception gets the prefix and its description. Both become an EINVAL
// error with no volume.
void TolvenmarkFileSystem::loadResource(std::shared_ptr<TolvenmarkFS::FSResource> resource,
                                        const TolvenmarkFS::FSTaskOptions&, TolvenmarkFS::FSLoadReply reply) {
    auto url = std::dynamic_pointer_cast<TolvenmarkFS::FSGenericURLResource>(resource);
    std::optional<std::string> host = url ? url->host() : std::nullopt;
    std::shared_ptr<TolvenmarkVolume> volume;
    try {
        volume = load(host.value_or(""));
    } catch (const LoadFailure& failure) {
        return reply(nullptr, loadError(failure.description()));
    } catch (...) {
        return reply(nullptr, loadError(wrapPrefix + describe(std::current_exception())));
    }
    // Reached only when load returned a volume: a failed load leaves the container status as it
    // was.
    setContainerStatus(TolvenmarkFS::FSContainerStatus::ready);
    reply(volume, std::nullopt);
}

// Runs from the cheapest check to the costliest: the id, the account, its credentials, and only
// then the provider and the volume. Each step throws on failure, so a volume is returned only when
// all of them passed.
std::shared_ptr<TolvenmarkVolume> TolvenmarkFileSystem::load(const std::string& resourceHost) {
    auto uuid = CloudCore::UUID::parse(resourceHost);
    if (!uuid) fail("No SFTP account was selected for this mount.");
    // Asked for once and handed down, so the account store, metadata, staging and status of this
    // load share one directory.
    auto directory = containerDirectory();
    TolvenmarkSFTP::AccountStore store(directory);

    std::optional<SFTPAccount> found;
    try {
        // A store that can't be read throws and is reported with its cause; a store that was read
        // but has no such account gives an empty result, which gets its own message below.
        found = store.account(*uuid);
    } catch (...) {
        failWrapped(std::current_exception());
    }
    if (!found) fail("SFTP account " + uuid->uuidString() + " was not found.");
    const SFTPAccount& account = *found;

    SFTPCredentials credentials;
    try {
        credentials = store.credentials(account);
    } catch (...) {
        failWrapped(std::current_exception());
    }

    if (account.kind == SFTPAccount::Kind::googleDrive) {
        try {
            return loadGoogleDrive(account, credentials, directory);
        } catch (...) {
            // Catches LoadFailure too, so a message from googleDriveProvider or wrapInVault is
            // described again behind the prefix.
            failWrapped(std::current_exception());
        }
    }
    if (account.kind == SFTPAccount::Kind::dropbox) {
        try {
            return loadDropbox(account, credentials, directory);
        } catch (...) {
            failWrapped(std::current_exception());
        }
    }

    // SFTP (also an account without a kind).
    if (account.authMethod == SFTPAccount::AuthMethod::privateKey) {
        // Only the secret that the chosen method uses is required: a private key account may have
        // no password, and the reverse. An empty secret counts as missing. This comes before the
        // metadata store is opened, so a mount that can't log in stops without touching it.
        if (!credentials.privateKey || credentials.privateKey->empty())
            fail("The SFTP private key is missing from the Keychain.");
    } else if (!credentials.password || credentials.password->empty()) {
        fail("The SFTP password is missing from the Keychain.");
    }

    std::shared_ptr<CloudCore::MetadataStore> metadata;
    try {
        metadata = std::make_shared<CloudCore::MetadataStore>(metadataPath(directory, account.id).string(),
                                                            CloudCore::MetadataStore::mountedDrive());
    } catch (...) {
        failWrapped(std::current_exception());
    }

#ifdef TOLVENMARK_HAS_SFTP_PROVIDER
    auto pinner = std::make_shared<TolvenmarkSFTP::HostKeyPinner>(account, store);
    // The key a first connection trusted is pinned as soon as that connection has logged in, before
    // it serves anything: a mount that ends before its first listing still leaves the key pinned,
    // and the next connection to present another key is refused before any secret is sent.
    auto sftp = std::make_shared<TolvenmarkSFTP::SFTPProvider>(
        account.vaultRootedAccount(), credentials, [pinner](const std::string& key) { pinner->pinIfNeeded(key); });
    // The concrete pointer stays in sftp because the pin step needs capturedHostKey, while
    // provider may be replaced by the vault around it.
    std::shared_ptr<CloudCore::CloudProvider> provider = sftp;
    if (account.vaultFolderID) provider = wrapInVault(account, credentials, provider, directory);
    // Created after the vault has been wrapped around the provider, so under a vault the cache is
    // given the vault and not the drive beneath it.
    auto cache = std::make_shared<CloudCore::BlockCache>(16, 2, 4194304, 0, 1, provider);
    // A weak reference, so that the pin step stored in the volume doesn't keep the SFTP provider
    // alive by itself. Once the provider is gone the step does nothing.
    std::weak_ptr<TolvenmarkSFTP::SFTPProvider> weakSFTP = sftp;
    // The pin step after each listing: the same key again (nothing to do once pinned). Under a vault
    // it is the inner provider's key: a vault drive is pinned like a plain one.
    auto pinStep = [weakSFTP, pinner] {
        auto provider = weakSFTP.lock();
        if (!provider) return;
        pinner->pinIfNeeded(provider->capturedHostKey());
    };
    // Writes are buffered for SFTP only under a vault, whereas makeStreamingVolume asks for it in
    // every case.
    return createVolume(account, provider, metadata, cache, pinStep, account.vaultFolderID.has_value(), directory);
#else
    fail(std::string(wrapPrefix) + "SFTP accounts are not supported yet.");
#endif
}

std::shared_ptr<TolvenmarkGoogle::GoogleDriveProvider> TolvenmarkFileSystem::googleDriveProvider(
    const SFTPAccount& account, const SFTPCredentials& credentials, const std::filesystem::path& staging,
    const std::string& rootFolderID) {
    // Both values are checked before any object is built, so an incomplete sign-in gives a message
    // that says what to do instead of a refused request later.
    if (!account.oauthClientID || account.oauthClientID->empty())
        fail("This Google Drive has no OAuth client ID. Remove it and sign in again.");
    if (!credentials.refreshToken || credentials.refreshToken->empty())
        fail("The Google sign-in is missing from the Keychain. Sign in again.");
#ifdef TOLVENMARK_HAS_GOOGLE_PROVIDER
    using namespace TolvenmarkGoogle;
    // Google's own hosts unless the process was started with the test override.
    GoogleEndpoints endpoints = GoogleEndpoints::fromEnvironment();
    // The same transport and endpoints go to the token refresh and to the Drive API, so an
    // override of the endpoints reaches both.
    auto http = TolvenmarkHTTP::CurlHTTPTransport::shared();
    GoogleOAuth oauth(*account.oauthClientID, GoogleOAuth::driveScopes, http, endpoints);
    auto tokens = std::make_shared<GoogleTokenSource>(std::move(oauth), *credentials.refreshToken,
                                                      [] { return CloudCore::now(); });
    DriveAPI api(tokens, http,
                 [](double seconds) {
                     // Zero, negative, NaN and infinite waits return at once; an infinite one
                     // can't be converted to a usable duration. A value of 1.5 blocks the calling
                     // thread for at least a second and a half.
                     if (std::isfinite(seconds) && seconds > 0)
                         std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
                 },
                 endpoints);
    return std::make_shared<GoogleDriveProvider>(account.id, account.displayName, std::move(api), staging,
                                                 account.isReadOnly(), rootFolderID);
#else
    (void)staging;
    (void)rootFolderID;
    fail("Google Drive accounts are not supported yet.");
#endif
}

std::shared_ptr<TolvenmarkVolume> TolvenmarkFileSystem::loadGoogleDrive(const SFTPAccount& account,
                                                                        const SFTPCredentials& credentials,
                                                                        const std::filesystem::path& directory) {
    auto staging = stagingDirectory(directory, account.id);
    // "root" is the alias the Drive API accepts for the top folder of the user's own drive.
    if (!account.vaultFolderID)
        return makeStreamingVolume(account, googleDriveProvider(account, credentials, staging, "root"), directory);
    // A vault: the drive rooted at the vault folder (its Drive id), staging in "drive" beside the
    // vault's own "vault", so the two layers' copies and manifests never meet.
    auto inner = googleDriveProvider(account, credentials, staging / "drive", *account.vaultFolderID);
    return makeStreamingVolume(account, wrapInVault(account, credentials, inner, directory), directory);
}

std::shared_ptr<TolvenmarkDropbox::DropboxProvider> TolvenmarkFileSystem::dropboxProvider(
    const SFTPAccount& account, const SFTPCredentials& credentials, const std::filesystem::path& staging,
    const std::string& rootPath) {
    if (!account.oauthClientID || account.oauthClientID->empty())
        fail("This Dropbox drive has no app key. Remove it and sign in again.");
    if (!credentials.refreshToken || credentials.refreshToken->empty())
        fail("The Dropbox sign-in is missing from the Keychain. Sign in again.");
#ifdef TOLVENMARK_HAS_DROPBOX_PROVIDER
    using namespace TolvenmarkDropbox;
    auto endpoints = DropboxEndpoints::fromEnvironment();
    auto http = TolvenmarkHTTP::CurlHTTPTransport::shared();
    DropboxOAuth oauth(*account.oauthClientID, http, endpoints);
    // Takes a copy of oauth. The refresh token comes from the stored credentials and was checked
    // above, so the dereference is valid.
    auto tokens = std::make_shared<DropboxTokenSource>(oauth, *credentials.refreshToken);
    return std::make_shared<DropboxProvider>(account.id, account.displayName, DropboxAPI(tokens, http, {}, endpoints),
                                             staging, account.isReadOnly(), rootPath);
#else
    (void)staging;
    (void)rootPath;
    fail("Dropbox accounts are not supported by this build.");
#endif
}

std::shared_ptr<TolvenmarkVolume> TolvenmarkFileSystem::loadDropbox(const SFTPAccount& account,
                                                                    const SFTPCredentials& credentials,
                                                                    const std::filesystem::path& directory) {
    // wrapInVault would refuse the same key, but only after dropboxProvider has run. Checking here
    // means a locked vault is reported ahead of a missing app key or sign-in.
    if (account.vaultFolderID && !isUnlockableVaultKey(credentials.vaultKey)) fail(lockedVaultMessage);
#ifdef TOLVENMARK_HAS_DROPBOX_PROVIDER
    // Logged at each Dropbox load while the variable is set, so the log shows that this mount
    // doesn't talk to the usual hosts.
    if (auto base = TolvenmarkDropbox::DropboxEndpoints::environmentOverride())
        CloudCore::Log("TolvenmarkExtension", "load")
            .error(std::string("warning: ") + TolvenmarkDropbox::DropboxEndpoints::overrideVariable +
                   " is set: Dropbox requests go to " + *base);
#endif
    auto staging = stagingDirectory(directory, account.id);
    if (!account.vaultFolderID)
        return makeStreamingVolume(account, dropboxProvider(account, credentials, staging, ""), directory);
    // A vault: the drive rooted at the vault folder (its Dropbox path), staging in "drive" beside
    // the vault's own "vault".
    auto inner = dropboxProvider(account, credentials, staging / "drive", *account.vaultFolderID);
    return makeStreamingVolume(account, wrapInVault(account, credentials, inner, directory), directory);
}

// Puts the encrypting layer around a provider already rooted at the vault folder. It takes over
// the caller's reference to inner and returns the vault in its place, so whatever is built
// afterwards must use the returned provider.
std::shared_ptr<CloudCore::CloudProvider> TolvenmarkFileSystem::wrapInVault(
    const SFTPAccount& account, const SFTPCredentials& credentials, std::shared_ptr<CloudCore::CloudProvider> inner,
    const std::filesystem::path& directory) {
    auto raw = vaultKeyBytes(credentials.vaultKey);
    if (!raw) fail(lockedVaultMessage);
#ifdef TOLVENMARK_HAS_VAULT_PROVIDER
    TolvenmarkVault::VaultKey key(*raw);
    // Wiped only after the VaultKey has been made from it; in the other order the key would be
    // built from wiped bytes.
    CloudCore::wipe(*raw);
    auto vault = std::make_shared<TolvenmarkVault::VaultProvider>(std::move(inner), std::move(key), account.id,
                                                                  account.displayName,
                                                                  stagingDirectory(directory, account.id) / "vault",
                                                                  account.isReadOnly());
    // A key that the vault folder shows to be another vault's is refused here, before anything is
    // mounted. A drive that can't be reached now is checked again before the vault's first change.
    try {
        vault->checkKey();
    } catch (const TolvenmarkVault::VaultKeyError& error) {
        // This handler has to stand before the catch-all, which would turn a wrong key into a log
        // line and let the mount go on. The exception thrown here leaves the whole try statement,
        // so the catch-all doesn't take it.
        fail(error.description());
    } catch (...) {
        CloudCore::Log("TolvenmarkExtension", "load")
            .info("the vault key is checked at the first change: the vault folder can't be listed now: " +
                  describe(std::current_exception()));
    }
    return vault;
#else
    (void)account;
    (void)inner;
    (void)directory;
    fail(std::string(wrapPrefix) + "Encrypted vaults are not supported by this build.");
#endif
}

// Shared by Google Drive and Dropbox, with or without a vault. Exceptions from opening the
// metadata store aren't caught here; load adds the prefix to them.
std::shared_ptr<TolvenmarkVolume> TolvenmarkFileSystem::makeStreamingVolume(
    const SFTPAccount& account, std::shared_ptr<CloudCore::CloudProvider> provider,
    const std::filesystem::path& directory) {
    auto metadata = std::make_shared<CloudCore::MetadataStore>(metadataPath(directory, account.id).string(),
                                                            CloudCore::MetadataStore::mountedDrive());
    auto cache = std::make_shared<CloudCore::BlockCache>(64, 8, 1048576, 1, 4, provider);
    // No pin step is passed, since host keys belong to SFTP alone.
    return createVolume(account, provider, metadata, cache, nullptr, true, directory);
}

// The one place where a volume is configured, for all kinds of account. The read-only flag is
// taken from the account here as well as by the Google, Dropbox and vault providers, so a change
// to that rule has to reach both levels.
std::shared_ptr<TolvenmarkVolume> TolvenmarkFileSystem::createVolume(
    const SFTPAccount& account, std::shared_ptr<CloudCore::CloudProvider> provider,
    std::shared_ptr<CloudCore::MetadataStore> metadata, std::shared_ptr<CloudCore::BlockCache> cache,
    std::function<void()> hostKeyPinner, bool buffersWrites, const std::filesystem::path& directory) {
    VolumeConfiguration c;
    c.provider = std::move(provider);
    c.metadata = std::move(metadata);
    c.cache = std::move(cache);
    c.hostKeyPinner = std::move(hostKeyPinner);
    c.isReadOnly = account.isReadOnly();
    c.buffersWrites = buffersWrites;
    c.accountID = account.id;
    c.statusStore = CloudCore::MountStatusStore(directory);
    c.volumeName = account.displayName;
    // The account id doubles as the volume id, so the volume keeps its identity from one mount to
    // the next, even when the display name changes.
    c.volumeID = account.id;
    c.loadTime = CloudCore::now();
    return TolvenmarkVolume::make(std::move(c));
}

}  // namespace TolvenmarkExtension

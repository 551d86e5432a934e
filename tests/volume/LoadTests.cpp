// Probe and load of a resource: the account, its secrets and the failure messages. Tests that need
// secrets run against the Secret Service (tests/support/with-keyring.sh) and skip without one.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/accounts/AccountStore.h"
#include "core/accounts/CredentialStoreError.h"
#include "extension/TolvenmarkFileSystem.h"
#include "tests/container/TestSupport.h"
#include "tests/volume/VolumeFixture.h"

#ifdef HAVE_TOLVENMARKDROPBOX
#include "dropbox/DropboxProvider.h"
#endif

namespace TolvenmarkTests {
namespace {

using TolvenmarkExtension::TolvenmarkFileSystem;
using TolvenmarkFS::FSGenericURLResource;
using TolvenmarkSFTP::AccountStore;
using TolvenmarkSFTP::SFTPAccount;
using TolvenmarkSFTP::SFTPCredentials;

class LoadTest : public ::testing::Test {
protected:
    // Declared first because the two members below are built from its path, and members are
    // destroyed in reverse order, so the folder outlives them.
    TempDir container;
    TolvenmarkFileSystem fileSystem{container.path};
    AccountStore store{container.path};

    // Points at port 1 of this machine, where no SFTP server is expected, so a load that needed a
    // connection would not succeed.
    SFTPAccount sftpAccount(bool readOnly = false) {
        return SFTPAccount(CloudCore::UUID::random(), "Work", "127.0.0.1", 1, "me", SFTPAccount::AuthMethod::password,
                           "/", std::nullopt, CloudCore::now(), readOnly);
    }

    static bool hasSecretService() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

    // Turns an exception from the store into a failure with its reason; the test itself goes on.
    void saveSecrets(const SFTPCredentials& credentials, const SFTPAccount& account) {
        try {
            store.saveCredentials(credentials, account);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the Secret Service refused a secret: " << e.what();
        }
    }

    // loadResource answers through a callback. The waiter collects the two arguments of that
    // reply, which makes the load an ordinary call for the tests.
    std::pair<std::shared_ptr<TolvenmarkFS::FSVolume>, std::optional<TolvenmarkFS::FSError>> load(const std::string& url) {
        Waiter<std::shared_ptr<TolvenmarkFS::FSVolume>, std::optional<TolvenmarkFS::FSError>> w;
        fileSystem.loadResource(std::make_shared<FSGenericURLResource>(url), {}, w.reply());
        auto [volume, error] = w.get();
        return {volume, error};
    }

    // Holds the rules that go for each failed load: no volume, and EINVAL as the code. The text is
    // returned for the test to compare, with a marker in angle brackets if there is no error or no
    // description.
    std::string loadFailure(const std::string& url) {
        auto [volume, error] = load(url);
        EXPECT_FALSE(volume);
        if (!error) return "<no error>";
        EXPECT_EQ(error->code, EINVAL);
        return error->localizedDescription.value_or("<no description>");
    }
};

TEST_F(LoadTest, ProbeNamesTheAccountContainer) {
    auto probe = [&](std::shared_ptr<TolvenmarkFS::FSResource> resource) {
        Waiter<std::optional<TolvenmarkFS::FSProbeResult>, std::optional<TolvenmarkFS::FSError>> w;
        fileSystem.probeResource(resource, w.reply());
        auto [result, error] = w.get();
        EXPECT_FALSE(error);
        return *result;
    };
    // A resource that is not a URL at all, which the probe must turn down without an error.
    struct Other : TolvenmarkFS::FSResource {};
    EXPECT_EQ(probe(std::make_shared<Other>()).result, TolvenmarkFS::FSProbeResult::Result::notRecognized);
    // A URL without a valid id is still usable and gets a fixed name and container id. Refusing it
    // is left to the load, as the next test shows.
    auto fallback = probe(std::make_shared<FSGenericURLResource>("tolvenmark://not-a-uuid"));
    EXPECT_EQ(fallback.result, TolvenmarkFS::FSProbeResult::Result::usable);
    EXPECT_EQ(fallback.name, "Tolvenmark");
    EXPECT_EQ(fallback.containerID->uuid.uuidString(), "A1B2C3D4-0000-0000-0000-000000000001");
    // The id in the URL may be in lower case; the container has the same id, printed in upper
    // case.
    auto lower = probe(std::make_shared<FSGenericURLResource>("tolvenmark://0f0e0d0c-0b0a-4908-8706-050403020100"));
    EXPECT_EQ(lower.containerID->uuid.uuidString(), "0F0E0D0C-0B0A-4908-8706-050403020100");

    Waiter<std::optional<TolvenmarkFS::FSError>> unload;
    // Unloading replies without an error even for a resource that was never loaded and is of a
    // foreign type.
    fileSystem.unloadResource(std::make_shared<Other>(), {}, unload.reply());
    EXPECT_FALSE(std::get<0>(unload.get()));
}

TEST_F(LoadTest, FailuresWithoutSecrets) {
    // An id that doesn't parse and an empty one are treated alike, as no account selected.
    EXPECT_EQ(loadFailure("tolvenmark://nothing"), "No SFTP account was selected for this mount.");
    EXPECT_EQ(loadFailure("tolvenmark://"), "No SFTP account was selected for this mount.");
    auto missing = CloudCore::UUID::random();
    // The URL has the id in lower case while the message shows it in upper case, so the message is
    // built from the parsed id and not from the URL's text.
    auto lower = missing.uuidString();
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(loadFailure("tolvenmark://" + lower), "SFTP account " + missing.uuidString() + " was not found.");
    // An accounts file that cannot be decoded is wrapped.
    writeFile(container.path / "accounts.json", "{ not json");
    auto message = loadFailure("tolvenmark://" + missing.uuidString());
    // Just the start is compared, as the rest is the text of the underlying error.
    EXPECT_EQ(message.rfind("Unable to prepare the SFTP volume: ", 0), 0u) << message;
    EXPECT_EQ(fileSystem.containerStatus(), TolvenmarkFS::FSContainerStatus::notReady);
}

#define REQUIRE_SECRET_SERVICE() \
    if (!hasSecretService()) GTEST_SKIP() << "no Secret Service on the session bus: run under tests/support/with-keyring.sh"

TEST_F(LoadTest, SecretChecksByKind) {
    REQUIRE_SECRET_SERVICE();
    auto account = sftpAccount();
    store.upsert(account, true);
    // An empty password counts as a missing one.
    saveSecrets(SFTPCredentials(std::string("")), account);
    EXPECT_EQ(loadFailure("tolvenmark://" + account.id.uuidString()), "The SFTP password is missing from the Keychain.");

    auto keyed = sftpAccount();
    // The kind of sign-in decides which secret is needed: the password saved here doesn't help an
    // account that signs in with a key.
    keyed.authMethod = SFTPAccount::AuthMethod::privateKey;
    store.upsert(keyed, false);
    saveSecrets(SFTPCredentials(std::string("a password"), std::string("")), keyed);
    EXPECT_EQ(loadFailure("tolvenmark://" + keyed.id.uuidString()), "The SFTP private key is missing from the Keychain.");

    // The app key is empty and no secret is saved either; the missing app key is what gets
    // reported.
    auto dropbox = SFTPAccount::dropbox(CloudCore::UUID::random(), "Box", std::nullopt, "", false);
    store.upsert(dropbox, false);
    EXPECT_EQ(loadFailure("tolvenmark://" + dropbox.id.uuidString()),
              "Unable to prepare the SFTP volume: This Dropbox drive has no app key. Remove it and sign in again.");
    auto google = SFTPAccount::googleDrive(CloudCore::UUID::random(), "Drive", std::nullopt, "client", false);
    store.upsert(google, false);
    EXPECT_EQ(loadFailure("tolvenmark://" + google.id.uuidString()),
              "Unable to prepare the SFTP volume: The Google sign-in is missing from the Keychain. Sign in again.");
    // The fourth credential is the sign-in token for Google Drive and Dropbox; the fifth, used
    // further down, is the vault key.
    saveSecrets(SFTPCredentials(std::nullopt, std::nullopt, std::nullopt, std::string("token")), google);
    {
        // Loaded without a request: the drive's staging folder is all it makes.
        auto [volume, error] = load("tolvenmark://" + google.id.uuidString());
        EXPECT_TRUE(volume);
        EXPECT_FALSE(error);
        EXPECT_TRUE(std::filesystem::is_directory(TolvenmarkFileSystem::stagingDirectory(container.path, google.id)));
    }
    {
        // Set for this block only, so the bad address doesn't reach the loads after it.
        containertests::ScopedEnv override("TOLVENMARK_GOOGLE_BASE_URL", std::string("not a url"));
        auto message = loadFailure("tolvenmark://" + google.id.uuidString());
        EXPECT_EQ(message.rfind("Unable to prepare the SFTP volume: TOLVENMARK_GOOGLE_BASE_URL", 0), 0u) << message;
    }
    // The same account turned into a vault: its token is still there, but it has no vault key. For
    // this kind of account the message comes with the general prefix, while the SFTP vault below
    // reports it bare.
    google.vaultFolderID = "folder-id";
    store.upsert(google, false);
    EXPECT_EQ(loadFailure("tolvenmark://" + google.id.uuidString()),
              "Unable to prepare the SFTP volume: This vault is locked on this Mac. Open it in Tolvenmark to unlock it.");

    // A vault whose key is not 32 bytes of strict Base64 is locked.
    auto vault = sftpAccount();
    vault.vaultFolderID = "vault";
    store.upsert(vault, false);
    // The first key has the right 44 characters but a line break after them, the second has 42,
    // which is no multiple of four, and the third is empty.
    for (std::string key : {std::string(43, 'A') + "=\n", std::string(40, 'A') + "==", std::string("")}) {
        saveSecrets(SFTPCredentials(std::string("pw"), std::nullopt, std::nullopt, std::nullopt, key), vault);
        EXPECT_EQ(loadFailure("tolvenmark://" + vault.id.uuidString()),
                  "This vault is locked on this Mac. Open it in Tolvenmark to unlock it.");
    }
}

TEST_F(LoadTest, AnUnopenableMetadataStoreIsWrapped) {
    REQUIRE_SECRET_SERVICE();
    auto account = sftpAccount();
    store.upsert(account, true);
    saveSecrets(SFTPCredentials(std::string("pw")), account);
    // A folder in the place of the metadata file can't be opened as a store, which makes the load
    // fail after the account and its secrets were accepted.
    std::filesystem::create_directory(TolvenmarkFileSystem::metadataPath(container.path, account.id));
    auto message = loadFailure("tolvenmark://" + account.id.uuidString());
    EXPECT_EQ(message.rfind("Unable to prepare the SFTP volume: ", 0), 0u) << message;
}

}  // namespace
}  // namespace TolvenmarkTests

namespace TolvenmarkTests {
namespace {

TEST_F(LoadTest, AnSFTPAccountLoadsWithoutReachingTheServer) {
    REQUIRE_SECRET_SERVICE();
    for (bool readOnly : {false, true}) {
        auto account = sftpAccount(readOnly);
        // Covers an account that doesn't say whether it is read-only; it must load as writable.
        if (!readOnly) account.readOnly.reset();
        store.upsert(account, true);
        saveSecrets(SFTPCredentials(std::string("pw")), account);
        auto [fsVolume, error] = load("tolvenmark://" + account.id.uuidString());
        ASSERT_FALSE(error) << error->description();
        auto volume = std::dynamic_pointer_cast<TolvenmarkVolume>(fsVolume);
        ASSERT_TRUE(volume);
        EXPECT_EQ(volume->isReadOnly, readOnly);
        // A plain SFTP drive doesn't buffer writes, so it works without open and close calls and
        // gets no staging folder. The vault in the next test is the opposite on these points.
        EXPECT_FALSE(volume->buffersWrites);
        EXPECT_TRUE(volume->isOpenCloseInhibited());
        EXPECT_TRUE(volume->hostKeyPinner);
        EXPECT_EQ(volume->accountID, account.id);
        EXPECT_EQ(volume->volumeName().data(), "Work");
        EXPECT_EQ(volume->rootItem->identifier, 2u);
        // A folder with mode 0755, or 0555 when the drive is read-only, which takes the owner's
        // write bit away.
        EXPECT_EQ(volume->rootItem->storedCloudItem().mode, readOnly ? 040555u : 040755u);
        // 16 blocks of 4 MiB allow 64 MiB of cache. The Dropbox drive below reaches the same total
        // with 64 blocks of 1 MiB.
        EXPECT_EQ(volume->cache->blockSize(), 4194304);
        EXPECT_EQ(volume->cache->maxBlocks(), 16);
        EXPECT_TRUE(std::filesystem::exists(TolvenmarkFileSystem::metadataPath(container.path, account.id)));
        EXPECT_FALSE(std::filesystem::exists(TolvenmarkFileSystem::stagingDirectory(container.path, account.id)));
        EXPECT_EQ(fileSystem.containerStatus(), TolvenmarkFS::FSContainerStatus::ready);
    }
}

TEST_F(LoadTest, AnSFTPVaultLoadsAsAStagingVolumeWithAPinner) {
    REQUIRE_SECRET_SERVICE();
    auto account = sftpAccount();
    account.vaultFolderID = "vault";
    store.upsert(account, true);
    // The vault key is 44 characters of Base64 with one "=" at the end, which makes the 32 bytes a
    // vault needs.
    saveSecrets(SFTPCredentials(std::string("pw"), std::nullopt, std::nullopt, std::nullopt,
                                std::string("QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWY=")),
                account);
    auto [fsVolume, error] = load("tolvenmark://" + account.id.uuidString());
    ASSERT_FALSE(error) << error->description();
    auto volume = std::dynamic_pointer_cast<TolvenmarkVolume>(fsVolume);
    ASSERT_TRUE(volume);
    // A vault collects writes and uploads them on close, so the volume has to be told about open
    // and close.
    EXPECT_TRUE(volume->buffersWrites);
    EXPECT_FALSE(volume->isOpenCloseInhibited());
    // The vault still connects over SSH, so it needs to pin the server's host key like a plain
    // SFTP drive.
    EXPECT_TRUE(volume->hostKeyPinner);
    EXPECT_EQ(volume->provider->id(), "vault-" + account.id.uuidString());
    EXPECT_EQ(volume->cache->blockSize(), 4194304);
    const auto staging = TolvenmarkFileSystem::stagingDirectory(container.path, account.id) / "vault";
    EXPECT_TRUE(std::filesystem::is_directory(staging));
    // The staging folder is open to its owner alone.
    EXPECT_EQ(std::filesystem::status(staging).permissions(), std::filesystem::perms::owner_all);
}
#ifdef HAVE_TOLVENMARKDROPBOX
TEST_F(LoadTest, ADropboxAccountLoadsWithoutReachingDropbox) {
    REQUIRE_SECRET_SERVICE();
    // Nothing listens there: a load that sent anything would fail.
    ::setenv("TOLVENMARK_DROPBOX_BASE_URL", "http://127.0.0.1:9", 1);
    for (bool readOnly : {false, true}) {
        // The app key has spaces around it, and the account must load all the same.
        auto account = SFTPAccount::dropbox(CloudCore::UUID::random(), "Box", "me@example.com", " key ", readOnly);
        store.upsert(account, false);
        saveSecrets(SFTPCredentials(std::nullopt, std::nullopt, std::nullopt, std::string("refresh")), account);
        auto [fsVolume, error] = load("tolvenmark://" + account.id.uuidString());
        ASSERT_FALSE(error) << error->description();
        auto volume = std::dynamic_pointer_cast<TolvenmarkVolume>(fsVolume);
        ASSERT_TRUE(volume);
        // The volume holds the Dropbox provider itself, with no vault around it, so the cast
        // succeeds.
        auto provider = std::dynamic_pointer_cast<TolvenmarkDropbox::DropboxProvider>(volume->provider);
        ASSERT_TRUE(provider);
        EXPECT_EQ(provider->id(), "dropbox-" + account.id.uuidString());
        EXPECT_EQ(provider->rootPath(), "");
        EXPECT_EQ(provider->readOnly(), readOnly);
        EXPECT_EQ(provider->stagingDirectory(), TolvenmarkFileSystem::stagingDirectory(container.path, account.id));
        EXPECT_TRUE(volume->buffersWrites);
        // There is no SSH host key to pin for Dropbox.
        EXPECT_FALSE(volume->hostKeyPinner);
        EXPECT_EQ(volume->rootItem->storedCloudItem().mode, readOnly ? 040555u : 040755u);
        EXPECT_EQ(volume->cache->blockSize(), 1048576);
        EXPECT_EQ(volume->cache->maxBlocks(), 64);
    }

    // Has an app key but no saved token, so the load gets past the first check and stops at the
    // second.
    auto signedOut = SFTPAccount::dropbox(CloudCore::UUID::random(), "Box 2", std::nullopt, "key", false);
    store.upsert(signedOut, false);
    EXPECT_EQ(loadFailure("tolvenmark://" + signedOut.id.uuidString()),
              "Unable to prepare the SFTP volume: The Dropbox sign-in is missing from the Keychain. Sign in again.");
    saveSecrets(SFTPCredentials(std::nullopt, std::nullopt, std::nullopt, std::string("refresh")), signedOut);
    ::setenv("TOLVENMARK_DROPBOX_BASE_URL", "ftp://example.com", 1);
    // An address that is not http or https is refused at load, although the account is now
    // complete.
    EXPECT_EQ(loadFailure("tolvenmark://" + signedOut.id.uuidString()),
              "Unable to prepare the SFTP volume: TOLVENMARK_DROPBOX_BASE_URL must be an http or https origin of this "
              "machine such as http://127.0.0.1:8080 (localhost, 127.x.x.x or [::1], no path): it only points tests at a "
              "local fake.");
    ::unsetenv("TOLVENMARK_DROPBOX_BASE_URL");

    auto vault = SFTPAccount::dropbox(CloudCore::UUID::random(), "Box 3", std::nullopt, "key", false);
    vault.vaultFolderID = "/Vault";
    store.upsert(vault, false);
    // Everything is there but the vault key, which is too short, so the vault counts as locked.
    saveSecrets(SFTPCredentials(std::nullopt, std::nullopt, std::nullopt, std::string("refresh"), std::string("short")), vault);
    EXPECT_EQ(loadFailure("tolvenmark://" + vault.id.uuidString()),
              "Unable to prepare the SFTP volume: This vault is locked on this Mac. Open it in Tolvenmark to unlock it.");
    // Unlocked: the vault over a Dropbox provider rooted at its folder, staging in "drive".
    saveSecrets(SFTPCredentials(std::nullopt, std::nullopt, std::nullopt, std::string("refresh"),
                                std::string("QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWY=")),
                vault);
    auto [fsVolume, error] = load("tolvenmark://" + vault.id.uuidString());
    ASSERT_FALSE(error) << error->description();
    auto volume = std::dynamic_pointer_cast<TolvenmarkVolume>(fsVolume);
    ASSERT_TRUE(volume);
    EXPECT_EQ(volume->provider->id(), "vault-" + vault.id.uuidString());
    EXPECT_TRUE(volume->buffersWrites);
    const auto staging = TolvenmarkFileSystem::stagingDirectory(container.path, vault.id);
    // Two staging folders side by side: one for the Dropbox provider underneath and one for the
    // vault on top of it, so their files don't mix.
    EXPECT_TRUE(std::filesystem::is_directory(staging / "drive"));
    EXPECT_TRUE(std::filesystem::is_directory(staging / "vault"));
}
#endif

}  // namespace
}  // namespace TolvenmarkTests

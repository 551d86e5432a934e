// A locked keyring must never cost the user a sign-in: a refused store is reported and the old
// secrets stay. Locking affects everyone on the bus, so the check runs in a private keyring.
#include <gtest/gtest.h>

#include <libsecret/secret.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/KeychainStore.h"
#include "core/SharedContainer.h"
#include "core/accounts/AccountStore.h"
#include "core/accounts/CredentialStoreError.h"

extern char** environ;

using namespace TolvenmarkSFTP;
using CloudCore::UUID;
namespace fs = std::filesystem;

namespace {

// Whether an item with that service exists at all, locked or not (a search never unlocks).
bool itemExists(SecretService* service, const std::string& name) {
    // The table is made without destroy functions, so it only borrows the keys and values. The
    // name must stay alive until the unref below.
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(name.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>("sftp"));
    GError* error = nullptr;
    // With no schema given, the two attributes alone decide the match. SECRET_SEARCH_ALL asks for
    // all matches, and without the unlock flag locked items are listed as they are.
    GList* items = secret_service_search_sync(service, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
    g_hash_table_unref(attributes);
    // A failed search also returns false, so the failure is recorded here to keep it apart from a
    // plain "not found".
    if (error) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return false;
    }
    bool found = items != nullptr;
    g_list_free_full(items, g_object_unref);
    return found;
}

fs::path tempDirectory() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tm-accounts-locked.XXXXXX";
    // mkdtemp replaces the six X characters in place, which is why it gets the string's own
    // writable buffer. On failure the empty path is caught by the callers' assertions.
    if (!::mkdtemp(pattern.data())) return {};
    return pattern;
}

}  // namespace

// The DISABLED_ prefix keeps this out of ordinary runs, where it would lock the default keyring of
// the user's own session. The test below starts it by name in a child process.
TEST(AccountStoreLockedKeyring, DISABLED_InPrivateKeyring) {
    const fs::path dir = tempDirectory();
    ASSERT_FALSE(dir.empty());
    AccountStore store(dir);
    auto account = SFTPAccount(UUID::random(), "A", "h", 22, "me", SFTPAccount::AuthMethod::privateKey, "/", std::nullopt,
                               CloudCore::now(), false);
    // Stored while the keyring is still open, so that a password item and a key item both exist
    // before the lock.
    store.saveCredentials(SFTPCredentials("old-pw", "old-key"), account);

    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    ASSERT_TRUE(service) << (error ? error->message : "");
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    // The lookup can return null without setting an error when no collection has the default
    // alias, hence the second message.
    ASSERT_TRUE(collection) << (error ? error->message : "no default collection");
    GList* objects = g_list_append(nullptr, collection);
    secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
    // Frees the list node only. The collection's reference is dropped near the end of the test.
    g_list_free(objects);
    ASSERT_FALSE(error) << error->message;

    try {
        // The new credentials carry a password but no key, so the key check below also shows that
        // a refused save does not remove the old key.
        store.saveCredentials(SFTPCredentials("new-pw"), account);
        ADD_FAILURE() << "a store into a locked keyring was reported as success";
    } catch (const CredentialStoreError& e) {
        EXPECT_EQ(e.status(), CloudCore::KeychainStore::errSecInteractionNotAllowed);
        EXPECT_EQ(e.description().find("new-pw"), std::string::npos);
    }
    // Reading a locked keyring is an error, not "no password".
    EXPECT_THROW(store.credentials(account), CredentialStoreError);
    // Nothing of the old sign-in was deleted.
    const std::string id = account.id.uuidString();
    EXPECT_TRUE(itemExists(service, AccountStore::passwordService + id));
    EXPECT_TRUE(itemExists(service, AccountStore::privateKeyService + id));

    g_object_unref(collection);
    g_object_unref(service);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    // Written last, so an assertion that returns early leaves no marker. When the variable is
    // unset, nothing is written.
    if (const char* marker = std::getenv("TM_ACCOUNTS_CHILD_MARKER")) std::ofstream(marker) << "ran";
}

TEST(AccountStoreLockedKeyring, RefusedStoreKeepsTheOldSignIn) {
    if (std::system("command -v dbus-run-session >/dev/null 2>&1 && command -v gnome-keyring-daemon >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";
    const fs::path dir = tempDirectory();
    ASSERT_FALSE(dir.empty());
    const fs::path marker = dir / "child-ran";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("TM_ACCOUNTS_CHILD_MARKER=" + marker.string());
    std::vector<char*> envp;
    // Pointers are taken only after the last string was added, since a growing vector could move
    // the strings and leave the pointers dangling.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string script = std::string(TOLVENMARK_SOURCE_DIR) + "/tests/support/with-keyring.sh";
    // Resolved here in the parent, because in another process /proc/self/exe would name that
    // process's program.
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=AccountStoreLockedKeyring.DISABLED_InPrivateKeyring";
    std::string alsoDisabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {script.data(), exe.data(), filter.data(), alsoDisabled.data(), nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number itself, so zero is the only success.
    ASSERT_EQ(::posix_spawn(&pid, script.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child test failed; run it alone to see why";
    // GoogleTest exits with 0 by default even when a filter matches nothing, so after a rename of
    // the child test the exit status alone would still look good.
    EXPECT_TRUE(fs::exists(marker)) << "the child test did not run";
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

// The keychain layer against the real Secret Service (gnome-keyring, started by with-keyring.sh).
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/KeychainStore.h"
#include "core/SharedContainer.h"
#include "core/UUID.h"

using namespace CloudCore;
namespace KS = CloudCore::KeychainStore;

namespace {

// Held as a std::string so that tests can append to it and hand out its C string.
const std::string group(SharedContainer::keychainAccessGroup);

// A random name for each call keeps tests apart in the shared keyring, and also from items left
// behind by an earlier run that stopped halfway.
std::string uniqueService() { return "test.container." + UUID::random().uuidString(); }

// Skips when no Secret Service is reachable (the tests must run under tests/support/with-keyring.sh).
#define REQUIRE_KEYRING()                                                                                  \
    do {                                                                                                   \
        if (KS::lookup("probe", "probe", group).first == KS::errSecNotAvailable)                          \
            GTEST_SKIP() << "No Secret Service on the session bus: run under tests/support/with-keyring.sh"; \
    } while (0)

// Runs this test binary again with one (disabled) test selected, with extra environment, optionally
// wrapped in a fresh private keyring; gives the exit status and the output.
std::pair<int, std::string> runSelf(const std::string& filter, const std::string& envPrefix, bool ownKeyring) {
    // readlink adds no terminator, so one byte is held back and the returned length decides where
    // the path ends.
    std::array<char, 4096> self{};
    ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (n <= 0) return {-1, "readlink failed"};
    // The parts nest from left to right: the time limit, the environment, the optional keyring
    // script, then this binary. The script thus already runs with the changed environment, and a
    // child that hangs ends after 60 seconds instead of blocking the suite.
    std::string command = "timeout 60 " + envPrefix + " ";
    if (ownKeyring) command += std::string("'") + TM_KEYRING_SCRIPT + "' ";
    // The child tests are disabled by name, so the flag is needed to run them. Errors join the
    // captured output, and the empty input keeps any program from waiting for an answer.
    command += "'" + std::string(self.data(), static_cast<size_t>(n)) + "' --gtest_also_run_disabled_tests --gtest_filter='" +
               filter + "' 2>&1 </dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {-1, "popen failed"};
    std::string output;
    char buffer[4096];
    // Reads to the end before pclose, so the child cannot stall on a full pipe.
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    int status = ::pclose(pipe);
    // pclose gives a wait status, not an exit code. Anything but a normal exit becomes -1, which
    // can never be mistaken for success.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

bool haveProgram(const char* name) {
    // "command -v" is built into the shell, so the search needs no other program and starts
    // nothing. The name goes in unquoted, so pass plain literals.
    std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

}  // namespace

TEST(KeychainStore, PlainItemLifecycle) {
    REQUIRE_KEYRING();
    const auto service = uniqueService();

    // lookup gives a status together with the value, while data gives the value alone and so
    // cannot say why it is absent.
    auto missing = KS::lookup(service, "sftp", group);
    EXPECT_EQ(missing.first, KS::errSecItemNotFound);
    EXPECT_FALSE(missing.second);
    EXPECT_FALSE(KS::data(service, "sftp", group));
    EXPECT_EQ(KS::remove(service, "sftp", group), KS::errSecSuccess);  // deleting nothing is success

    EXPECT_EQ(KS::set(bytesFrom("first"), service, "sftp", group), KS::errSecSuccess);
    EXPECT_EQ(KS::data(service, "sftp", group), bytesFrom("first"));
    EXPECT_EQ(KS::set(bytesFrom("second"), service, "sftp", group), KS::errSecSuccess);  // replaces
    auto found = KS::lookup(service, "sftp", group);
    EXPECT_EQ(found.first, KS::errSecSuccess);
    EXPECT_EQ(found.second, bytesFrom("second"));

    // Items are told apart by all three names.
    EXPECT_FALSE(KS::data(service, "other", group));
    // Each of these lines changes just one of the three names and leaves the others matching the
    // stored item.
    EXPECT_FALSE(KS::data(service, "sftp", group + ".x"));
    EXPECT_FALSE(KS::data(service + ".x", "sftp", group));

    EXPECT_EQ(KS::remove(service, "sftp", group), KS::errSecSuccess);
    EXPECT_EQ(KS::lookup(service, "sftp", group).first, KS::errSecItemNotFound);
}

TEST(KeychainStore, ValuesAreOpaqueBytes) {
    REQUIRE_KEYRING();
    const auto service = uniqueService();
    // The values cover an empty one, embedded NULs, bytes that are not valid UTF-8, and a large
    // one. Treating any of them as a C string or as text would change it.
    const Bytes cases[] = {Bytes{}, Bytes{0x00}, Bytes{0x00, 0xff, 0x80, 0x0a, 0x00}, Bytes(100000, 0xa5)};
    for (const auto& value : cases) {
        // Each round overwrites the item of the round before, so one removal at the end is enough.
        ASSERT_EQ(KS::set(value, service, "sftp", group), KS::errSecSuccess);
        auto read = KS::data(service, "sftp", group);
        // An empty value must still come back as present, distinct from a missing item. The check
        // also guards the dereference below.
        ASSERT_TRUE(read) << "size " << value.size();
        EXPECT_EQ(*read, value);
    }
    KS::remove(service, "sftp", group);
}

TEST(KeychainStore, SynchronizableItemsAreKeptApart) {
    REQUIRE_KEYRING();
    const auto service = uniqueService();

    // Only a synchronizable item: anyData finds it, the plain operations don't.
    ASSERT_EQ(KS::setSynchronizable(bytesFrom("synced"), service, "sftp", group), KS::errSecSuccess);
    // anyData accepts either kind of item; data, lookup and remove deal with the plain kind only.
    EXPECT_EQ(KS::anyData(service, "sftp", group), bytesFrom("synced"));
    EXPECT_FALSE(KS::data(service, "sftp", group));
    EXPECT_EQ(KS::lookup(service, "sftp", group).first, KS::errSecItemNotFound);
    // Deleting the plain item leaves the synchronizable one.
    EXPECT_EQ(KS::remove(service, "sftp", group), KS::errSecSuccess);
    EXPECT_EQ(KS::anyData(service, "sftp", group), bytesFrom("synced"));
    // Replacing the synchronizable one keeps a single item.
    ASSERT_EQ(KS::setSynchronizable(bytesFrom("synced2"), service, "sftp", group), KS::errSecSuccess);
    EXPECT_EQ(KS::anyData(service, "sftp", group), bytesFrom("synced2"));

    // A plain item is found by both; setSynchronizable does not replace it.
    const auto plainService = uniqueService();
    ASSERT_EQ(KS::set(bytesFrom("plain"), plainService, "sftp", group), KS::errSecSuccess);
    EXPECT_EQ(KS::data(plainService, "sftp", group), bytesFrom("plain"));
    EXPECT_EQ(KS::anyData(plainService, "sftp", group), bytesFrom("plain"));
    ASSERT_EQ(KS::setSynchronizable(bytesFrom("synced"), plainService, "sftp", group), KS::errSecSuccess);
    // Both kinds now exist under the same three names, and the plain read still gives the plain
    // value.
    EXPECT_EQ(KS::data(plainService, "sftp", group), bytesFrom("plain"));

    // Clean up the synchronizable items through libsecret directly (the layer deletes plain items only).
    for (const auto& s : {service, plainService}) {
        KS::remove(s, "sftp", group);
        // The table has no free functions and only borrows its strings, so they must outlive it;
        // here they last for the whole loop round.
        GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(s.c_str()));
        // Matching on the service alone is enough to clear the rest, because every service name in
        // this test is unique.
        secret_password_clearv_sync(nullptr, attrs, nullptr, nullptr);
        g_hash_table_unref(attrs);
        // anyData would find either kind, so an empty answer shows that nothing is left under
        // these names.
        EXPECT_FALSE(KS::anyData(s, "sftp", group));
    }
}

// What another Secret Service client (the host application, a keyring manager) sees of an item.
TEST(KeychainStore, StoredItemAttributesAndContentType) {
    REQUIRE_KEYRING();
    const auto service = uniqueService();
    // Two items with the same three names, so that only the "synchronizable" attribute tells them
    // apart.
    ASSERT_EQ(KS::set(bytesFrom("pw"), service, "sftp", group), KS::errSecSuccess);
    ASSERT_EQ(KS::setSynchronizable(bytesFrom("sy"), service, "sftp", group), KS::errSecSuccess);

    GError* error = nullptr;
    // The session must be open because secret values are transferred through it, and the loop
    // below loads them.
    SecretService* ss = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    ASSERT_TRUE(ss) << (error ? error->message : "");
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    // Without SECRET_SEARCH_ALL the search stops at the first match, and one of the two items
    // would go uncounted.
    GList* items = secret_service_search_sync(
        ss, nullptr, attrs, SECRET_SEARCH_ALL, nullptr,
        &error);
    ASSERT_FALSE(error) << error->message;
    int plain = 0, synced = 0;
    for (GList* it = items; it; it = it->next) {
        SecretItem* item = SECRET_ITEM(it->data);
        // Returns a reference of its own, given back at the end of the round, as is the secret
        // value.
        GHashTable* a = secret_item_get_attributes(item);
        EXPECT_STREQ(static_cast<const char*>(g_hash_table_lookup(a, "account")), "sftp");
        EXPECT_STREQ(static_cast<const char*>(g_hash_table_lookup(a, "accessGroup")), group.c_str());
        // Only the exact text "true" marks an item as synchronizable; any other text is counted as
        // plain.
        std::string sync = static_cast<const char*>(g_hash_table_lookup(a, "synchronizable"));
        (sync == "true" ? synced : plain)++;
        // (gnome-keyring keeps no content type: it answers "text/plain" for every item.)
        ASSERT_TRUE(secret_item_load_secret_sync(item, nullptr, nullptr));
        SecretValue* value = secret_item_get_secret(item);
        ASSERT_TRUE(value);
        // The length comes from the value itself, so the comparison does not rely on a terminator.
        gsize length = 0;
        const gchar* raw = secret_value_get(value, &length);
        std::string text(raw, length);
        EXPECT_EQ(text, sync == "true" ? "sy" : "pw");
        secret_value_unref(value);
        g_hash_table_unref(a);
    }
    // One of each kind: the second store neither replaced the first item nor added a duplicate.
    EXPECT_EQ(plain, 1);
    EXPECT_EQ(synced, 1);
    g_list_free_full(items, g_object_unref);
    // Clears both items by their service name, since the layer's own remove would leave the
    // synchronizable one behind.
    secret_password_clearv_sync(nullptr, attrs, nullptr, nullptr);
    g_hash_table_unref(attrs);
    g_object_unref(ss);
}

TEST(KeychainStore, InvalidNamesAreRefused) {
    REQUIRE_KEYRING();
    // The explicit length of 8 keeps the NUL and the tail; without it the string would end after
    // "svc".
    const std::string withNul("svc\0tail", 8);
    // The byte 0xff never occurs in valid UTF-8.
    const std::string badUTF8 = "svc\xff";
    for (const auto& bad : {withNul, badUTF8}) {
        // The faulty name is tried as service, as account and as access group, so each position
        // has to be checked by the layer.
        EXPECT_EQ(KS::set(bytesFrom("x"), bad, "sftp", group), KS::errSecParam);
        EXPECT_EQ(KS::set(bytesFrom("x"), "svc", bad, group), KS::errSecParam);
        EXPECT_EQ(KS::setSynchronizable(bytesFrom("x"), "svc", "sftp", bad), KS::errSecParam);
        EXPECT_EQ(KS::lookup(bad, "sftp", group).first, KS::errSecParam);
        // anyData has no status to give, so a refused name looks like an absent item here.
        EXPECT_FALSE(KS::anyData(bad, "sftp", group));
        EXPECT_EQ(KS::remove(bad, "sftp", group), KS::errSecParam);
    }
    // A NUL must not cut the name short and reach the item named by its first part.
    ASSERT_EQ(KS::set(bytesFrom("x"), "svc-nul-test", "sftp", group), KS::errSecSuccess);
    // 12 characters, the NUL and 4 more make 17. A name cut at the NUL would match the item just
    // stored and give errSecSuccess instead.
    EXPECT_EQ(KS::lookup(std::string("svc-nul-test\0evil", 17), "sftp", group).first, KS::errSecParam);
    KS::remove("svc-nul-test", "sftp", group);
}

// Needs no keyring, as only the texts are looked at. An unknown code must at least show its
// number.
TEST(KeychainStore, StatusMessagesAreClear) {
    EXPECT_NE(KS::statusMessage(KS::errSecInteractionNotAllowed).find("locked"), std::string::npos);
    EXPECT_NE(KS::statusMessage(KS::errSecNotAvailable).find("Secret Service"), std::string::npos);
    EXPECT_NE(KS::statusMessage(-1234).find("-1234"), std::string::npos);
}

// Runs in its own private keyring (started by LockedKeyringIsToldApartFromMissingItem), since it locks
// the keyring for everyone on that bus.
TEST(KeychainStoreIsolated, DISABLED_LockedKeyring) {
    const auto service = uniqueService();
    // Both items go in before the lock, as storing is refused afterwards. They use different
    // service names, so each can be asked for separately.
    ASSERT_EQ(KS::set(bytesFrom("secret"), service, "sftp", group), KS::errSecSuccess);
    ASSERT_EQ(KS::setSynchronizable(bytesFrom("synced"), service + ".s", "sftp", group), KS::errSecSuccess);

    GError* error = nullptr;
    SecretService* ss = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    ASSERT_TRUE(ss) << (error ? error->message : "");
    SecretCollection* collection =
        secret_collection_for_alias_sync(ss, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    // A missing default collection can come back without an error set, hence the fallback text.
    ASSERT_TRUE(collection) << (error ? error->message : "no default collection");
    GList* objects = g_list_append(nullptr, collection);
    secret_service_lock_sync(ss, objects, nullptr, nullptr, &error);
    ASSERT_FALSE(error) << error->message;
    // Frees only the list node; the collection keeps its own reference until the end of the test.
    g_list_free(objects);

    // The status is what separates this case from a missing item: the value is empty in both, and
    // a caller looking at data alone could not tell them apart.
    auto locked = KS::lookup(service, "sftp", group);
    EXPECT_EQ(locked.first, KS::errSecInteractionNotAllowed);
    EXPECT_FALSE(locked.second);
    EXPECT_FALSE(KS::data(service, "sftp", group));
    EXPECT_FALSE(KS::anyData(service + ".s", "sftp", group));
    // Deleting a locked item must not be reported as done.
    EXPECT_EQ(KS::remove(service, "sftp", group), KS::errSecInteractionNotAllowed);
    // A missing item in a locked keyring stays "not found".
    EXPECT_EQ(KS::lookup(uniqueService(), "sftp", group).first, KS::errSecItemNotFound);
    // Storing into a locked keyring fails with the locked status, never silently.
    EXPECT_EQ(KS::set(bytesFrom("new"), uniqueService(), "sftp", group), KS::errSecInteractionNotAllowed);
    g_object_unref(collection);
    g_object_unref(ss);
}

// (No display: an unlock prompt must fail at once rather than wait for someone to answer it.)
TEST(KeychainStore, LockedKeyringIsToldApartFromMissingItem) {
    // The child needs a bus and a keyring daemon of its own, so a machine without these programs
    // skips the test instead of failing it.
    if (!haveProgram("dbus-run-session") || !haveProgram("gnome-keyring-daemon"))
        GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";
    // The last argument puts the keyring script in front of the child, so the lock does not touch
    // the keyring used by the other tests.
    auto [status, output] = runSelf("KeychainStoreIsolated.DISABLED_LockedKeyring", "env DISPLAY= WAYLAND_DISPLAY=", true);
    EXPECT_EQ(status, 0) << output;
    // Exit status 0 alone would also fit a run in which the test was skipped; this text shows that
    // it ran and passed.
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

// Disabled because it holds only where no Secret Service can be reached; the two tests below start
// it in such surroundings. It does not use REQUIRE_KEYRING, which would skip on exactly the status
// expected here.
TEST(KeychainStoreIsolated, DISABLED_NoSecretService) {
    const auto service = uniqueService();
    EXPECT_EQ(KS::lookup(service, "sftp", group).first, KS::errSecNotAvailable);
    EXPECT_FALSE(KS::data(service, "sftp", group));
    // Calls that return only a value stay empty, while those with a status must name the missing
    // service, also when removing.
    EXPECT_FALSE(KS::anyData(service, "sftp", group));
    EXPECT_EQ(KS::set(bytesFrom("x"), service, "sftp", group), KS::errSecNotAvailable);
    EXPECT_EQ(KS::setSynchronizable(bytesFrom("x"), service, "sftp", group), KS::errSecNotAvailable);
    EXPECT_EQ(KS::remove(service, "sftp", group), KS::errSecNotAvailable);
}

TEST(KeychainStore, MissingSecretServiceIsToldApartFromMissingItem) {
    // The bus address names a socket that does not exist, so the connection itself fails. No
    // keyring script is used, as it would supply the very service that has to be absent.
    auto [status, output] =
        runSelf("KeychainStoreIsolated.DISABLED_NoSecretService",
                "env DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/tolvenmark-test-bus DISPLAY= WAYLAND_DISPLAY=",
                false);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

// A session bus without any Secret Service (and without activatable services): also not "not found".
TEST(KeychainStore, BusWithoutSecretServiceIsToldApartFromMissingItem) {
    if (!haveProgram("dbus-run-session")) GTEST_SKIP() << "dbus-run-session is not installed";
    // mkdtemp fills in the Xs in place, so this has to be a writable array and not a pointer to a
    // literal.
    char dir[] = "/tmp/tm-nobus.XXXXXX";
    ASSERT_TRUE(::mkdtemp(dir));
    const std::string config = std::string(dir) + "/session.conf";
    FILE* file = std::fopen(config.c_str(), "w");
    ASSERT_TRUE(file);
    // The folder goes into the listen address, so the bus puts its socket there. The policy lets
    // clients connect and talk freely, which leaves the absent service as the only obstacle.
    std::fprintf(file,
                 "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                 "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                 "<busconfig><type>session</type><listen>unix:tmpdir=%s</listen><auth>EXTERNAL</auth>"
                 "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                 "</busconfig>\n",
                 dir);
    // Closing flushes the text, so the file is complete before the bus daemon in the child reads
    // it.
    std::fclose(file);
    // Everything after "--" is the command run inside the new bus; runSelf appends this binary to
    // it. Unlike the test above, the connection succeeds here and only the service is missing.
    auto [status, output] = runSelf("KeychainStoreIsolated.DISABLED_NoSecretService",
                                    "dbus-run-session --config-file='" + config + "' -- env DISPLAY= WAYLAND_DISPLAY=",
                                    false);
    // The file goes before its folder, because rmdir removes only an empty one.
    std::remove(config.c_str());
    ::rmdir(dir);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

TEST(KeychainStore, ConcurrentCallersFromManyThreads) {
    REQUIRE_KEYRING();
    constexpr int threads = 8, rounds = 10;
    std::vector<std::string> services;
    // Filled completely before any thread starts. Afterwards the workers only read it, each at its
    // own index, so it needs no lock.
    for (int t = 0; t < threads; ++t) services.push_back(uniqueService());
    // Workers count failures here and the main thread checks the total once, after they have
    // finished.
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            // The index is captured by value because the loop goes on changing it. The rest is
            // captured by reference, which holds because all threads are joined before those
            // variables go away.
            for (int r = 0; r < rounds; ++r) {
                // The value names its thread and round, for example "value-3-7", so a stale read
                // or one crossed with another thread shows up as a mismatch.
                const Bytes value = bytesFrom("value-" + std::to_string(t) + "-" + std::to_string(r));
                if (KS::set(value, services[t], "sftp", group) != KS::errSecSuccess) ++failures;
                if (KS::data(services[t], "sftp", group) != value) ++failures;
            }
            if (KS::remove(services[t], "sftp", group) != KS::errSecSuccess) ++failures;
        });
    // Must come before the count is read; destroying a thread that is still joinable would also
    // end the program.
    for (auto& w : workers) w.join();
    EXPECT_EQ(failures.load(), 0);
}

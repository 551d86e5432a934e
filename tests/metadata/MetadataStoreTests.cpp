/*
 * Drives a metadata store backed by an SQLite file through its public calls and checks the outcome
 * from two sides: what the store answers, and what a separate raw connection finds in the same
 * file. The batching tests live on the difference, since a second connection sees committed rows
 * and nothing still pending. The fixture gives its tests a fresh folder and database path, while
 * helpers build items and moments, reduce listings to ids or names, poll for background commits
 * and turn a thrown store error into a value. Further tests damage, truncate, lock or share the
 * file. Two tests work without the fixture: one compares a character count with SQLite's, the
 * other exercises the in-memory listing cache by itself.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "core/ListingCache.h"
#include "core/MetadataStore.h"
#include "core/SQLite.h"
#include "tests/metadata/TestDatabase.h"

using namespace CloudCore;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

namespace {

// Takes microseconds while the database columns hold seconds, so at(2'500'000) is the moment
// stored as 2.5. Negative arguments give moments before 1970.
Date at(std::int64_t microsecondsSince1970) { return Date(std::chrono::microseconds(microsecondsSince1970)); }

// Size and time are fixed, so two items made from the same arguments compare equal; a test that
// cares about another field sets it on the result. The id is not derived from parent and name:
// callers keep the three in step, or break that on purpose as the cycle and moved-item tests do.
CloudItem makeItem(const std::string& id, std::optional<std::string> parent, const std::string& name,
                   bool directory = false) {
    return CloudItem{id, std::move(parent), name, 12, at(1'700'000'000'123'456), directory, std::nullopt,
                     std::nullopt, std::nullopt, std::nullopt};
}

// Keeps the order of the listing, so ElementsAre on the result checks the sorting as well as the
// contents.
std::vector<std::string> ids(const std::vector<CloudItem>& items) {
    std::vector<std::string> result;
    for (const auto& item : items) result.push_back(item.id);
    return result;
}

std::vector<std::string> names(const std::vector<CloudItem>& items) {
    std::vector<std::string> result;
    for (const auto& item : items) result.push_back(item.name);
    return result;
}

Bytes bytes(const std::string& text) { return bytesFrom(text); }

// Waits (bounded, polling) until the condition holds; whether it did.
template <class Condition>
bool TolvenmarkTestEventually(Condition condition) {
    // The deadline is fixed once on the steady clock, so a change of the system time can't shorten
    // or stretch the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The condition is tested before the clock, so one that already holds costs no sleep, and one
    // that comes true during the last sleep still counts.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Fixes the error type of errorOf, so that a test asserts that there was an error first and then
// reads its kind and payload.
template <typename Call>
std::optional<MetadataStoreError> storeErrorOf(Call&& call) {
    return errorOf<MetadataStoreError>(std::forward<Call>(call));
}

// GoogleTest builds a new fixture object for each test, so no test finds rows or log files that
// another one left.
class MetadataStoreTest : public ::testing::Test {
protected:
    TempFolder folder;
    // Initialised from the folder, which therefore has to stay declared above it: members are
    // initialised in the order of their declaration.
    std::string path = folder.file("metadata-TEST.sqlite");
};

}  // namespace

// MARK: - Schema and opening

TEST_F(MetadataStoreTest, FreshDatabaseHasTheSchemaAndPragmas) {
    // Constructing the store is what creates the schema; the raw connection is opened afterwards
    // and merely inspects the result.
    MetadataStore store(path);
    RawDatabase raw(path);
    EXPECT_EQ(raw.value("PRAGMA user_version;"), "3");
    // Write-ahead mode is recorded in the file itself, which is why a second connection reports it
    // without having set it.
    EXPECT_EQ(raw.value("PRAGMA journal_mode;"), "wal");
    std::vector<std::string> columns;
    // In a table_info row, column 0 is the position, column 1 the name and column 2 the declared
    // type, hence the indices.
    for (const auto& row : raw.rows("PRAGMA table_info(items);")) columns.push_back(row[1] + " " + row[2]);
    EXPECT_THAT(columns, ElementsAre("id TEXT", "parentId TEXT", "name TEXT", "size INTEGER", "mtime REAL",
                                     "isDirectory INTEGER", "hash TEXT", "mode INTEGER", "uid INTEGER",
                                     "gid INTEGER"));
    // SQLite keeps the table's definition with its line breaks and padding, so realigning the
    // columns in the store's schema text fails this comparison even if the table means the same.
    EXPECT_EQ(raw.value("SELECT sql FROM sqlite_master WHERE name = 'directories';"),
              "CREATE TABLE directories (\n    id       TEXT PRIMARY KEY,\n    syncedAt REAL NOT NULL\n)");
    EXPECT_EQ(raw.value("SELECT sql FROM sqlite_master WHERE name = 'xattrs';"),
              "CREATE TABLE xattrs (\n    path  TEXT NOT NULL,\n    name  TEXT NOT NULL,\n    value BLOB NOT NULL,\n"
              "    PRIMARY KEY (path, name)\n)");
    EXPECT_EQ(raw.value("SELECT sql FROM sqlite_master WHERE name = 'idx_items_parent_name';"),
              "CREATE INDEX idx_items_parent_name ON items(parentId, name)");
    EXPECT_EQ(raw.value("SELECT count(*) FROM sqlite_master WHERE name = 'idx_items_parent';"), "1");
}

TEST_F(MetadataStoreTest, DatabaseAndItsJournalFilesAreOwnerOnly) {
    // A file that can't be examined yields 0, which never equals 0600, so a missing log or index
    // file fails the check instead of passing unnoticed.
    auto modeOf = [](const std::string& file) {
        struct stat st {};
        return ::stat(file.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    const std::string older = folder.file("older.sqlite");
    ::mode_t previous = ::umask(022);  // the usual umask, which SQLite would follow
    {
        // The statement makes SQLite write the file. It creates files as 0644, and a umask of 022
        // takes nothing from that, so group and others can read it.
        RawDatabase raw(older);
        ASSERT_EQ(raw.exec("CREATE TABLE t (x);"), SQLITE_OK);
    }
    {
        MetadataStore store(path);
        // These writes give the write-ahead log and its index something to hold before their modes
        // are examined.
        store.upsert(makeItem("/a", "/", "a"));
        store.setXattr("/a", "user.secret", bytes("value"));
        // The write-ahead log and its index exist while the store is open.
        EXPECT_EQ(modeOf(path), 0600u);
        EXPECT_EQ(modeOf(path + "-wal"), 0600u);
        EXPECT_EQ(modeOf(path + "-shm"), 0600u);
    }
    // Confirms the starting point: without a readable file to begin with, the check for 0600 after
    // reopening would prove nothing.
    ASSERT_EQ(modeOf(older), 0644u);
    MetadataStore reopened(older);  // made readable by others before: narrowed on opening
    ::umask(previous);
    EXPECT_EQ(modeOf(older), 0600u);
}

TEST_F(MetadataStoreTest, OlderDatabaseGainsTheNewColumnsOnceAndKeepsItsRows) {
    {
        RawDatabase raw(path);
        // The older layout has seven columns and lacks mode, uid and gid. One row carries a hash
        // and the other NULL, so both kinds have to come through the upgrade.
        ASSERT_EQ(raw.exec("CREATE TABLE items (\n    id          TEXT PRIMARY KEY,\n    parentId    TEXT,\n"
                           "    name        TEXT NOT NULL,\n    size        INTEGER NOT NULL DEFAULT 0,\n"
                           "    mtime       REAL NOT NULL,\n    isDirectory INTEGER NOT NULL DEFAULT 0,\n"
                           "    hash        TEXT\n);"
                           "INSERT INTO items VALUES ('/old', '/', 'old', 42, 1700000000.5, 0, 'h1');"
                           "INSERT INTO items VALUES ('/dir', '/', 'dir', 0, 1700000001.0, 1, NULL);"
                           "PRAGMA user_version = 1;"),
                  SQLITE_OK);
    }
    // The first round upgrades the file and the second opens it already upgraded. Adding a column
    // that exists is an error in SQLite, so the second opening succeeds only if the step is
    // skipped.
    for (int round = 0; round < 2; ++round) {
        MetadataStore store(path);
        auto old = store.item("/old");
        ASSERT_TRUE(old);
        EXPECT_EQ(old->size, 42);
        EXPECT_EQ(old->hash, "h1");
        // The stored 1700000000.5 seconds come back as 1,700,000,000,500,000 microseconds,
        // fraction included.
        EXPECT_EQ(old->mtime, at(1'700'000'000'500'000));
        // Rows written before the columns existed must read as unknown, not as mode 0 or owner 0,
        // which are real values.
        EXPECT_FALSE(old->mode);
        EXPECT_FALSE(old->uid);
        EXPECT_FALSE(old->gid);
        EXPECT_THAT(ids(store.children("/")), ElementsAre("/dir", "/old"));
        RawDatabase raw(path);
        // Seven old columns plus three new ones; the count stays 10 in the second round as well.
        EXPECT_EQ(raw.value("SELECT count(*) FROM pragma_table_info('items');"), "10");
        EXPECT_EQ(raw.value("PRAGMA user_version;"), "3");
    }
}

TEST_F(MetadataStoreTest, UnopenablePathThrowsOpenFailedWithThePath) {
    // SQLite creates a missing database file but not a missing folder, so opening this path has to
    // fail.
    const std::string missing = folder.file("no-such-folder/metadata.sqlite");
    auto error = storeErrorOf([&] { MetadataStore store(missing); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), MetadataStoreError::Kind::openFailed);
    // For openFailed the payload is the path, whereas the prepare and step failures tested below
    // carry SQLite's message.
    EXPECT_EQ(error->payload(), missing);
}

TEST_F(MetadataStoreTest, FileThatIsNotADatabaseFailsClearlyAndIsLeftAlone) {
    const std::string garbage(8192, 'x');
    writeFileBytes(path, garbage);
    auto error = storeErrorOf([&] { MetadataStore store(path); });
    ASSERT_TRUE(error);
    // SQLite looks at the content of a file when it is first needed, not when it is opened, so the
    // error comes from an early statement. Either stage of running that statement is accepted.
    EXPECT_TRUE(error->kind() == MetadataStoreError::Kind::prepareFailed ||
                error->kind() == MetadataStoreError::Kind::stepFailed);
    EXPECT_EQ(error->payload(), "file is not a database");
    // Comparing the bytes shows that the failed opening neither started a new database over the
    // file nor changed any part of it.
    EXPECT_EQ(readFileBytes(path), garbage);
}

TEST_F(MetadataStoreTest, TruncatedDatabaseNeverCrashes) {
    {
        MetadataStore store(path);
        std::vector<CloudItem> items;
        for (int i = 0; i < 300; ++i) {
            auto item = makeItem("/d/f" + std::to_string(i), "/d", "f" + std::to_string(i));
            // Padding that spreads the rows over many pages: 300 hashes of 200 bytes are 60,000
            // bytes alone, well above the 16,384 asserted below.
            item.hash = std::string(200, 'h');
            items.push_back(item);
        }
        store.replaceChildren("/d", items, at(5'000'000));
        store.setXattr("/d/f1", "user.a", bytes("v"));
    }
    // Read after the store has closed, when the log has been copied back, so these bytes are the
    // complete database.
    const std::string whole = readFileBytes(path);
    ASSERT_GT(whole.size(), 16384u);
    // The cuts fall at an empty file, inside SQLite's 100-byte header, right after it, after one
    // page of the default 4096 bytes, one byte into the next page, halfway, and short of the tail.
    for (std::size_t length : {std::size_t(0), std::size_t(10), std::size_t(100), std::size_t(4096),
                               std::size_t(4097), whole.size() / 2, whole.size() - 1000}) {
        SCOPED_TRACE(length);
        writeFileBytes(path, whole.substr(0, length));
        // A log left by an earlier round could supply pages that were cut from the file and so
        // hide the truncation.
        std::filesystem::remove(path + "-wal");
        std::filesystem::remove(path + "-shm");
        try {
            MetadataStore store(path);
            try {
                // A file of length 0 is a valid new database, so the store makes its tables and
                // lists nothing. At the other lengths the answer is 300 items or an error, never a
                // shorter list.
                auto listed = store.children("/d");
                // A listing that comes back is whole.
                EXPECT_EQ(listed.size(), length == 0 ? 0u : 300u);
            } catch (const MetadataStoreError& error) {
                EXPECT_EQ(error.kind(), MetadataStoreError::Kind::stepFailed);
            }
            try {
                // The results don't matter here. Reads and writes on a damaged file may succeed or
                // throw the store's own error; another exception type would escape and fail the
                // test.
                store.itemCount();
                store.upsert(makeItem("/new", "/", "new"));
                store.xattrNames("/d/f1");
            } catch (const MetadataStoreError&) {
            }
        } catch (const MetadataStoreError& error) {
            EXPECT_NE(error.kind(), MetadataStoreError::Kind::notOpen);
        }
    }
}

// MARK: - Items

TEST_F(MetadataStoreTest, ItemsRoundTripEveryField) {
    MetadataStore store(path);
    // The values sit at edges: a root without parent, a size beyond 32 bits, a uid that would turn
    // negative as a signed 32-bit number, a time before 1970, and an empty hash and a zero mode
    // that must not come back as absent.
    const std::vector<CloudItem> cases = {
        CloudItem{"/", std::nullopt, "/", 0, at(1'700'000'000'000'000), true, std::nullopt, 040755u, 0u, 0u},
        CloudItem{"/full", "/", "full", 9'000'000'000, at(1'765'432'109'876'543), false, "sha:abc", 0100644u,
                  0xFFFFFFFFu, 1000u},
        CloudItem{"/zero-mode", "/", "zero-mode", 0, at(-1'000'000), false, "", 0u, std::nullopt, std::nullopt},
        CloudItem{"/caf\u00e9 \u2603", "/", "caf\u00e9 \u2603", 1, at(1), false, std::nullopt, std::nullopt, 5u,
                  std::nullopt},
    };
    for (const auto& item : cases) store.upsert(item);
    for (const auto& item : cases) {
        SCOPED_TRACE(item.id);
        auto back = store.item(item.id);
        ASSERT_TRUE(back);
        // Compares whole items, microseconds included. The time column is a double of seconds,
        // whose steps near 1.7 billion are about 0.24 microseconds, so the value survives if
        // reading rounds to the nearest microsecond; cutting off the fraction could lose one.
        EXPECT_EQ(*back, item);
    }
    // The stored name uses the single character U+00E9, the lookup an "e" followed by U+0301. They
    // look alike but differ in bytes, so no row is found.
    EXPECT_EQ(store.item("/caf\u0065\u0301 \u2603"), std::nullopt) << "ids compare by bytes in the database";
    EXPECT_EQ(store.itemCount(), 4);
}

TEST_F(MetadataStoreTest, UpsertReplacesAndLookupsByParentAndName) {
    MetadataStore store(path);
    store.upsert(makeItem("/a", "/", "a"));
    // Same id with another size and kind: the row is replaced, so the count below stays at 1.
    auto replacement = makeItem("/a", "/", "a", true);
    replacement.size = 99;
    store.upsert(replacement);
    EXPECT_EQ(store.itemCount(), 1);
    EXPECT_EQ(store.item("/a"), replacement);

    store.upsert(makeItem("/", std::nullopt, "/", true));
    // The root has a NULL parent. In SQL, parentId = NULL is never true, so a lookup without a
    // parent needs a comparison that matches NULL.
    EXPECT_EQ(store.item(std::nullopt, "/")->id, "/");
    EXPECT_EQ(store.item(std::optional<std::string>("/"), "a")->id, "/a");
    EXPECT_FALSE(store.item(std::optional<std::string>("/"), "A")) << "names compare case-sensitively";
    // The item "a" exists, but under "/". A missing parent means the top level here, not any
    // parent.
    EXPECT_FALSE(store.item(std::nullopt, "a"));
    EXPECT_FALSE(store.item("/missing"));
}

TEST_F(MetadataStoreTest, ChildrenByParentInNoCaseOrder) {
    MetadataStore store(path);
    store.upsert(makeItem("/", std::nullopt, "/", true));
    store.upsert(makeItem("/b", "/", "b"));
    store.upsert(makeItem("/A", "/", "A"));
    store.upsert(makeItem("/a", "/", "a"));
    store.upsert(makeItem("/d/B", "/d", "B"));
    store.upsert(makeItem("/d/a", "/d", "a"));

    EXPECT_THAT(ids(store.children(std::nullopt)), ElementsAre("/"));
    auto root = names(store.children("/"));
    ASSERT_EQ(root.size(), 3u);
    EXPECT_EQ(root[2], "b");
    // "A" and "a" are equal when case is ignored, so their order between themselves is left open
    // and only their place before "b" is fixed.
    EXPECT_THAT(std::vector<std::string>(root.begin(), root.begin() + 2), UnorderedElementsAre("A", "a"));
    // Plain byte order would put "B" (0x42) before "a" (0x61); the expected order shows that case
    // is ignored.
    EXPECT_THAT(names(store.children("/d")), ElementsAre("a", "B"));
    // A parent that was never stored gives an empty list rather than an error.
    EXPECT_TRUE(store.children("/nothing").empty());
}

// MARK: - Listings

TEST_F(MetadataStoreTest, ReplaceChildrenRemovesUnlistedChildrenAndRecordsTheTime) {
    MetadataStore store(path);
    store.replaceChildren("/d", {makeItem("/d/keep", "/d", "keep"), makeItem("/d/gone", "/d", "gone", true)},
                          at(1'000'000));
    // A row below the child that is about to vanish, used to tell the removal of rows from the
    // removal of attributes.
    store.upsert(makeItem("/d/gone/inner", "/d/gone", "inner"));
    store.setXattr("/d/gone", "user.x", bytes("1"));
    store.setXattr("/d/gone/inner", "user.x", bytes("2"));
    // Shares the beginning of "/d/gone" without lying under it, so it catches a prefix match that
    // forgets the slash.
    store.setXattr("/d/gonex", "user.x", bytes("3"));
    store.setXattr("/d/keep", "user.x", bytes("4"));

    auto kept = makeItem("/d/keep", "/d", "keep");
    kept.size = 77;
    // The second listing names "keep" with a new size, adds "new" and leaves out "gone", which
    // covers update, insert and removal in one call.
    store.replaceChildren("/d", {kept, makeItem("/d/new", "/d", "new")}, at(2'500'000));

    EXPECT_THAT(ids(store.children("/d")), ElementsAre("/d/keep", "/d/new"));
    EXPECT_EQ(store.item("/d/keep")->size, 77);
    EXPECT_EQ(store.syncedAt("/d"), at(2'500'000));
    // Only the removed child's own row goes; its subtree's attributes go with it.
    EXPECT_TRUE(store.item("/d/gone/inner"));
    // Attributes go by path, so those of "/d/gone/inner" are dropped although its item row was
    // just seen to remain.
    EXPECT_FALSE(store.xattr("/d/gone", "user.x"));
    EXPECT_FALSE(store.xattr("/d/gone/inner", "user.x"));
    EXPECT_EQ(store.xattr("/d/gonex", "user.x"), bytes("3"));
    EXPECT_EQ(store.xattr("/d/keep", "user.x"), bytes("4"));

    // An empty listing is still a listing: the children go and the time is recorded, which tells
    // an empty folder from one never listed.
    store.replaceChildren("/d", {}, at(3'000'000));
    EXPECT_TRUE(store.children("/d").empty());
    EXPECT_EQ(store.syncedAt("/d"), at(3'000'000));

    // A listing without a parent is that of the top level; its time is found under "/" as well as
    // under the empty string.
    store.replaceChildren(std::nullopt, {makeItem("/", std::nullopt, "/", true)}, at(4'000'000));
    EXPECT_EQ(store.syncedAt("/"), at(4'000'000));
    EXPECT_EQ(store.syncedAt(""), at(4'000'000));
}

TEST_F(MetadataStoreTest, FailedReplaceChildrenLeavesThePreviousListing) {
    MetadataStore store(path);
    store.replaceChildren("/d", {makeItem("/d/1", "/d", "1"), makeItem("/d/2", "/d", "2")}, at(1'000'000));
    {
        RawDatabase raw(path);
        // The trigger refuses the last of the three new items, so by then old rows may be gone and
        // new ones written. That is the half-done state the rollback has to undo.
        ASSERT_EQ(raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON items WHEN NEW.id = '/d/c' "
                           "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;"),
                  SQLITE_OK);
    }
    auto error = storeErrorOf([&] {
        store.replaceChildren(
            "/d", {makeItem("/d/a", "/d", "a"), makeItem("/d/b", "/d", "b"), makeItem("/d/c", "/d", "c")},
            at(9'000'000));
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), MetadataStoreError::Kind::stepFailed);
    // The payload is the text given to RAISE, which shows that the error came from the trigger and
    // not from some other failing step.
    EXPECT_EQ(error->payload(), "refused by test");
    EXPECT_THAT(ids(store.children("/d")), ElementsAre("/d/1", "/d/2"));
    // The listing time belongs to the same transaction as the rows. Had it moved to 9 seconds, the
    // old children would pass for a fresh listing.
    EXPECT_EQ(store.syncedAt("/d"), at(1'000'000));
    EXPECT_FALSE(store.item("/d/a"));
    // The store goes on working after the rollback.
    store.replaceChildren("/d", {makeItem("/d/a", "/d", "a")}, at(9'000'000));
    EXPECT_THAT(ids(store.children("/d")), ElementsAre("/d/a"));
}

TEST_F(MetadataStoreTest, MarkAllStaleKeepsDirectoriesListed) {
    MetadataStore store(path);
    store.replaceChildren("/d", {}, at(1'234'000'000));
    store.markAllStale();
    // Stale is expressed as the time 0, not as a missing row, so the folder still counts as
    // listed. A folder that was never listed has no time at all.
    EXPECT_EQ(store.syncedAt("/d"), at(0));
    EXPECT_TRUE(store.isDirectorySynced("/d"));
    EXPECT_FALSE(store.syncedAt("/never"));
    EXPECT_FALSE(store.isDirectorySynced("/never"));
}

// MARK: - Removal

TEST_F(MetadataStoreTest, RemoveTakesTheSubtreeItsListingTimeAndAttributes) {
    MetadataStore store(path);
    for (auto item : {makeItem("/a", "/", "a", true), makeItem("/a/b", "/a", "b", true),
                      makeItem("/a/b/c", "/a/b", "c"), makeItem("/ab", "/", "ab")})
        store.upsert(item);
    // Gives both folders a listing time, so the test can see which of the two the removal takes.
    store.replaceChildren("/a", {makeItem("/a/b", "/a", "b", true)}, at(1));
    store.replaceChildren("/a/b", {makeItem("/a/b/c", "/a/b", "c")}, at(2));
    // "/a/x" has an attribute but no item row, so its removal below shows that attributes are
    // found by path and not through the items.
    for (const char* p : {"/a", "/a/b", "/a/x", "/ab"}) store.setXattr(p, "user.k", bytes(p));

    store.remove("/a");

    EXPECT_FALSE(store.item("/a"));
    EXPECT_FALSE(store.item("/a/b"));
    EXPECT_FALSE(store.item("/a/b/c"));
    // Begins with "/a" but is a sibling, so neither its row nor its attribute may be touched.
    EXPECT_TRUE(store.item("/ab"));
    EXPECT_FALSE(store.isDirectorySynced("/a"));
    EXPECT_TRUE(store.isDirectorySynced("/a/b")) << "only the removed item's own listing time goes";
    EXPECT_FALSE(store.xattr("/a", "user.k"));
    EXPECT_FALSE(store.xattr("/a/b", "user.k"));
    EXPECT_FALSE(store.xattr("/a/x", "user.k"));
    EXPECT_EQ(store.xattr("/ab", "user.k"), bytes("/ab"));
}

TEST_F(MetadataStoreTest, RemoveEndsOnParentLinksThatFormACycle) {
    MetadataStore store(path);
    // This item is its own parent, and "/p" and "/q" further down are each other's. A walk down
    // the parent links that doesn't notice what it has visited would never end.
    store.upsert(makeItem("/loop", "/loop", "loop"));
    store.upsert(makeItem("/loop/x", "/loop", "x"));
    store.upsert(makeItem("/p", "/q", "p"));
    store.upsert(makeItem("/q", "/p", "q"));
    store.upsert(makeItem("/other", "/", "other"));
    store.remove("/loop");
    store.remove("/p");
    // Five rows went in; removing "/loop" takes two and removing "/p" takes two, which leaves
    // "/other".
    EXPECT_EQ(store.itemCount(), 1);
    EXPECT_TRUE(store.item("/other"));
}

// MARK: - Extended attributes

TEST_F(MetadataStoreTest, AttributeValuesNamesAndRemoval) {
    MetadataStore store(path);
    // A store without any attribute answers without asking its table, until one is set.
    EXPECT_FALSE(store.holdsXattrs());
    EXPECT_FALSE(store.xattr("/f", "user.b"));
    EXPECT_TRUE(store.xattrNames("/f").empty());
    EXPECT_FALSE(store.removeXattr("/f", "user.b"));
    // An empty value is a value: it is read back as empty bytes, while a missing attribute gives
    // no value at all.
    store.setXattr("/f", "user.empty", {});
    EXPECT_TRUE(store.holdsXattrs());
    store.setXattr("/f", "user.b", bytes("2"));
    // Differs from "user.b" in case alone and must become a second attribute, not replace the
    // first.
    store.setXattr("/f", "user.B", bytes("1"));
    // The zero bytes at the start and the end show that the length travels with the value; treated
    // as a C string it would be empty.
    const Bytes binary = {0, 1, 2, 0xFF, 0};
    store.setXattr("/f", "user.bin", binary);
    store.setXattr("/f", "user.b", bytes("replaced"));

    EXPECT_EQ(store.xattr("/f", "user.empty"), Bytes{});
    EXPECT_EQ(store.xattr("/f", "user.bin"), binary);
    EXPECT_EQ(store.xattr("/f", "user.b"), bytes("replaced"));
    EXPECT_FALSE(store.xattr("/f", "user.missing"));
    // Names come in byte order: "B" (0x42) sorts before "b" (0x62), and "user.b" before "user.bin"
    // because it is a prefix of it.
    EXPECT_THAT(store.xattrNames("/f"), ElementsAre("user.B", "user.b", "user.bin", "user.empty"));
    EXPECT_TRUE(store.xattrNames("/g").empty());

    EXPECT_FALSE(store.removeXattr("/f", "user.missing"));
    // The result tells whether there was something to remove, so the same call made again answers
    // false.
    EXPECT_TRUE(store.removeXattr("/f", "user.b"));
    EXPECT_FALSE(store.removeXattr("/f", "user.b"));
    EXPECT_THAT(store.xattrNames("/f"), ElementsAre("user.B", "user.bin", "user.empty"));
    // Opened again, the store finds them.
    MetadataStore reopened(path);
    EXPECT_TRUE(reopened.holdsXattrs());
    EXPECT_EQ(reopened.xattr("/f", "user.bin"), binary);
}

TEST_F(MetadataStoreTest, MovingAttributesCarriesTheSubtreeOnly) {
    struct Case {
        std::string from, to;
        // A child expected to move with its parent, the place it must arrive at, a sibling that
        // must stay, and a path under the target whose old attribute must vanish.
        std::string fromChild, toChild, neighbour, toChildBefore;
    };
    // The accented case has lengths that differ in bytes and characters: "/é" is 3 bytes but 2
    // characters. If the rest of "/é/x" were cut after 3 characters instead of 2, the slash would
    // be lost and the child would land at "/èèx" instead of "/èè/x".
    const std::vector<Case> cases = {
        {"/a", "/b", "/a/x", "/b/x", "/ab", "/b/old"},
        {"/\u00e9", "/\u00e8\u00e8", "/\u00e9/x", "/\u00e8\u00e8/x", "/\u00e9b", "/\u00e8\u00e8/old"},
        // Wildcards of LIKE are plain characters here.
        {"/a_%", "/z", "/a_%/x", "/z/x", "/ab%", "/z/old"},
        // Bytes that are not UTF-8 are counted as the database counts them.
        {"/\xff\xc3", "/\xe2\x82", "/\xff\xc3/\x80x", "/\xe2\x82/\x80x", "/\xff\xc3\x80", "/\xe2\x82/old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from + " -> " + c.to);
        // Each case gets its own database, so attributes from one can't satisfy or spoil the
        // checks of the next.
        TempFolder own;
        MetadataStore store(own.file("m.sqlite"));
        store.setXattr(c.from, "user.k", bytes("self"));
        store.setXattr(c.fromChild, "user.k", bytes("child"));
        store.setXattr(c.neighbour, "user.k", bytes("neighbour"));
        // The target already has attributes, on itself and below. A move replaces them as a rename
        // over an existing path does, instead of mixing old and new.
        store.setXattr(c.to, "user.stale", bytes("stale"));
        store.setXattr(c.toChildBefore, "user.k", bytes("stale"));

        store.moveXattrs(c.from, c.to);

        EXPECT_EQ(store.xattr(c.to, "user.k"), bytes("self"));
        EXPECT_EQ(store.xattr(c.toChild, "user.k"), bytes("child"));
        EXPECT_EQ(store.xattr(c.neighbour, "user.k"), bytes("neighbour"));
        EXPECT_FALSE(store.xattr(c.to, "user.stale"));
        EXPECT_FALSE(store.xattr(c.toChildBefore, "user.k"));
        EXPECT_TRUE(store.xattrNames(c.from).empty());
        EXPECT_TRUE(store.xattrNames(c.fromChild).empty());
    }
}

TEST_F(MetadataStoreTest, RemovingAttributesUnderAPathWithWildcardCharacters) {
    MetadataStore store(path);
    // As LIKE patterns, "/a_" would also match "/ab" and "/a%" would match everything beginning
    // with "/a". The neighbours without wildcards are there to show that neither happens.
    for (const char* p : {"/a_", "/a_/x", "/ab", "/ab/x", "/a%", "/a%/x", "/aZZ/x"}) store.setXattr(p, "user.k", {});
    store.removeXattrs("/a_");
    store.removeXattrs("/a%");
    EXPECT_FALSE(store.xattr("/a_", "user.k"));
    EXPECT_FALSE(store.xattr("/a_/x", "user.k"));
    EXPECT_FALSE(store.xattr("/a%/x", "user.k"));
    EXPECT_TRUE(store.xattr("/ab", "user.k"));
    EXPECT_TRUE(store.xattr("/ab/x", "user.k"));
    EXPECT_TRUE(store.xattr("/aZZ/x", "user.k"));
    // The root already ends in a slash. Building its subtree prefix by adding another would give
    // "//" and miss "/ab/x".
    store.removeXattrs("/");
    EXPECT_FALSE(store.xattr("/ab/x", "user.k"));
}

TEST(SQLiteCharacterCount, AgreesWithTheDatabase) {
    RawDatabase raw(":memory:");
    // Besides well-formed text there are lead bytes without continuation, continuation bytes
    // without lead, and a sequence cut short. For valid text the result is plain: "é/x" is 4 bytes
    // and counts 3, the snowman and the emoji are 7 bytes and count 2.
    for (std::string text : {std::string(""), std::string("abc"), std::string("\u00e9/x"), std::string("\u2603\U0001F600"),
                             std::string("\xff\xc3"), std::string("\x80\x80z"), std::string("\xc3\x80\x80\x80"),
                             std::string("\xe2\x82")}) {
        sqlite3_stmt* statement = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(raw.handle(), "SELECT length(?);", -1, &statement, nullptr), SQLITE_OK);
        // Bound as text, because for a blob length() would count bytes. The size is passed
        // explicitly, and SQLITE_TRANSIENT has SQLite take its own copy.
        sqlite3_bind_text(statement, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int64(statement, 0), sqliteCharacterCount(text)) << text;
        sqlite3_finalize(statement);
    }
}

// MARK: - Clearing

TEST_F(MetadataStoreTest, ClearListingsEmptiesItemsAndListingsButKeepsAttributes) {
    MetadataStore store(path);
    std::vector<CloudItem> many;
    for (int i = 0; i < 100; ++i) many.push_back(makeItem("/d/" + std::to_string(i), "/d", std::to_string(i)));
    store.replaceChildren("/d", many, at(1));
    store.setXattr("/d/1", "user.k", bytes("v"));
    store.clearListings();
    // Items and listing times are both emptied; if a time stayed behind, the folder would pass for
    // listed and empty.
    EXPECT_EQ(store.itemCount(), 0);
    EXPECT_FALSE(store.isDirectorySynced("/d"));
    // Attributes are not part of a listing and could not be fetched again with one, so the
    // attribute outlives the item row it belonged to.
    EXPECT_EQ(store.xattr("/d/1", "user.k"), bytes("v"));
    // Still usable afterwards.
    store.upsert(makeItem("/x", "/", "x"));
    EXPECT_EQ(store.itemCount(), 1);
}

TEST_F(MetadataStoreTest, ASecondStoreClearsTheFileWhileTheFirstIsOpen) {
    MetadataStore mounted(path);
    mounted.replaceChildren("/", {makeItem("/a", "/", "a"), makeItem("/b", "/", "b")}, at(1));
    mounted.setXattr("/a", "user.k", bytes("v"));
    EXPECT_EQ(mounted.children("/").size(), 2u);  // its statements are prepared and cached now
    {
        MetadataStore clearing(path);
        // The deletion happens on another connection, so the first store gets no call that would
        // tell it to drop what it remembers.
        clearing.deleteAll();
        clearing.exec("PRAGMA wal_checkpoint(TRUNCATE);");
        // VACUUM rebuilds the whole file, so the first store's prepared statements meet a database
        // whose pages have been rearranged.
        clearing.exec("VACUUM;");
    }
    // The same listing was read before with two entries. An answer taken from memory without
    // noticing the other connection's change would still show them.
    EXPECT_TRUE(mounted.children("/").empty());
    EXPECT_EQ(mounted.xattr("/a", "user.k"), bytes("v"));
    mounted.upsert(makeItem("/c", "/", "c"));
    EXPECT_EQ(mounted.itemCount(), 1);
}

TEST_F(MetadataStoreTest, ExecReportsBadStatements) {
    MetadataStore store(path);
    auto error = storeErrorOf([&] { store.exec("NOT SQL AT ALL;"); });
    ASSERT_TRUE(error);
    // Text that doesn't parse fails while the statement is being prepared, before anything runs.
    EXPECT_EQ(error->kind(), MetadataStoreError::Kind::prepareFailed);
    EXPECT_THAT(error->payload(), ::testing::HasSubstr("syntax error"));
    EXPECT_NO_THROW(store.exec("PRAGMA wal_checkpoint(TRUNCATE);"));
}

// MARK: - Damaged databases and locks

namespace {

// Overwrites every page of the file (but the first, which holds the schema) that contains `marker`.
int damagePagesContaining(const std::string& path, const std::string& marker) {
    std::string data = readFileBytes(path);
    // SQLite's header takes the first 100 bytes, so anything shorter has no page size to read.
    if (data.size() < 100) return 0;
    // The page size is stored at offset 16 with the high byte first: the bytes 0x10 and 0x00 give
    // 4096. The casts keep a byte above 0x7F from becoming negative.
    std::size_t pageSize = (static_cast<unsigned char>(data[16]) << 8) | static_cast<unsigned char>(data[17]);
    // 65536 doesn't fit into two bytes, so the file format writes it as 1.
    if (pageSize == 1) pageSize = 65536;
    int damaged = 0;
    for (std::size_t offset = pageSize; offset + pageSize <= data.size(); offset += pageSize) {
        // The search starts at this page but may find the marker in a later one, so the position
        // is compared with the end of this page. When nothing is found, npos is larger than any
        // position and fails the comparison too.
        if (data.find(marker, offset) < offset + pageSize - marker.size()) {
            // The first byte of a table or index page tells its kind, and 0x5a is none of the
            // kinds SQLite knows, so reading such a page is reported as corruption.
            std::fill(data.begin() + static_cast<std::ptrdiff_t>(offset),
                      data.begin() + static_cast<std::ptrdiff_t>(offset + pageSize), '\x5a');
            ++damaged;
        }
    }
    writeFileBytes(path, data);
    // The count lets the caller assert that something was damaged, since otherwise its later
    // checks would run against an intact file.
    return damaged;
}

}  // namespace

TEST_F(MetadataStoreTest, DamagedPagesMakeListingsFailInsteadOfShrinking) {
    const std::string marker = "DAMAGE-ME-";
    {
        MetadataStore store(path);
        std::vector<CloudItem> items;
        for (int i = 0; i < 200; ++i) {
            auto item = makeItem("/big/" + std::to_string(i), "/big", "n" + std::to_string(i));
            // The long hash spreads the 200 rows over many pages: 200 times 610 bytes is 122,000
            // bytes, and each row carries the marker.
            item.hash = marker + std::string(600, 'h');
            items.push_back(item);
        }
        store.replaceChildren("/big", items, at(7'000'000));
        for (int i = 0; i < 200; ++i) store.setXattr("/big", "user." + marker + std::to_string(i), Bytes(600, 7));
    }  // the last connection going away checkpoints the WAL into the file
    // If a log still existed, it could serve intact copies of the pages about to be overwritten.
    ASSERT_FALSE(std::filesystem::exists(path + "-wal"));
    ASSERT_GT(damagePagesContaining(path, marker), 0);

    MetadataStore store(path);
    // The rows on undamaged pages could still be read, but returning them would make files seem to
    // have vanished, so the whole listing has to fail.
    auto listing = storeErrorOf([&] { store.children("/big"); });
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->kind(), MetadataStoreError::Kind::stepFailed);
    EXPECT_THAT(listing->payload(), ::testing::HasSubstr("malformed"));

    auto attributeNames = storeErrorOf([&] { store.xattrNames("/big"); });
    ASSERT_TRUE(attributeNames);
    EXPECT_EQ(attributeNames->kind(), MetadataStoreError::Kind::stepFailed);

    // A new listing can't be laid over an unreadable old one.
    auto replacing = storeErrorOf([&] { store.replaceChildren("/big", {makeItem("/big/0", "/big", "n0")}, at(8)); });
    ASSERT_TRUE(replacing);
    EXPECT_EQ(replacing->kind(), MetadataStoreError::Kind::stepFailed);
    // The old time is still there, so the failed replacement left no trace that would make the
    // folder look freshly listed.
    EXPECT_EQ(store.syncedAt("/big"), at(7'000'000));
}

TEST_F(MetadataStoreTest, WriteWhileAnotherConnectionHoldsTheLockFailsAfterTheBusyTimeOut) {
    MetadataStore store(path);
    store.upsert(makeItem("/a", "/", "a"));
    RawDatabase other(path);
    // BEGIN IMMEDIATE takes the write lock at once and keeps it until the rollback, so the store's
    // next write can't get through.
    ASSERT_EQ(other.exec("BEGIN IMMEDIATE; INSERT INTO items (id, name, mtime) VALUES ('/held', 'held', 0);"),
              SQLITE_OK);
    const auto start = std::chrono::steady_clock::now();
    auto error = storeErrorOf([&] { store.upsert(makeItem("/b", "/", "b")); });
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), MetadataStoreError::Kind::stepFailed);
    EXPECT_EQ(error->payload(), "database is locked");
    // The lower bound separates waiting for the lock from giving up at the first refusal.
    EXPECT_GE(waited, std::chrono::milliseconds(1500)) << "waits for the busy time-out first";
    // Readers go on under the write-ahead journal.
    EXPECT_TRUE(store.item("/a"));
    ASSERT_EQ(other.exec("ROLLBACK;"), SQLITE_OK);
    store.upsert(makeItem("/b", "/", "b"));
    // The held row went with the rollback, so the count is made up of "/a" and "/b". The upsert
    // that failed also left nothing that blocks the second try.
    EXPECT_EQ(store.itemCount(), 2);
}

TEST_F(MetadataStoreTest, TheWriteAheadLogIsCopiedBackWhileCommitsGoOn) {
    // Each upsert is a commit of a few pages; 4,000 of them write some 16,000 log frames.
    MetadataStore store(path);
    for (int i = 0; i < 4000; ++i) store.upsert(makeItem("/f" + std::to_string(i), "/", "f" + std::to_string(i)));
    // The log is copied back and begun again as it fills: it never holds more than a few
    // thousand frames, and the rows reach the database file itself.
    struct stat log {};
    ASSERT_EQ(::stat((path + "-wal").c_str(), &log), 0);
    // The bound is 25,165,824 bytes. With 4096-byte pages a frame takes 4120 bytes, so that is
    // about 6,100 frames, while 16,000 frames in a log that is never restarted would need some 66
    // million bytes.
    EXPECT_LT(log.st_size, 24 << 20);
    struct stat database {};
    ASSERT_EQ(::stat(path.c_str(), &database), 0);
    // More than 65,536 bytes in the main file show that rows have been copied out of the log while
    // the store is still open.
    EXPECT_GT(database.st_size, 64 << 10);
    EXPECT_EQ(store.itemCount(), 4000);
    // Another connection sees them all.
    EXPECT_EQ(RawDatabase(path).value("SELECT COUNT(*) FROM items;"), "4000");
}

// MARK: - Concurrency

TEST_F(MetadataStoreTest, ManyThreadsShareOneStore) {
    MetadataStore store(path);
    constexpr int kThreads = 8;
    constexpr int kRounds = 40;
    // Raised from several threads at once, hence atomic.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop changes it. The rest may be
        // captured by reference, as the threads are joined before those variables go away.
        threads.emplace_back([&, t] {
            // Each thread works in a folder of its own, so it can predict its listing exactly
            // although the store is shared.
            const std::string dir = "/t" + std::to_string(t);
            try {
                for (int round = 0; round < kRounds; ++round) {
                    std::vector<CloudItem> listing;
                    // The listings grow from one to five entries and start again, so a replacement
                    // sometimes adds children and sometimes takes them away.
                    for (int i = 0; i <= round % 5; ++i)
                        listing.push_back(makeItem(dir + "/" + std::to_string(i), dir, std::to_string(i)));
                    store.replaceChildren(dir, listing, at(round));
                    store.upsert(makeItem(dir + "/extra", dir, "extra"));
                    store.setXattr(dir + "/0", "user.round", bytes(std::to_string(round)));
                    const auto children = store.children(dir);
                    // The new listing dropped the previous round's "extra" and the upsert put it
                    // back, hence one more than was listed.
                    if (children.size() != listing.size() + 1) ++failures;
                    // The child "0" is part of each listing, so replacing the listing doesn't take
                    // its attribute away.
                    if (store.xattr(dir + "/0", "user.round") != bytes(std::to_string(round))) ++failures;
                    // Source and target are the same path, an edge case where clearing the target
                    // first would delete what is to be moved.
                    if (round % 10 == 0) store.moveXattrs(dir + "/0", dir + "/0");
                }
            } catch (const std::exception& error) {
                // An exception that left the thread's function would end the whole process, so it
                // is turned into a test failure here.
                ADD_FAILURE() << error.what();
                ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    for (int t = 0; t < kThreads; ++t) {
        const std::string dir = "/t" + std::to_string(t);
        // The last round is 39, and 39 % 5 is 4, so it listed five children; with "extra" that
        // makes 6, the same as 4 + 2.
        EXPECT_EQ(store.children(dir).size(), static_cast<std::size_t>((kRounds - 1) % 5 + 2));
        EXPECT_EQ(store.syncedAt(dir), at(kRounds - 1));
    }
}

// MARK: - Batched commits

namespace {

// A store whose batches commit only when asked (or when it goes away).
MetadataStore::Options heldBatches() {
    MetadataStore::Options options;
    // An hour is far longer than a test runs, so the window can't end by itself and a commit seen
    // in the file has another cause.
    options.batchWindow = std::chrono::hours(1);
    return options;
}

// Opens a new connection for each call, which sees committed rows alone. The count comes back as
// text, and the table name is joined into the statement because SQL can't bind it as a parameter.
std::string committedCount(const std::string& path, const std::string& table = "items") {
    return RawDatabase(path).value("SELECT COUNT(*) FROM " + table + ";");
}

}  // namespace

TEST_F(MetadataStoreTest, ABatchedChangeIsReadAtOnceAndCommittedLater) {
    MetadataStore store(path, heldBatches());
    store.replaceChildren("/d", {makeItem("/d/a", "/d", "a"), makeItem("/d/b", "/d", "b")}, at(5'000'000));
    auto changed = makeItem("/d/a", "/d", "a");
    changed.size = 999;
    store.upsert(changed);
    store.upsert(makeItem("/d/c", "/d", "c"));
    store.remove("/d/b");
    // The last change in the batch sets the listing time to 0, although the listing it affects
    // hasn't been committed either.
    store.markAllStale();

    // Every read of the store sees the changes...
    ASSERT_TRUE(store.item("/d/a"));
    EXPECT_EQ(store.item("/d/a")->size, 999);
    EXPECT_FALSE(store.item("/d/b"));
    EXPECT_EQ(store.item(std::optional<std::string>("/d"), "c")->id, "/d/c");
    EXPECT_THAT(ids(store.children("/d")), ElementsAre("/d/a", "/d/c"));
    EXPECT_EQ(store.syncedAt("/d"), at(0));
    // Two were listed, one of them was overwritten, one added and one removed, which leaves "/d/a"
    // and "/d/c".
    EXPECT_EQ(store.itemCount(), 2);
    // ...while the file holds none of them yet.
    EXPECT_TRUE(store.hasPending());
    // The file has its tables but no rows: the store answers its own reads from changes that other
    // connections can't see yet.
    EXPECT_EQ(committedCount(path), "0");

    store.commitPending();
    EXPECT_FALSE(store.hasPending());
    RawDatabase raw(path);
    EXPECT_EQ(raw.value("SELECT size FROM items WHERE id = '/d/a';"), "999");
    EXPECT_EQ(raw.value("SELECT COUNT(*) FROM items;"), "2");
    // The column is REAL, so the time 0 is printed as "0.0" and not as "0".
    EXPECT_EQ(raw.value("SELECT syncedAt FROM directories WHERE id = '/d';"), "0.0");
}

TEST_F(MetadataStoreTest, TheStoresOwnThreadCommitsABatchAfterItsWindow) {
    MetadataStore::Options options;
    options.batchWindow = std::chrono::milliseconds(10);
    MetadataStore store(path, options);
    store.upsert(makeItem("/a", "/", "a"));
    EXPECT_TRUE(TolvenmarkTestEventually([&] { return committedCount(path) == "1"; }));
    EXPECT_FALSE(store.hasPending());
    // A second batch shows that the store's thread goes on waiting for work after its first
    // commit.
    store.upsert(makeItem("/b", "/", "b"));
    EXPECT_TRUE(TolvenmarkTestEventually([&] { return committedCount(path) == "2"; }));
}

TEST_F(MetadataStoreTest, ClosingTheStoreCommitsWhatIsPending) {
    {
        MetadataStore store(path, heldBatches());
        store.replaceChildren("/", {makeItem("/a", "/", "a"), makeItem("/b", "/", "b")}, at(7'000'000));
        // Batched after the listing that contains "/b", so the closing commit has to write both in
        // that order.
        store.remove("/b");
    }
    // With a window of an hour, the rows found here can have been committed by nothing but the
    // closing of the first store.
    MetadataStore reopened(path, heldBatches());
    EXPECT_THAT(ids(reopened.children("/")), ElementsAre("/a"));
    EXPECT_EQ(reopened.syncedAt("/"), at(7'000'000));
}

TEST_F(MetadataStoreTest, AttributeChangesCommitBeforeTheyReturnWithEverythingBatchedBefore) {
    MetadataStore store(path, heldBatches());
    store.upsert(makeItem("/a", "/", "a"));
    store.setXattr("/a", "user.k", bytes("v"));
    EXPECT_FALSE(store.hasPending());
    // The item was only batched, yet it is in the file: committing the attribute took along the
    // changes made before it.
    EXPECT_EQ(committedCount(path), "1");
    EXPECT_EQ(committedCount(path, "xattrs"), "1");
    store.upsert(makeItem("/b", "/", "b"));
    store.moveXattrs("/a", "/b");
    EXPECT_EQ(RawDatabase(path).value("SELECT path FROM xattrs;"), "/b");
    // The move committed "/b" as well, which was batched after the first attribute change.
    EXPECT_EQ(committedCount(path), "2");
    store.upsert(makeItem("/c", "/", "c"));
    EXPECT_TRUE(store.removeXattr("/b", "user.k"));
    EXPECT_EQ(committedCount(path, "xattrs"), "0");
    EXPECT_EQ(committedCount(path), "3");
}

TEST_F(MetadataStoreTest, AKilledProcessKeepsItsAttributesAndLosesAtMostItsLastBatch) {
    // The database as a killed mount command leaves it: the child commits an attribute (and what
    // was batched before it), batches more, and dies without any clean-up.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child opens the store itself after the fork, since SQLite connections must not be
        // carried from one process into another.
        MetadataStore store(path, heldBatches());
        store.replaceChildren("/", {makeItem("/before", "/", "before")}, at(2'000'000));
        store.setXattr("/before", "user.k", bytes("v"));
        // Batched after the attribute's commit, so this item and the listing after it are still
        // pending when the process dies. SIGKILL runs no destructors, so neither the closing
        // commit nor the folder's clean-up can take place.
        store.upsert(makeItem("/after", "/", "after"));
        store.replaceChildren("/d", {makeItem("/d/x", "/d", "x")}, at(3));
        ::kill(::getpid(), SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Makes sure the child died by the signal; a child that failed earlier would leave a different
    // database behind.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    MetadataStore store(path, heldBatches());
    EXPECT_EQ(store.xattr("/before", "user.k"), bytes("v"));
    EXPECT_TRUE(store.item("/before"));
    EXPECT_FALSE(store.item("/after"));
    // The listing of "/d" is lost together with its time. A time without its rows would make the
    // folder look empty and up to date.
    EXPECT_FALSE(store.isDirectorySynced("/d"));
    // Every listing counts as stale now, so the next listing of each folder is fetched again...
    EXPECT_EQ(store.syncedAt("/"), at(0));
    // ...and mends the cache.
    store.replaceChildren("/", {makeItem("/before", "/", "before"), makeItem("/after", "/", "after")}, at(4));
    EXPECT_THAT(ids(store.children("/")), ElementsAre("/after", "/before"));
}

TEST_F(MetadataStoreTest, AFailedChangeInABatchIsUndoneAloneAndTheBatchGoesOn) {
    {
        RawDatabase raw(path);
        // The trigger needs the items table to exist, so a store is opened first to create it.
        MetadataStore schema(path);  // makes the tables
        ASSERT_EQ(raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON items WHEN NEW.id IN ('/d/c', '/e/c') "
                           "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;"),
                  SQLITE_OK);
    }
    MetadataStore store(path, heldBatches());
    store.replaceChildren("/d", {makeItem("/d/1", "/d", "1"), makeItem("/d/2", "/d", "2")}, at(1'000'000));
    // Commits the first listing, so that it is the state the failed changes have to fall back to.
    store.commitPending();

    // A change written on its caller's path fails there and leaves what was before.
    auto error = storeErrorOf([&] { store.upsert(makeItem("/e/c", "/e", "c")); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->payload(), "refused by test");

    // A listing is answered at once and written later: a failure then can't reach its caller, so the
    // listing is undone alone and its folder counts as stale (its next use lists it again).
    store.replaceChildren("/d", {makeItem("/d/a", "/d", "a"), makeItem("/d/c", "/d", "c")}, at(9'000'000));
    // The listing is answered from memory while it waits to be written, so the item the trigger
    // will refuse still shows.
    EXPECT_THAT(ids(store.children("/d")), ElementsAre("/d/a", "/d/c"));
    store.upsert(makeItem("/d/3", "/d", "3"));  // writes the pending listing first
    // Writing the pending listing failed and was undone, which brings back "1" and "2"; the upsert
    // that set it off still succeeds and adds "3".
    EXPECT_THAT(ids(store.children("/d")), ElementsAre("/d/1", "/d/2", "/d/3"));
    EXPECT_FALSE(store.item("/d/a"));
    // Neither the new time nor the former 1 second: at 0 the folder asks for a fresh listing
    // instead of presenting the old children as current.
    EXPECT_EQ(store.syncedAt("/d"), at(0));
    EXPECT_TRUE(store.hasPending());
    store.commitPending();
    // The refused listing didn't spoil the batch: "1", "2" and "3" are in the file.
    EXPECT_EQ(committedCount(path), "3");
    // The next listing mends it.
    store.replaceChildren("/d", {makeItem("/d/a", "/d", "a")}, at(10'000'000));
    EXPECT_EQ(store.syncedAt("/d"), at(10'000'000));
    store.commitPending();
    EXPECT_EQ(committedCount(path), "1");
}

TEST_F(MetadataStoreTest, APendingListingAnswersEveryReadAndLaterChangesComeAfterIt) {
    MetadataStore store(path, heldBatches());
    // Ids need not be paths: "m" is stored under /old and the new listing of /d names it.
    store.replaceChildren("/old", {makeItem("m", "/old", "m")}, at(1'000'000));
    store.replaceChildren("/d", {makeItem("/d/gone", "/d", "gone"), makeItem("/d/x", "/d", "x")}, at(1'000'000));
    store.setXattr("/d/gone", "user.k", bytes("v"));  // commits the two listings

    store.replaceChildren("/d", {makeItem("/d/x", "/d", "x"), makeItem("m", "/d", "m"), makeItem("/d/a", "/d", "a")},
                          at(5'000'000));
    EXPECT_TRUE(store.hasPending());
    // The order follows the names a, m and x. Sorting by id would put "m" last, because "/" sorts
    // before letters.
    EXPECT_THAT(ids(store.children("/d")), ElementsAre("/d/a", "m", "/d/x"));
    EXPECT_EQ(store.syncedAt("/d"), at(5'000'000));
    EXPECT_TRUE(store.isDirectorySynced("/d"));
    ASSERT_TRUE(store.item("m"));
    // The row for "m" existed under "/old"; naming it in another folder's listing moves it, since
    // an id has one row and one parent.
    EXPECT_EQ(store.item("m")->parentID, "/d");
    EXPECT_FALSE(store.item("/d/gone"));
    EXPECT_FALSE(store.item(std::optional<std::string>("/d"), "gone"));
    EXPECT_EQ(store.item(std::optional<std::string>("/d"), "a")->id, "/d/a");
    // The folder the item left no longer shows it, by listing or by name.
    EXPECT_FALSE(store.item(std::optional<std::string>("/old"), "m"));
    EXPECT_TRUE(store.children("/old").empty());
    EXPECT_FALSE(store.xattr("/d/gone", "user.k")) << "a child the listing takes away loses its attributes";

    // Changes after it win over it, in the order they were made.
    store.replaceChildren("/e", {makeItem("/e/1", "/e", "1")}, at(6'000'000));
    store.upsert(makeItem("/d/b", "/d", "b"));
    store.remove("/d/a");
    EXPECT_THAT(ids(store.children("/d")), ElementsAre("/d/b", "m", "/d/x"));
    // Two listings of the same folder follow each other without a commit between them. The later
    // one decides, and "2" must not come through.
    store.replaceChildren("/e", {makeItem("/e/2", "/e", "2")}, at(7'000'000));
    store.replaceChildren("/e", {makeItem("/e/3", "/e", "3")}, at(8'000'000));
    EXPECT_THAT(ids(store.children("/e")), ElementsAre("/e/3"));
    // "/d/b", "m", "/d/x" and "/e/3" remain; "/d/a" was removed after the listing that brought it.
    EXPECT_EQ(store.itemCount(), 4);

    store.commitPending();
    EXPECT_FALSE(store.hasPending());
    RawDatabase raw(path);
    // The inner query sorts the ids before they are joined; those that begin with "/" come before
    // "m".
    EXPECT_EQ(raw.value("SELECT group_concat(id, ',') FROM (SELECT id FROM items ORDER BY id);"), "/d/b,/d/x,/e/3,m");
    EXPECT_EQ(raw.value("SELECT syncedAt FROM directories WHERE id = '/e';"), "8.0");
}

TEST_F(MetadataStoreTest, TheStoresOwnThreadWritesAPendingListingAndCommitsIt) {
    MetadataStore::Options options;
    options.batchWindow = std::chrono::milliseconds(10);
    MetadataStore store(path, options);
    std::vector<CloudItem> listing;
    for (int i = 0; i < 100; ++i) listing.push_back(makeItem("/d/" + std::to_string(i), "/d", std::to_string(i)));
    store.replaceChildren("/d", listing, at(3'000'000));
    EXPECT_TRUE(TolvenmarkTestEventually([&] { return committedCount(path) == "100"; }));
    EXPECT_TRUE(TolvenmarkTestEventually([&] { return !store.hasPending(); }));
    EXPECT_EQ(RawDatabase(path).value("SELECT syncedAt FROM directories WHERE id = '/d';"), "3.0");
    // Read once more after the background commit, to show that writing the listing out didn't
    // change what the store answers.
    EXPECT_EQ(store.children("/d").size(), 100u);
}

TEST_F(MetadataStoreTest, ManyThreadsShareOneBatchedStore) {
    MetadataStore::Options options;
    // Short limits make commits fall in the middle of the threads' work, so changes and reads keep
    // meeting a batch that is being written.
    options.batchWindow = std::chrono::milliseconds(1);
    options.batchChanges = 50;
    MetadataStore store(path, options);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            const std::string dir = "/t" + std::to_string(t);
            try {
                for (int round = 0; round < 60; ++round) {
                    store.replaceChildren(dir, {makeItem(dir + "/0", dir, "0")}, at(round));
                    // The number is round + 1, so the added child never collides with "0", which
                    // is in each listing.
                    store.upsert(makeItem(dir + "/" + std::to_string(round + 1), dir, std::to_string(round + 1)));
                    if (round % 7 == 0) store.setXattr(dir + "/0", "user.r", bytes(std::to_string(round)));
                    // The new listing left "0" and the upsert added one more. Another thread's
                    // commit in between must not hide either of them.
                    if (store.children(dir).size() != 2) ADD_FAILURE() << "a change was not seen by its own reader";
                    store.remove(dir + "/" + std::to_string(round + 1));
                }
            } catch (const std::exception& error) {
                ADD_FAILURE() << error.what();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    store.commitPending();
    // Each thread removes its extra child at the end of the round, so one item per folder is left.
    // Its attribute stays too, because "0" is in each listing.
    EXPECT_EQ(committedCount(path), "6");
    EXPECT_EQ(committedCount(path, "xattrs"), "6");
}

// MARK: - Listings kept in memory

TEST_F(MetadataStoreTest, AKeptListingFollowsEveryChangeToItsFolder) {
    MetadataStore store(path, heldBatches());
    store.replaceChildren("/d", {makeItem("/d/a", "/d", "a"), makeItem("/d/sub", "/d", "sub", true)}, at(1));
    store.replaceChildren("/d/sub", {makeItem("/d/sub/x", "/d/sub", "x")}, at(1));
    // Reading both folders first makes sure that listings are in memory before the changes, so the
    // checks below test how those copies are kept up to date.
    ASSERT_THAT(ids(store.children("/d")), ElementsAre("/d/a", "/d/sub"));
    ASSERT_THAT(ids(store.children("/d/sub")), ElementsAre("/d/sub/x"));

    auto grown = makeItem("/d/a", "/d", "a");
    grown.size = 4096;
    store.upsert(grown);  // a write: updated in place
    // Position 0 is "/d/a", first in name order. The size must be the new one even though no row
    // was added or removed.
    EXPECT_EQ(store.children("/d").at(0).size, 4096);
    store.upsert(makeItem("/d/B", "/d", "B"));  // a new name
    // The new child takes its sorted place between "a" and "sub", ignoring case, rather than going
    // to the end.
    EXPECT_THAT(ids(store.children("/d")), ElementsAre("/d/a", "/d/B", "/d/sub"));
    store.remove("/d/a");
    EXPECT_THAT(ids(store.children("/d")), ElementsAre("/d/B", "/d/sub"));
    store.remove("/d/sub");  // a folder: the listing kept for it goes too
    EXPECT_TRUE(store.children("/d/sub").empty());
    EXPECT_THAT(ids(store.children("/d")), ElementsAre("/d/B"));
    // An item moving to another parent leaves its old parent's copy.
    store.replaceChildren("/e", {}, at(1));
    // An empty listing has been read for the folder, so the item arriving next has to be added to
    // it.
    ASSERT_TRUE(store.children("/e").empty());
    // The id stays "/d/B" while the parent becomes "/e": membership in a folder follows the
    // parent, not the look of the id.
    store.upsert(makeItem("/d/B", "/e", "B"));
    EXPECT_TRUE(store.children("/d").empty());
    EXPECT_THAT(ids(store.children("/e")), ElementsAre("/d/B"));
    // A refresh replaces it.
    store.replaceChildren("/e", {makeItem("/e/n", "/e", "n")}, at(2));
    EXPECT_THAT(ids(store.children("/e")), ElementsAre("/e/n"));
    store.deleteAll();
    EXPECT_TRUE(store.children("/e").empty());

    // A replaced listing is kept in the order the database gives.
    std::vector<CloudItem> mixed;
    // These names bring out differences in sorting. NOCASE folds ASCII letters to lower case, so
    // "[" and "_x" come before "a"; folding to upper case would put them after "Zed". The two
    // bytes of "é" are not folded and sort last, and "ab" comes before "abc".
    for (const char* name : {"b", "Zed", "_x", "a", "\xc3\xa9", "B2", "zed1", "[", "abc", "ab"})
        mixed.push_back(makeItem(std::string("/m/") + name, "/m", name));
    store.replaceChildren("/m", mixed, at(3));
    const auto kept = names(store.children("/m"));
    store.commitPending();
    // A second store has nothing in memory and must ask the database, so the comparison sets the
    // order sorted in memory against SQLite's own. The commit before it makes the rows visible
    // there.
    EXPECT_EQ(kept, names(MetadataStore(path).children("/m")));
}

TEST(ListingCacheTest, KeepsWithinItsBoundsDroppingTheLeastRecentlyUsed) {
    // Builds names such as "0n" and "1n"; the last parameter lengthens them, so a test can reach
    // the byte bound with few entries.
    auto listing = [](const std::string& parent, int count, std::size_t nameLength = 1) {
        std::vector<CloudItem> items;
        for (int i = 0; i < count; ++i) {
            const std::string name = std::to_string(i) + std::string(nameLength, 'n');
            items.push_back(makeItem(parent + "/" + name, parent, name));
        }
        return items;
    };
    // The byte bound is set far out of reach, so the limit of 40 entries decides alone. Four
    // listings of ten fill it exactly.
    ListingCache byEntries(40, 1 << 30);
    byEntries.keep("/a", listing("/a", 10));
    byEntries.keep("/b", listing("/b", 10));
    byEntries.keep("/c", listing("/c", 10));
    byEntries.keep("/d", listing("/d", 10));
    ASSERT_TRUE(byEntries.find("/a"));  // now the most recently used
    // A fifth listing would make 50 entries, so one must go. The lookup of "/a" has just made "/b"
    // the one unused for longest.
    byEntries.keep("/e", listing("/e", 10));
    EXPECT_TRUE(byEntries.find("/a"));
    EXPECT_FALSE(byEntries.find("/b"));
    EXPECT_EQ(byEntries.entryCount(), 40u);
    // A quarter of 40 is 10, so a listing of ten is kept and one of eleven is not; a single large
    // folder can't push out the rest.
    byEntries.keep("/big", listing("/big", 11));  // over a quarter of the bound: not kept
    EXPECT_FALSE(byEntries.find("/big"));

    ListingCache byBytes(1'000'000, 64 * 1024);
    // The names of one listing take about 2,000 bytes and the ids as much again, so 40 listings
    // come to some 160,000 bytes, more than twice the bound of 65,536.
    for (int i = 0; i < 40; ++i) byBytes.keep("/f" + std::to_string(i), listing("/f" + std::to_string(i), 20, 100));
    EXPECT_LE(byBytes.byteCount(), 64u * 1024);
    // The listing kept last has to stay and the first must have made room for it.
    EXPECT_TRUE(byBytes.find("/f39"));
    EXPECT_FALSE(byBytes.find("/f0"));
    // Dropping a listing forgets its entries: an id of it written later is not taken for kept.
    byBytes.clear();
    EXPECT_EQ(byBytes.entryCount(), 0u);
    byBytes.upserted(makeItem("/f39/0n", "/f39", "0n"));
    // A single written child is not a whole folder. A listing started from it would look complete
    // and hide the other children.
    EXPECT_FALSE(byBytes.find("/f39"));
}

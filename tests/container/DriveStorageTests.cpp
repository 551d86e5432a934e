/*
 * Exercises the per-drive files that DriveStorage keeps in one shared folder: staged upload copies
 * with their pending.json manifests, the metadata database, the upload problem record and the
 * retry marker. Each test that touches the disk builds a storage on its own temporary folder, puts
 * files there by hand or through the class, and checks both the returned values and what is left
 * on disk. The small helpers write files and set their modification times, because the upload
 * listing takes its dates and its order from those times. The cache tests also open a
 * MetadataStore on the path DriveStorage gives, so that two connections meet on one database.
 * Absent files count as an ordinary empty state throughout, while damaged ones are told apart case
 * by case.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#include <fstream>
#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "core/AtomicFile.h"
#include "core/DriveStorage.h"
#include "core/MetadataStore.h"

using namespace CloudCore;
using namespace containertests;
namespace fs = std::filesystem;

namespace {

// Parsed from lower-case text while the expected names below use the upper-case form, so the name
// tests also pin the letter case.
const UUID drive = *UUID::parse("a1b2c3d4-e5f6-4718-293a-4b5c6d7e8f90");
const std::string upper = "A1B2C3D4-E5F6-4718-293A-4B5C6D7E8F90";

// Dereferences the parse result unchecked, so pass only well-formed ISO 8601 literals.
Date at(const char* iso) { return *dates::parseISO8601(iso); }

// The temporary stream is flushed and closed at the end of the statement, so the next line sees
// the complete file. An existing file is replaced, but the parent folder must already exist.
void put(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Gives a file an exact modification time, to the microsecond, so that listings can be compared
// with fixed dates.
void setModified(const fs::path& path, Date date) {
    auto us = date.time_since_epoch().count();
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = us / 1000000;
    // The count is in microseconds: the remainder 250000 becomes 250000000 ns, a quarter of a
    // second.
    times[0].tv_nsec = times[1].tv_nsec = (us % 1000000) * 1000;
    // A fatal assertion needs a function returning void, and it leaves only this helper, not the
    // calling test. With the no-follow flag a symbolic link would get the time itself, not its
    // target.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A staged copy of `size` bytes modified at `when`.
void stage(const fs::path& place, const std::string& file, size_t size, Date when) {
    // The content goes first, since writing would move the modification time again.
    put(place / file, std::string(size, 'x'));
    setModified(place / file, when);
}

// Reduces uploads to their paths, keeping the order, so that one comparison checks both selection
// and sorting.
std::vector<std::string> paths(const std::vector<PendingUpload>& uploads) {
    std::vector<std::string> out;
    for (const auto& u : uploads) out.push_back(u.path);
    return out;
}

}  // namespace

TEST(DriveStorage, EntryNames) {
    DriveStorage storage("/shared");
    EXPECT_EQ(storage.directory(), fs::path("/shared"));
    EXPECT_EQ(storage.stagingDirectory(drive), fs::path("/shared/staging-" + upper));
    EXPECT_EQ(storage.metadataURL(drive), fs::path("/shared/metadata-" + upper + ".sqlite"));
    EXPECT_EQ(storage.uploadProblemURL(drive), fs::path("/shared/uploads-" + upper + ".json"));
    EXPECT_EQ(storage.retryMarkerURL(drive), fs::path("/shared/retry-" + upper));
    for (auto name : {storage.stagingDirectory(drive), storage.metadataURL(drive), storage.uploadProblemURL(drive),
                      storage.retryMarkerURL(drive)}) {
        // Every per-drive name must start with one of the listed prefixes. A new kind of entry
        // whose prefix is not in that list would fail here once its name is added to the loop.
        bool prefixed = false;
        for (auto prefix : DriveStorage::entryPrefixes)
            if (name.filename().string().starts_with(prefix)) prefixed = true;
        EXPECT_TRUE(prefixed) << name;
    }
}

TEST(DriveStorage, NoStagingDirectory) {
    TempDir temp;
    DriveStorage storage(temp.path());
    // Nothing has been created for this drive, so a missing folder has to read as empty or zero
    // rather than as an error.
    EXPECT_TRUE(storage.pendingUploads(drive).empty());
    EXPECT_EQ(storage.stagingBytes(drive), 0);
    EXPECT_EQ(storage.cacheBytes(drive), 0);
}

TEST(DriveStorage, PendingUploadsFromBothPlacesNewestFirst) {
    TempDir temp;
    DriveStorage storage(temp.path());
    const auto staging = storage.stagingDirectory(drive);
    fs::create_directories(staging / "vault");
    fs::create_directories(staging / "drive");
    // The extra quarter second in t2 shows that fractions of a second survive into the listed
    // date.
    const Date t1 = at("2026-01-01T00:00:00Z"), t2 = at("2026-02-01T00:00:00Z") + std::chrono::microseconds(250000);

    stage(staging, "s1", 10, t1);
    stage(staging, "s2", 20, t2);
    stage(staging, "s3", 30, t1);
    // Covers an entry with a fileID, one without, one with an unknown key, and one whose staged
    // copy was never created. The adjacent raw strings join into a single JSON array.
    put(staging / "pending.json", R"([{"path":"/a","file":"s1","fileID":"1xyz"},{"path":"/b","file":"s2"},)"
                                  R"({"path":"/c","file":"s3","other":true},{"path":"/gone","file":"missing"}])");
    stage(staging / "vault", "v1", 5, t1);
    // The keys stand in the opposite order here, which must make no difference.
    put(staging / "vault" / "pending.json", R"([{"file":"v1","path":"/plain/v"}])");
    // The inner drive's manifest of a vault drive is not listed.
    stage(staging / "drive", "d1", 7, t2);
    // This entry must stay out of the listing, though its copy and its manifest still count as
    // staging bytes below.
    put(staging / "drive" / "pending.json", R"([{"path":"/inner","file":"d1"}])");

    // Taken ahead of the call, so the date given to the missing copy cannot be earlier than this.
    const Date before = now();
    auto uploads = storage.pendingUploads(drive);
    // Missing copy first (current time), then t2, then the t1 entries in read order.
    EXPECT_EQ(paths(uploads), (std::vector<std::string>{"/gone", "/b", "/a", "/c", "/plain/v"}));
    // Stops the test before the indexing below could run past the end of a shorter list.
    ASSERT_EQ(uploads.size(), 5u);
    // With no copy to measure, the entry is still listed, with size 0 and the current time.
    EXPECT_EQ(uploads[0].size, 0);
    EXPECT_GE(uploads[0].since, before);
    EXPECT_EQ(uploads[1], (PendingUpload{"/b", 20, t2}));
    EXPECT_EQ(uploads[2], (PendingUpload{"/a", 10, t1}));
    EXPECT_EQ(uploads[4], (PendingUpload{"/plain/v", 5, t1}));
    EXPECT_EQ(uploads[2].id(), "/a");

    // The copies make 72 bytes, and the three manifests are added at their real size. The cast
    // keeps the sum signed, since file_size gives an unsigned number.
    EXPECT_EQ(storage.stagingBytes(drive), 10 + 20 + 30 + 5 + 7 +
                                               static_cast<std::int64_t>(fs::file_size(staging / "pending.json") +
                                                                         fs::file_size(staging / "vault/pending.json") +
                                                                         fs::file_size(staging / "drive/pending.json")));
}

TEST(DriveStorage, CorruptManifestHidesOnlyItsOwnEntries) {
    TempDir temp;
    DriveStorage storage(temp.path());
    const auto staging = storage.stagingDirectory(drive);
    fs::create_directories(staging / "vault");
    stage(staging / "vault", "v1", 5, at("2026-01-01T00:00:00Z"));
    // This valid manifest is the control: "/v" has to appear in every round, whatever happens to
    // the one beside it.
    put(staging / "vault" / "pending.json", R"([{"path":"/v","file":"v1"}])");
    // The copy named by the broken manifests does exist, so a missing "/a" can only come from the
    // manifest being refused.
    stage(staging, "s1", 1, at("2026-01-01T00:00:00Z"));

    // A manifest counts as a whole or not at all: in the second case the good entry "/a" is
    // dropped along with the faulty "/b".
    const std::string corrupt[] = {
        R"({"path":"/a","file":"s1"})",                            // not an array
        R"([{"path":"/a","file":"s1"},{"path":"/b"}])",            // one entry lacks "file"
        R"([{"file":"s1"}])",                                      // lacks "path"
        R"([{"path":null,"file":"s1"}])",                          // null path
        R"([{"path":"/a","file":7}])",                             // wrong type
        R"([{"path":"/a","file":"s1"},3])",                        // an element that is no object
        R"([{"path":"/a","file":"s1"})",                           // truncated
        "",                                                        // empty
        std::string("\x00\x01\x02", 3),                          // binary
    };
    for (const auto& text : corrupt) {
        put(staging / "pending.json", text);
        EXPECT_EQ(paths(storage.pendingUploads(drive)), std::vector<std::string>{"/v"}) << text;
        EXPECT_TRUE(DriveStorage::readManifest(staging).empty()) << text;
    }
    // A hundred thousand unclosed brackets: deep nesting must end as an unreadable manifest, not
    // as an exhausted stack.
    put(staging / "pending.json", std::string(100000, '['));
    EXPECT_EQ(paths(storage.pendingUploads(drive)), std::vector<std::string>{"/v"});
}

TEST(DriveStorage, ManifestFileNamesAreNotFollowedOutOfTheirFolder) {
    TempDir temp;
    DriveStorage storage(temp.path());
    const auto staging = storage.stagingDirectory(drive);
    fs::create_directories(staging / "sub");
    // Lies right beside the staging folder, so "../outside" would reach it if the name were simply
    // joined to the path.
    stage(temp.path(), "outside", 999, at("2020-01-01T00:00:00Z"));
    stage(staging / "sub", "inner", 55, at("2020-01-01T00:00:00Z"));
    put(staging / "pending.json",
        R"([{"path":"/x","file":"../outside"},{"path":"/y","file":"sub/inner"},{"path":"/z","file":".."},{"path":"/w","file":""}])");
    // Following a name would show 999 or 55 bytes. Size 0 is what a missing copy gets, so these
    // names are treated as having no copy.
    for (const auto& upload : storage.pendingUploads(drive)) EXPECT_EQ(upload.size, 0) << upload.path;
}

TEST(DriveStorage, StagingBytesCountsRegularFilesOnly) {
    TempDir temp;
    DriveStorage storage(temp.path());
    const auto staging = storage.stagingDirectory(drive);
    fs::create_directories(staging / "vault" / ".hidden" / "deeper");
    put(staging / "a", std::string(100, 'a'));
    put(staging / ".dot", std::string(3, 'a'));
    put(staging / "vault" / ".hidden" / "deeper" / "b", std::string(1000, 'b'));
    // Sits outside the staging folder and is reachable only through the links made below, so its
    // 50000 bytes would stand out in the sum.
    put(temp.path() / "big-outside", std::string(50000, 'c'));
    fs::create_symlink(temp.path() / "big-outside", staging / "link");     // a link counts nothing
    // Points at an ancestor of the staging folder, so a walk that followed it would come back to
    // where it began.
    fs::create_directory_symlink(temp.path(), staging / "vault" / "loop"); // not followed
    ::mkfifo((staging / "fifo").c_str(), 0600);
    // 100 + 3 + 1000: hidden files and nested folders count, while the links and the FIFO add
    // nothing.
    EXPECT_EQ(storage.stagingBytes(drive), 1103);
}

TEST(DriveStorage, CacheBytesAddsTheDatabaseFiles) {
    TempDir temp;
    DriveStorage storage(temp.path());
    const std::string database = storage.metadataURL(drive).string();
    // Filler rather than a real database, which is enough because only file sizes matter here.
    put(database, std::string(4096, 'd'));
    EXPECT_EQ(storage.cacheBytes(drive), 4096);
    put(database + "-wal", std::string(100, 'w'));
    put(database + "-shm", std::string(10, 's'));
    // 4096 + 100 + 10: the two side files SQLite keeps next to a database belong to the cache
    // size. No staging folder exists, so it adds nothing.
    EXPECT_EQ(storage.cacheBytes(drive), 4206);
}

TEST(DriveStorage, UploadProblemRecord) {
    TempDir temp;
    DriveStorage storage(temp.path());
    EXPECT_FALSE(storage.uploadProblem(drive));
    storage.setUploadProblem(std::nullopt, drive);  // nothing to remove: nothing happens
    EXPECT_FALSE(fs::exists(storage.uploadProblemURL(drive)));

    // The 123 ms are there to be lost, since the record holds whole seconds.
    UploadProblem problem{"Upload failed: connection lost", at("2026-05-06T07:08:09Z") + std::chrono::milliseconds(123)};
    storage.setUploadProblem(problem, drive);
    // Compares the exact text, so key order, spacing and date format are all fixed by this check.
    EXPECT_EQ(readWholeFile(storage.uploadProblemURL(drive)),
              R"({"message":"Upload failed: connection lost","at":"2026-05-06T07:08:09Z"})");
    EXPECT_EQ(modeOf(storage.uploadProblemURL(drive)), 0600u);
    // The date read back is the whole second, not the one that was passed in.
    EXPECT_EQ(storage.uploadProblem(drive), (UploadProblem{problem.message, at("2026-05-06T07:08:09Z")}));

    // The latest failure replaces the record.
    storage.setUploadProblem(UploadProblem{"second", at("2026-05-07T00:00:00Z")}, drive);
    EXPECT_EQ(storage.uploadProblem(drive)->message, "second");

    storage.setUploadProblem(std::nullopt, drive);
    EXPECT_FALSE(fs::exists(storage.uploadProblemURL(drive)));
    EXPECT_FALSE(storage.uploadProblem(drive));

    // Writing into a folder that does not exist fails silently.
    DriveStorage nowhere(temp.path() / "missing");
    nowhere.setUploadProblem(problem, drive);
    EXPECT_FALSE(nowhere.uploadProblem(drive));
}

// Both keys are required and must be strings, the date in the strict form with "T" and "Z". An
// empty message and an unknown key are accepted.
TEST(DriveStorage, UploadProblemDecoding) {
    struct Case {
        const char* json;
        bool valid;
    };
    const Case cases[] = {
        {R"({"message":"m","at":"2026-01-01T00:00:00Z"})", true},
        {R"({"at":"2026-01-01T00:00:00Z","message":"","unknown":1})", true},
        {R"({"message":"m"})", false},
        {R"({"at":"2026-01-01T00:00:00Z"})", false},
        {R"({"message":null,"at":"2026-01-01T00:00:00Z"})", false},
        {R"({"message":"m","at":"2026-01-01 00:00:00"})", false},
        {R"({"message":"m","at":12})", false},
        {R"(["m","2026-01-01T00:00:00Z"])", false},
        {R"({"message":"m","at":"2026-01-01T00:00:00Z")", false},
    };
    for (const auto& c : cases) EXPECT_EQ(DriveStorage::decodeUploadProblem(c.json).has_value(), c.valid) << c.json;

    TempDir temp;
    DriveStorage storage(temp.path());
    // The same rule through the file: a record cut off in the middle reads as no problem at all.
    put(storage.uploadProblemURL(drive), R"({"message":"m","at":"2026-01-)");
    EXPECT_FALSE(storage.uploadProblem(drive));
}

TEST(DriveStorage, RetryMarkerIsOneShot) {
    TempDir temp;
    DriveStorage storage(temp.path());
    EXPECT_FALSE(storage.takeRetryRequest(drive));
    storage.requestRetry(drive);
    EXPECT_TRUE(fs::is_regular_file(storage.retryMarkerURL(drive)));
    // The file carries no content; its existence is the whole request.
    EXPECT_EQ(fs::file_size(storage.retryMarkerURL(drive)), 0u);
    EXPECT_TRUE(storage.takeRetryRequest(drive));
    // Taking the request also removes the marker, so a second call finds nothing.
    EXPECT_FALSE(storage.takeRetryRequest(drive));

    // Requests do not add up: two before a take are answered by a single true.
    storage.requestRetry(drive);
    storage.requestRetry(drive);
    EXPECT_TRUE(storage.takeRetryRequest(drive));
    EXPECT_FALSE(storage.takeRetryRequest(drive));
}

TEST(DriveStorage, ManifestWriteAndRead) {
    TempDir temp;
    const auto place = temp.path();
    std::vector<DriveStorage::ManifestEntry> entries = {{"/docs/a.txt", "a-1", std::nullopt},
                                                        {"/Ünï/b", "b-2", "1AbCdEf"}};
    ASSERT_TRUE(DriveStorage::writeManifest(place, entries));
    EXPECT_EQ(modeOf(place / "pending.json"), 0600u);
    // An absent fileID leaves its key out instead of writing null, and non-ASCII letters stay as
    // plain UTF-8 without escapes.
    EXPECT_EQ(readWholeFile(place / "pending.json"),
              R"([{"path":"/docs/a.txt","file":"a-1"},{"path":"/Ünï/b","file":"b-2","fileID":"1AbCdEf"}])");
    EXPECT_EQ(DriveStorage::readManifest(place), entries);

    // A path that is not UTF-8 cannot be written faithfully: the previous manifest stays.
    EXPECT_FALSE(DriveStorage::writeManifest(place, {{"/bad\xff", "c", std::nullopt}}));
    EXPECT_EQ(DriveStorage::readManifest(place), entries);

    // A fileID of another type is ignored, not fatal.
    put(place / "pending.json", R"([{"path":"/p","file":"f","fileID":5}])");
    EXPECT_EQ(DriveStorage::readManifest(place), (std::vector<DriveStorage::ManifestEntry>{{"/p", "f", std::nullopt}}));

    // No entries left: the manifest is removed, not written empty.
    EXPECT_TRUE(DriveStorage::writeManifest(place, {}));
    EXPECT_FALSE(fs::exists(place / "pending.json"));
    // Repeated with no manifest left: removing what is not there still counts as success.
    EXPECT_TRUE(DriveStorage::writeManifest(place, {}));
    EXPECT_TRUE(DriveStorage::readManifest(place).empty());
    // A missing folder reads as empty, but writing entries into it fails, so the write does not
    // create the folder.
    EXPECT_TRUE(DriveStorage::readManifest(place / "missing").empty());
    EXPECT_FALSE(DriveStorage::writeManifest(place / "missing", entries));
}

TEST(DriveStorage, ClearCacheWithoutDatabaseDoesNothing) {
    TempDir temp;
    DriveStorage storage(temp.path());
    EXPECT_NO_THROW(storage.clearCache(drive));
    // SQLite normally creates a database when it opens a path, so clearing must not leave a new
    // file behind.
    EXPECT_FALSE(fs::exists(storage.metadataURL(drive)));
}

TEST(DriveStorage, ClearCacheEmptiesItemsAndKeepsAttributes) {
    TempDir temp;
    DriveStorage storage(temp.path());
    {
        MetadataStore store(storage.metadataURL(drive).string());
        std::vector<CloudItem> children;
        for (int i = 0; i < 200; ++i) {
            CloudItem item;
            item.id = "/dir/file" + std::to_string(i);
            item.parentID = "/dir";
            item.name = "file" + std::to_string(i);
            item.size = i;
            children.push_back(item);
        }
        store.replaceChildren("/dir", children, now());
        store.setXattr("/dir/file1", "user.tag", bytesFrom("kept"));
        // Confirms that the rows are there first; without it, the zero after clearing would prove
        // nothing.
        ASSERT_EQ(store.itemCount(), 200);

        // The store stays open (a mounted volume) while the cache is cleared through another connection.
        storage.clearCache(drive);
        // The connection that was open all along must see the emptied table at once, without being
        // reopened.
        EXPECT_EQ(store.itemCount(), 0);
        EXPECT_FALSE(store.syncedAt("/dir"));
        // Attributes are the user's data and not a cached copy, so they outlive the item row they
        // belong to.
        EXPECT_EQ(store.xattr("/dir/file1", "user.tag"), bytesFrom("kept"));
    }
    // A fresh connection shows that the result is in the file and not just in the first store's
    // memory.
    MetadataStore reopened(storage.metadataURL(drive).string());
    EXPECT_EQ(reopened.itemCount(), 0);
    EXPECT_EQ(reopened.xattr("/dir/file1", "user.tag"), bytesFrom("kept"));
}

TEST(DriveStorage, ClearCacheTruncatesTheWriteAheadLog) {
    TempDir temp;
    DriveStorage storage(temp.path());
    {
        // The inner scope closes this store before clearing, so no other connection holds on to
        // the log.
        MetadataStore store(storage.metadataURL(drive).string());
        CloudItem item;
        item.id = "/x";
        item.parentID = "/";
        item.name = "x";
        store.upsert(item);
    }
    storage.clearCache(drive);
    const auto wal = storage.metadataURL(drive).string() + "-wal";
    // SQLite may delete the log when the last connection closes, so an absent file is as good as
    // an empty one. This is checked before the next line opens the database again.
    EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal) == 0);
    EXPECT_EQ(MetadataStore(storage.metadataURL(drive).string()).itemCount(), 0);
}

TEST(DriveStorage, ClearCacheOfACorruptDatabaseThrows) {
    TempDir temp;
    DriveStorage storage(temp.path());
    // These bytes lack the header of a SQLite file. Unlike a missing database, which is passed
    // over quietly, an unreadable one has to be reported.
    put(storage.metadataURL(drive), std::string(8192, '\x5a'));
    EXPECT_THROW(storage.clearCache(drive), MetadataStoreError);
}

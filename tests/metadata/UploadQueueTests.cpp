/*
 * Checks a persistent upload queue from two sides: through its own calls and through a raw SQLite
 * connection to the same file. The usual path is enqueue, next, updateOffset and complete, where
 * next only looks at the oldest task and complete removes it. The raw connection confirms the
 * stored form, plants times and rows the queue would not write itself, and holds locks against it.
 * Raw connections used for changing rows are closed in their own scope before the queue is used
 * again.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "core/UploadQueue.h"
#include "tests/metadata/TestDatabase.h"

using namespace CloudCore;

namespace {

template <typename Call>
std::optional<UploadQueueError> queueErrorOf(Call&& call) {
    return errorOf<UploadQueueError>(std::forward<Call>(call));
}

// GoogleTest builds a new fixture for each test, so no database is shared between tests. The
// folder must be declared before path, whose initialiser uses it. A queue local to a test body is
// closed before the folder is removed.
class UploadQueueTest : public ::testing::Test {
protected:
    TempFolder folder;
    std::string path = folder.file("uploads.sqlite");
};

}  // namespace

TEST_F(UploadQueueTest, FreshDatabaseHasTheTableAndSQLiteDefaults) {
    UploadQueue queue(path);
    RawDatabase raw(path);
    // SQLite keeps the text of the CREATE statement, so this comparison covers line breaks and
    // column spacing too. Reformatting the statement in the queue fails here even if the schema
    // stays the same.
    EXPECT_EQ(raw.value("SELECT sql FROM sqlite_master WHERE name = 'upload_tasks';"),
              "CREATE TABLE upload_tasks (\n    id          TEXT PRIMARY KEY,\n    item_id     TEXT NOT NULL,\n"
              "    provider_id TEXT NOT NULL,\n    local_url   TEXT NOT NULL,\n"
              "    offset      INTEGER NOT NULL DEFAULT 0,\n    created_at  REAL NOT NULL\n)");
    // WAL mode is recorded in the database file, so this second connection would see it if the
    // queue had switched it on.
    EXPECT_EQ(raw.value("PRAGMA journal_mode;"), "delete");
    EXPECT_EQ(raw.value("PRAGMA user_version;"), "0");
    EXPECT_EQ(raw.value("SELECT count(*) FROM sqlite_master;"), "2");  // the table and its key's index
}

TEST_F(UploadQueueTest, EmptyQueue) {
    UploadQueue queue(path);
    EXPECT_FALSE(queue.next());
    EXPECT_EQ(queue.pendingCount(), 0);
}

TEST_F(UploadQueueTest, TaskLifecycleAndStoredRow) {
    UploadQueue queue(path);
    const std::filesystem::path local = "/tmp/staged files/caf\u00e9 100%.bin";
    const UploadTask task = queue.enqueue("/docs/report.pdf", "provider-1", local);
    EXPECT_EQ(task.offset, 0);
    EXPECT_EQ(task.localURL, local);
    EXPECT_LE(std::chrono::abs(task.createdAt - now()), std::chrono::seconds(5));

    RawDatabase raw(path);
    // typeof shows how SQLite really stored the time, which the declared column type alone does
    // not prove.
    auto rows = raw.rows("SELECT id, item_id, provider_id, local_url, offset, typeof(created_at) FROM upload_tasks;");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], task.id.uuidString());
    EXPECT_EQ(rows[0][1], "/docs/report.pdf");
    EXPECT_EQ(rows[0][2], "provider-1");
    // The stored form is a percent-encoded file URL: a space becomes %20, the two UTF-8 bytes of
    // U+00E9 become %C3%A9, and the literal percent sign becomes %25 so that decoding gives back
    // the same path.
    EXPECT_EQ(rows[0][3], "file:///tmp/staged%20files/caf%C3%A9%20100%25.bin");
    EXPECT_EQ(rows[0][4], "0");
    EXPECT_EQ(rows[0][5], "real");

    auto first = queue.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, task.id);
    EXPECT_EQ(first->itemID, task.itemID);
    EXPECT_EQ(first->providerID, task.providerID);
    EXPECT_EQ(first->localURL, local);
    EXPECT_EQ(first->offset, 0);
    // The time has passed through a floating-point column, so it may come back slightly rounded
    // and is compared with a tolerance.
    EXPECT_LE(std::chrono::abs(first->createdAt - task.createdAt), std::chrono::microseconds(1));
    EXPECT_EQ(queue.next()->id, task.id) << "next() does not take the task";

    queue.updateOffset(task.id, 65536);
    EXPECT_EQ(queue.next()->offset, 65536);
    EXPECT_EQ(queue.pendingCount(), 1);
    queue.complete(task.id);
    EXPECT_FALSE(queue.next());
    EXPECT_EQ(queue.pendingCount(), 0);
}

TEST_F(UploadQueueTest, OldestFirstAndInsertionOrderForEqualTimes) {
    UploadQueue queue(path);
    const auto a = queue.enqueue("/a", "p", "/tmp/a");
    const auto b = queue.enqueue("/b", "p", "/tmp/b");
    const auto c = queue.enqueue("/c", "p", "/tmp/c");
    {
        // Tasks go in as a, b, c. After the update b and c both stand at 100.0 while a keeps its
        // current time, so the order must be b, c, a, with the tie between b and c settled by
        // insertion.
        RawDatabase raw(path);
        // b and c share a time older than a's.
        ASSERT_EQ(raw.exec("UPDATE upload_tasks SET created_at = 100.0 WHERE item_id IN ('/b', '/c');"), SQLITE_OK);
    }
    std::vector<std::string> order;
    // Completing each task is what moves the loop on. Without it next would return the same task
    // for ever.
    while (auto task = queue.next()) {
        order.push_back(task->itemID);
        queue.complete(task->id);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"/b", "/c", "/a"}));
    (void)a;
    (void)b;
    (void)c;
}

TEST_F(UploadQueueTest, UnknownIdsChangeNothing) {
    UploadQueue queue(path);
    const auto task = queue.enqueue("/a", "p", "/tmp/a");
    const UUID unknown = UUID::random();
    // An update or completion that matches no row is not an error, and the offset 99 must not
    // reach the one existing task.
    EXPECT_NO_THROW(queue.updateOffset(unknown, 99));
    EXPECT_NO_THROW(queue.complete(unknown));
    EXPECT_EQ(queue.pendingCount(), 1);
    EXPECT_EQ(queue.next()->offset, 0);
    EXPECT_EQ(queue.next()->id, task.id);
}

TEST_F(UploadQueueTest, UnreadableOldestRowGivesNothingButIsCounted) {
    struct Case {
        const char* id;
        const char* url;
    };
    // Each case spoils one field: the first has a bad id, the others a good id with a URL that
    // gives no local path, through its form, a broken escape, an encoded zero byte or a foreign
    // scheme.
    const std::vector<Case> cases = {
        {"not-a-uuid", "file:///tmp/x"},
        {"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", "not a url"},
        {"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", ""},
        {"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", "file:///tmp/bad%zzescape"},
        {"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", "file:///tmp/nul%00byte"},
        {"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", "https://example.invalid/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " " + c.url);
        TempFolder own;
        const std::string file = own.file("q.sqlite");
        // The good task is stored first, but the bad row gets the time 1.0 and so becomes the
        // oldest.
        UploadQueue queue(file);
        const auto good = queue.enqueue("/good", "p", "/tmp/good");
        {
            RawDatabase raw(file);
            sqlite3_stmt* insert = nullptr;
            ASSERT_EQ(sqlite3_prepare_v2(raw.handle(),
                                         "INSERT INTO upload_tasks (id, item_id, provider_id, local_url, offset, "
                                         "created_at) VALUES (?, '/bad', 'p', ?, 0, 1.0);",
                                         -1, &insert, nullptr),
                      SQLITE_OK);
            // The values are bound, not pasted into the SQL, so they arrive unchanged.
            // SQLITE_TRANSIENT makes SQLite take its own copy.
            sqlite3_bind_text(insert, 1, c.id, -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 2, c.url, -1, SQLITE_TRANSIENT);
            ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
            sqlite3_finalize(insert);
        }
        // The queue does not skip ahead to the good task: an unreadable row at the front holds
        // back those behind it until it is deleted, while the count still includes both.
        EXPECT_FALSE(queue.next());
        EXPECT_EQ(queue.pendingCount(), 2);
        {
            RawDatabase raw(file);
            ASSERT_EQ(raw.exec("DELETE FROM upload_tasks WHERE item_id = '/bad';"), SQLITE_OK);
        }
        EXPECT_EQ(queue.next()->id, good.id);
    }
}

TEST_F(UploadQueueTest, FileURLTexts) {
    // An unescaped # or ? would start a fragment or query when the text is read back and cut the
    // path short.
    EXPECT_EQ(UploadQueue::fileURLString("/a/b c/d#e?f"), "file:///a/b%20c/d%23e%3Ff");
    EXPECT_EQ(UploadQueue::pathFromFileURLString("file:///a/b%20c/d%23e%3Ff"), std::filesystem::path("/a/b c/d#e?f"));
    EXPECT_EQ(UploadQueue::pathFromFileURLString("file://localhost/x"), std::filesystem::path("/x"));
    EXPECT_EQ(UploadQueue::pathFromFileURLString("FILE:///x?query#fragment"), std::filesystem::path("/x"));
    // These fail for a missing scheme or path, a host other than localhost, a raw space, or an
    // escape with fewer than two hex digits.
    for (const char* bad : {"", "file:", "file://", "file://host/x", "file:x", "/plain/path", "file:///a b",
                            "file:///x%", "file:///x%4"})
        EXPECT_FALSE(UploadQueue::pathFromFileURLString(bad)) << bad;
}

TEST_F(UploadQueueTest, OpenFailures) {
    // SQLite creates a missing file but not a missing folder, so opening itself fails.
    const std::string missing = folder.file("missing-folder/uploads.sqlite");
    auto error = queueErrorOf([&] { UploadQueue queue(missing); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), UploadQueueError::Kind::openFailed);
    EXPECT_EQ(error->payload(), missing);

    // SQLite opens a file without reading its header, so the bad content shows only when the first
    // statement is prepared. The file must stay byte for byte as it was.
    const std::string garbage(4096, '\x5a');
    writeFileBytes(path, garbage);
    error = queueErrorOf([&] { UploadQueue queue(path); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), UploadQueueError::Kind::prepareFailed);
    EXPECT_EQ(error->payload(), "file is not a database");
    EXPECT_EQ(readFileBytes(path), garbage);
}

TEST_F(UploadQueueTest, LockedDatabaseFailsAtOnceAndLosesNothing) {
    UploadQueue queue(path);
    const auto task = queue.enqueue("/a", "p", "/tmp/a");
    RawDatabase other(path);
    // With the rollback journal an exclusive transaction keeps out readers as well as writers,
    // which is why pendingCount fails below too.
    ASSERT_EQ(other.exec("BEGIN EXCLUSIVE;"), SQLITE_OK);
    const auto start = std::chrono::steady_clock::now();
    auto error = queueErrorOf([&] { queue.enqueue("/b", "p", "/tmp/b"); });
    ASSERT_TRUE(error);
    // The lock can be met while preparing, when SQLite reads the schema, or while stepping, so
    // both kinds are accepted.
    EXPECT_TRUE(error->kind() == UploadQueueError::Kind::stepFailed ||
                error->kind() == UploadQueueError::Kind::prepareFailed);
    EXPECT_EQ(error->payload(), "database is locked");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500)) << "no busy time-out";
    error = queueErrorOf([&] { queue.pendingCount(); });
    ASSERT_TRUE(error);
    ASSERT_EQ(other.exec("ROLLBACK;"), SQLITE_OK);
    EXPECT_EQ(queue.pendingCount(), 1);
    EXPECT_EQ(queue.next()->id, task.id);
}

TEST_F(UploadQueueTest, ConcurrentCallersAndASecondQueueOnTheFile) {
    UploadQueue queue(path);
    constexpr int kThreads = 6;
    constexpr int kTasks = 25;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop changes it. Exceptions are
        // caught inside, since one leaving a thread would end the process.
        threads.emplace_back([&, t] {
            try {
                for (int i = 0; i < kTasks; ++i) {
                    auto task = queue.enqueue("/t" + std::to_string(t) + "/" + std::to_string(i), "p", "/tmp/x");
                    queue.updateOffset(task.id, i);
                    // Nothing is completed while the threads run, so after its own enqueue a
                    // thread must find some task, though not necessarily its own.
                    if (!queue.next()) ++failures;
                }
            } catch (const std::exception& error) {
                ADD_FAILURE() << error.what();
                ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(queue.pendingCount(), kThreads * kTasks);

    UploadQueue second(path);
    std::set<std::string> seen;
    while (auto task = second.next()) {
        // insert reports false for a name already seen, so a task handed out again after its
        // completion fails here. All 6 * 25 = 150 must appear.
        EXPECT_TRUE(seen.insert(task->itemID).second);
        second.complete(task->id);
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kTasks));
    // The first queue must notice what the second removed, so its count cannot rest on what it
    // added itself.
    EXPECT_EQ(queue.pendingCount(), 0);
}

#include "core/MetadataStore.h"

#include <sqlite3.h>

#include <array>
#include <limits>
#include <condition_variable>
#include <thread>
#include <unordered_set>

namespace CloudCore {

namespace {

// The schema. Each text is run as it stands.
constexpr const char* kCreateItems =
    "CREATE TABLE IF NOT EXISTS items (\n"
    "    id          TEXT PRIMARY KEY,\n"
    "    parentId    TEXT,\n"
    "    name        TEXT NOT NULL,\n"
    "    size        INTEGER NOT NULL DEFAULT 0,\n"
    "    mtime       REAL NOT NULL,\n"
    "    isDirectory INTEGER NOT NULL DEFAULT 0,\n"
    "    hash        TEXT\n"
    ");";
constexpr const char* kCreateParentIndex = "CREATE INDEX IF NOT EXISTS idx_items_parent ON items(parentId);";
constexpr const char* kCreateParentNameIndex =
    "CREATE INDEX IF NOT EXISTS idx_items_parent_name ON items(parentId, name);";
constexpr const char* kCreateDirectories =
    "CREATE TABLE IF NOT EXISTS directories (\n"
    "    id       TEXT PRIMARY KEY,\n"
    "    syncedAt REAL NOT NULL\n"
    ");";
constexpr const char* kCreateXattrs =
    "CREATE TABLE IF NOT EXISTS xattrs (\n"
    "    path  TEXT NOT NULL,\n"
    "    name  TEXT NOT NULL,\n"
    "    value BLOB NOT NULL,\n"
    "    PRIMARY KEY (path, name)\n"
    ");";
constexpr const char* kTableInfo = "PRAGMA table_info(items);";

// Columns added to databases made before they existed, in this order.
constexpr std::array<const char*, 3> kAddedColumns = {"mode", "uid", "gid"};
constexpr const char* kAddedColumnType = "INTEGER";

constexpr const char* kUpsert =
    "INSERT OR REPLACE INTO items\n"
    "    (id, parentId, name, size, mtime, isDirectory, hash, mode, uid, gid)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";
constexpr const char* kItemByID =
    "SELECT id, parentId, name, size, mtime, isDirectory, hash, mode, uid, gid\n"
    "FROM items WHERE id = ?;";
constexpr const char* kItemByParentAndName =
    "SELECT id, parentId, name, size, mtime, isDirectory, hash, mode, uid, gid\n"
    "FROM items WHERE parentId IS ? AND name = ? LIMIT 1;";
constexpr const char* kChildren =
    "SELECT id, parentId, name, size, mtime, isDirectory, hash, mode, uid, gid\n"
    "FROM items\n"
    "WHERE parentId IS ?\n"
    "ORDER BY name COLLATE NOCASE;";
constexpr const char* kBegin = "BEGIN IMMEDIATE;";
constexpr const char* kCommit = "COMMIT;";
constexpr const char* kRollback = "ROLLBACK;";
constexpr const char* kSavepoint = "SAVEPOINT change;";
constexpr const char* kRelease = "RELEASE change;";
constexpr const char* kRollbackToSavepoint = "ROLLBACK TO change;";
constexpr const char* kDeleteItem = "DELETE FROM items WHERE id = ?;";
constexpr const char* kRecordListing = "INSERT OR REPLACE INTO directories (id, syncedAt) VALUES (?, ?);";
constexpr const char* kSyncedAt = "SELECT syncedAt FROM directories WHERE id = ?;";
constexpr const char* kMarkAllStale = "UPDATE directories SET syncedAt = 0;";
// UNION (not UNION ALL): on a damaged table whose parent links form a cycle the walk still ends; on a
// tree both give the same rows, since ids are unique.
constexpr const char* kDeleteSubtree =
    "WITH RECURSIVE subtree(id) AS (\n"
    "    SELECT id FROM items WHERE id = ?\n"
    "    UNION\n"
    "    SELECT i.id FROM items i JOIN subtree s ON i.parentId = s.id\n"
    ")\n"
    "DELETE FROM items WHERE id IN (SELECT id FROM subtree);";
constexpr const char* kDeleteListing = "DELETE FROM directories WHERE id = ?;";
constexpr const char* kXattr = "SELECT value FROM xattrs WHERE path = ? AND name = ?;";
constexpr const char* kXattrNames = "SELECT name FROM xattrs WHERE path = ? ORDER BY name;";
constexpr const char* kSetXattr = "INSERT OR REPLACE INTO xattrs (path, name, value) VALUES (?, ?, ?);";
constexpr const char* kRemoveXattr = "DELETE FROM xattrs WHERE path = ? AND name = ?;";
constexpr const char* kMoveXattrs =
    "UPDATE xattrs SET path = ? || substr(path, ?)\n"
    "WHERE path = ? OR substr(path, 1, ?) = ?;";
constexpr const char* kRemoveXattrsUnder = "DELETE FROM xattrs WHERE path = ? OR substr(path, 1, ?) = ?;";
constexpr const char* kDeleteAllItems = "DELETE FROM items;";
constexpr const char* kDeleteAllListings = "DELETE FROM directories;";
constexpr const char* kCheckpoint = "PRAGMA wal_checkpoint(TRUNCATE);";
constexpr const char* kVacuum = "VACUUM;";
constexpr const char* kItemCount = "SELECT COUNT(*) FROM items;";
constexpr const char* kDataVersion = "PRAGMA data_version;";
constexpr const char* kHasChild = "SELECT 1 FROM items WHERE parentId = ? LIMIT 1;";
constexpr const char* kAnyXattr = "SELECT 1 FROM xattrs LIMIT 1;";

// Indexed by MetadataStore::Query.
constexpr std::array<const char*, 28> kQueries = {
    kUpsert,      kItemByID,         kItemByParentAndName, kChildren,       kBegin,         kCommit,
    kRollback,    kSavepoint,        kRelease,             kRollbackToSavepoint, kDeleteItem,       kRecordListing,       kSyncedAt,       kMarkAllStale,  kDeleteSubtree,
    kDeleteListing, kXattr,          kXattrNames,          kSetXattr,       kRemoveXattr,   kMoveXattrs,
    kRemoveXattrsUnder, kDeleteAllItems, kDeleteAllListings, kItemCount, kDataVersion, kHasChild,
    kAnyXattr,
};

constexpr int kBusyTimeoutMilliseconds = 2000;
// Statements the store's thread writes of a pending listing before it lets other callers in.
constexpr std::size_t kPendingStepsAtOnce = 16;
// Entries held in pending listings before a new listing is written on its caller's path instead.
constexpr std::size_t kPendingEntryLimit = 100'000;
// The database header's application id while a batching store has the file open ("TMBO").
constexpr std::int64_t kOpenWithBatches = 0x544D424F;

// The prefix of the paths below `path`: the path followed by "/", or "/" alone for the root.
std::string subtreePrefix(const std::string& path) { return path == "/" ? std::string("/") : path + "/"; }

bool isDone(int rc) { return rc == SQLITE_DONE || rc == SQLITE_OK; }

}  // namespace

// A commit that leaves the write-ahead log at `threshold` frames or more wakes this store's own
// thread, which copies the log back into the database through a connection of its own: a passive
// checkpoint, which neither waits for nor blocks the store's readers and writers. SQLite's own
// checkpoint (at the same size) would run inside that commit, with its copying and two disk syncs,
// while the file system request that made the change waits. A log begins again only once all of it
// was copied; when commits come faster than the thread copies, the commit that finds the log at
// `limit` frames waits for a copy that includes it, so the log stays bounded.
class MetadataStore::BackgroundCheckpointer {
public:
    static constexpr int threshold = 1000;
    static constexpr int limit = 4 * threshold;

    // Nothing when the database can't be opened a second time (a new file is never made here).
    static std::unique_ptr<BackgroundCheckpointer> start(const std::string& path, sqlite3* writer) {
        sqlite3* own = nullptr;
        if (sqlite3_open_v2(path.c_str(), &own, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
            sqlite3_close(own);
            return nullptr;
        }
        // A first read makes the connection find the database in write-ahead mode (until then a
        // checkpoint through it does nothing).
        if (sqlite3_exec(own, "PRAGMA schema_version;", nullptr, nullptr, nullptr) != SQLITE_OK) {
            sqlite3_close(own);
            return nullptr;
        }
        std::unique_ptr<BackgroundCheckpointer> checkpointer(new BackgroundCheckpointer(own, writer));
        // Replaces SQLite's automatic checkpoints on the writing connection.
        sqlite3_wal_hook(writer, &BackgroundCheckpointer::committed, checkpointer.get());
        return checkpointer;
    }

    ~BackgroundCheckpointer() {
        sqlite3_wal_hook(writer_, nullptr, nullptr);
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
        sqlite3_close(own_);
    }

private:
    BackgroundCheckpointer(sqlite3* own, sqlite3* writer) : own_(own), writer_(writer), thread_([this] { run(); }) {}

    static int committed(void* context, sqlite3*, const char*, int frames) {
        if (frames < threshold) return SQLITE_OK;
        auto* self = static_cast<BackgroundCheckpointer*>(context);
        std::unique_lock lock(self->mutex_);
        const std::uint64_t mine = ++self->requested_;
        self->wake_.notify_one();
        if (frames >= limit)
            self->copied_.wait_for(lock, std::chrono::seconds(5), [&] { return self->finished_ >= mine || self->stopping_; });
        return SQLITE_OK;
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || requested_ > finished_; });
            if (stopping_) break;
            const std::uint64_t target = requested_;
            lock.unlock();
            // A failure (a busy lock, a damaged file) leaves the log as it is; the next commit over
            // the threshold asks again.
            sqlite3_wal_checkpoint_v2(own_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            lock.lock();
            finished_ = target;
            copied_.notify_all();
        }
        copied_.notify_all();
    }

    sqlite3* const own_;
    sqlite3* const writer_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable copied_;
    std::uint64_t requested_ = 0;  // checkpoints asked for
    std::uint64_t finished_ = 0;   // the last request covered by a finished checkpoint
    bool stopping_ = false;
    std::thread thread_;  // last: started once the rest is ready
};

MetadataStore::Options MetadataStore::mountedDrive() {
    Options options;
    options.batchWindow = std::chrono::milliseconds(50);
    return options;
}

MetadataStore::MetadataStore(const std::string& path) : MetadataStore(path, Options{}) {}

MetadataStore::MetadataStore(const std::string& path, Options options) : path_(path), options_(std::move(options)) {
    static_assert(kQueries.size() == static_cast<std::size_t>(Query::count_));
    auto opened = SQLiteHandle::open(path);
    if (!opened) throw MetadataStoreError::openFailed(path);
    storage_ = std::move(*opened);
    storage_.setBusyTimeout(kBusyTimeoutMilliseconds);
    // Results ignored: a database that refuses them still works, only slower or without WAL.
    storage_.execute("PRAGMA journal_mode=WAL;");
    // The store is a cache the remote side can rebuild: commits need not wait for the disk.
    storage_.execute("PRAGMA synchronous=NORMAL;");
    storage_.execute("PRAGMA foreign_keys=ON;");
    statements_.resize(kQueries.size());
    // A throw from here destroys the members, which closes the connection.
    migrate();
    {
        SQLiteStatement& any = statement(Query::anyXattr);
        SQLiteStatementUse use(any);
        // Unreadable: assumed to hold some, so that every question still asks the table.
        holdsXattrs_ = any.step() != SQLITE_DONE;
    }
    checkpointer_ = BackgroundCheckpointer::start(path, storage_.pointer());
    if (options_.batchWindow) {
        markOpenWithBatches();
        committer_ = std::thread([this] { runCommitter(); });
    }
}

void MetadataStore::markOpenWithBatches() {
    // A store that opens batches marks the file until it closes cleanly. Finding the mark means the
    // last process died with a batch perhaps uncommitted: its folders' listings may lack changes
    // made through it, so every listing is marked stale and each folder's next listing is fetched
    // again.
    SQLiteStatement query;
    if (SQLiteStatement::prepare(storage_, "PRAGMA application_id;", query) != SQLITE_OK) return;
    const bool crashed = query.step() == SQLITE_ROW && query.columnInt64(0) == kOpenWithBatches;
    query = SQLiteStatement();
    try {
        if (crashed) execUnlocked(kMarkAllStale);
        execUnlocked("PRAGMA application_id = " + std::to_string(kOpenWithBatches) + ";");
    } catch (const MetadataStoreError&) {
        // A file that takes no writes now fails its first change instead, as before.
    }
}

MetadataStore::~MetadataStore() {
    if (committer_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        batchChanged_.notify_all();
        committer_.join();
    }
    std::lock_guard lock(mutex_);
    try {
        commitUnlocked();
        if (options_.batchWindow) execUnlocked("PRAGMA application_id = 0;");
    } catch (...) {
        // Only cache rows are lost; the mark left makes the next open fetch every listing again.
    }
}

// MARK: - Batches

bool MetadataStore::batchOpen() const { return storage_ && sqlite3_get_autocommit(storage_.pointer()) == 0; }

void MetadataStore::commitUnlocked() {
    writePendingUnlocked();
    batchedChanges_ = 0;
    if (!batchOpen()) return;
    try {
        runControl(Query::commit);
    } catch (...) {
        try {
            runControl(Query::rollback);
        } catch (...) {
        }
        // The rows served no longer match the copies made from the rolled back batch.
        listings_.clear();
        throw;
    }
}

void MetadataStore::commitPending() {
    std::lock_guard lock(mutex_);
    commitUnlocked();
}

bool MetadataStore::hasPending() {
    std::lock_guard lock(mutex_);
    return batchOpen() || !pendingListings_.empty();
}

void MetadataStore::runCommitter() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (batchedChanges_ == 0 && pendingListings_.empty()) {
            batchChanged_.wait(lock);
            continue;
        }
        const auto due = batchStarted_ + *options_.batchWindow;
        if (batchedChanges_ + pendingListings_.size() < options_.batchChanges &&
            std::chrono::steady_clock::now() < due) {
            batchChanged_.wait_until(lock, due);
            continue;
        }
        if (!pendingListings_.empty() && batchedChanges_ < options_.batchChanges) {
            // A few rows at a time, letting the file system's requests in between: they never wait
            // for more than one step.
            writePendingSteps(kPendingStepsAtOnce);
            lock.unlock();
            std::this_thread::yield();
            lock.lock();
            continue;
        }
        try {
            commitUnlocked();
        } catch (...) {
            // Lost cache rows are rebuilt by the next listings; the next change opens a new batch.
        }
    }
}

template <class Body>
void MetadataStore::batched(Body body) {
    if (!options_.batchWindow) return inTransaction(body);
    const bool opening = !batchOpen();
    if (opening) runControl(Query::begin);
    try {
        runControl(Query::savepoint);
    } catch (...) {
        if (opening) {
            try {
                runControl(Query::rollback);
            } catch (...) {
            }
        }
        throw;
    }
    inSavepoint(body);
    if (batchedChanges_++ == 0) {
        batchStarted_ = std::chrono::steady_clock::now();
        batchChanged_.notify_all();
    } else if (batchedChanges_ >= options_.batchChanges) {
        batchChanged_.notify_all();
    }
}

template <class Body>
void MetadataStore::committed(Body body) {
    writePendingUnlocked();
    if (!batchOpen()) return inTransaction(body);
    // In the open batch, then committed with it.
    runControl(Query::savepoint);
    inSavepoint(body);
    commitUnlocked();
}

void MetadataStore::undoSavepoint() noexcept {
    try {
        runControl(Query::rollbackToSavepoint);
        runControl(Query::release);
    } catch (...) {
        // The first error is the one reported; a batch SQLite ended has no savepoint left.
    }
}

template <class Body>
void MetadataStore::inSavepoint(Body body) {
    try {
        body();
        runControl(Query::release);
    } catch (...) {
        undoSavepoint();
        // A failure that ended the whole batch (SQLite rolls back on some errors) lost its changes:
        // the copies made from them go too.
        if (!batchOpen()) {
            batchedChanges_ = 0;
            listings_.clear();
        }
        throw;
    }
}

// MARK: - Pending listings

const std::string& MetadataStore::timeRowOf(const std::optional<std::string>& parentID) {
    static const std::string root = "/";
    return parentID ? *parentID : root;
}

bool MetadataStore::pendingNames(const std::vector<CloudItem>& items) const {
    if (pendingItems_.empty()) return false;
    for (const CloudItem& item : items)
        if (pendingItems_.count(item.id) != 0) return true;
    return false;
}

bool MetadataStore::holdListing(const std::optional<std::string>& parentID, const std::vector<CloudItem>& items,
                                Date syncedAt) {
    if (!options_.batchWindow) return false;
    // A folder listed again, or an id another pending listing names, is written after what is
    // pending, so that the later listing wins as it would in the file.
    if (!pendingListings_.empty() &&
        (pendingByParent_.count(ListingCache::keyOf(parentID)) != 0 || pendingNames(items)))
        writePendingUnlocked();
    std::size_t held = 0;
    for (const auto& listing : pendingListings_) held += listing.children.size();
    if (held + items.size() > kPendingEntryLimit) writePendingUnlocked();
    auto sorted = ListingCache::inStoreOrder(parentID, items);
    if (!sorted) return false;
    const std::vector<CloudItem> stored = childrenUnlocked(parentID);
    std::unordered_set<std::string> listed;
    listed.reserve(items.size());
    for (const CloudItem& item : items) listed.insert(item.id);
    PendingListing pending{parentID, std::move(*sorted), {}, syncedAt};
    for (const CloudItem& child : stored)
        if (listed.count(child.id) == 0) pending.removed.push_back(child.id);

    failedListings_.erase(timeRowOf(parentID));
    const bool first = pendingListings_.empty() && batchedChanges_ == 0;
    const PendingListing& kept = pendingListings_.emplace_back(std::move(pending));
    pendingByParent_[ListingCache::keyOf(parentID)] = &kept;
    pendingByTimeRow_[timeRowOf(parentID)] = &kept;
    for (std::size_t i = 0; i < kept.children.size(); ++i) pendingItems_[kept.children[i].id] = {&kept, i};
    for (const auto& id : kept.removed) pendingItems_[id] = {&kept, std::string::npos};
    pendingRemovals_ += kept.removed.size();
    if (first) batchStarted_ = std::chrono::steady_clock::now();
    batchChanged_.notify_all();
    // Reads of this folder answer from the pending listing; its copy is kept once it is written.
    listings_.dropOthersHolding(parentID, kept.children);
    return true;
}

void MetadataStore::writePendingSteps(std::size_t steps) {
    if (pendingListings_.empty()) return;
    PendingListing& listing = pendingListings_.front();
    const std::size_t removals = listing.removed.size();
    const std::size_t rows = removals + listing.children.size();
    try {
        // One listing is one change: written under a savepoint of its own (no other change is
        // written while it is open: every change writes what is pending first).
        if (listing.written == 0) {
            if (!batchOpen()) runControl(Query::begin);
            runControl(Query::savepoint);
            listing.inSavepoint = true;
        }
        for (; steps > 0 && listing.written <= rows; --steps, ++listing.written) {
            if (listing.written < removals) {
                const std::string& id = listing.removed[listing.written];
                SQLiteStatement& remove = statement(Query::deleteItem);
                {
                    SQLiteStatementUse use(remove);
                    remove.bindText(1, std::string_view(id));
                    runModifying(remove);
                }
                removeXattrsUnlocked(id);
            } else if (listing.written < rows) {
                SQLiteStatement& upsert = statement(Query::upsert);
                SQLiteStatementUse use(upsert);
                bindItem(upsert, listing.children[listing.written - removals]);
                runModifying(upsert);
            } else {
                SQLiteStatement& record = statement(Query::recordListing);
                SQLiteStatementUse use(record);
                record.bindText(1, std::string_view(timeRowOf(listing.parentID)));
                record.bindDouble(2, dates::secondsSince1970(listing.syncedAt));
                runModifying(record);
            }
        }
        if (listing.written <= rows) return;
        runControl(Query::release);
        listing.inSavepoint = false;
    } catch (...) {
        undoSavepoint();
        if (!batchOpen()) {
            // SQLite ended the whole batch: everything in it is gone.
            abandonBatchUnlocked();
            return;
        }
        // Undone alone: the folder keeps its previous rows, counted as stale so that its next use
        // lists it again; the batch goes on.
        failedListings_.insert(timeRowOf(listing.parentID));
        listings_.clear();
        dropOldestPending(false);
        return;
    }
    failedListings_.erase(timeRowOf(listing.parentID));
    dropOldestPending(true);
    ++batchedChanges_;
}

void MetadataStore::dropOldestPending(bool written) {
    PendingListing& listing = pendingListings_.front();
    auto unindex = [&](auto& map, const std::string& key) {
        auto it = map.find(key);
        if (it != map.end() && it->second == &listing) map.erase(it);
    };
    for (const auto& child : listing.children) {
        auto it = pendingItems_.find(child.id);
        if (it != pendingItems_.end() && it->second.listing == &listing) pendingItems_.erase(it);
    }
    for (const auto& id : listing.removed) {
        auto it = pendingItems_.find(id);
        if (it != pendingItems_.end() && it->second.listing == &listing) pendingItems_.erase(it);
    }
    unindex(pendingByParent_, ListingCache::keyOf(listing.parentID));
    unindex(pendingByTimeRow_, timeRowOf(listing.parentID));
    pendingRemovals_ -= listing.removed.size();
    // Nothing changed the folder since (every change writes what is pending first).
    if (written) listings_.replacingInStoreOrder(listing.parentID, std::move(listing.children));
    pendingListings_.pop_front();
}

void MetadataStore::writePendingUnlocked() {
    while (!pendingListings_.empty()) writePendingSteps(std::numeric_limits<std::size_t>::max());
}

void MetadataStore::forgetPendingUnlocked() {
    if (!pendingListings_.empty() && pendingListings_.front().inSavepoint) undoSavepoint();
    pendingListings_.clear();
    pendingByParent_.clear();
    pendingByTimeRow_.clear();
    pendingItems_.clear();
    pendingRemovals_ = 0;
}

void MetadataStore::abandonBatchUnlocked() {
    try {
        if (batchOpen()) runControl(Query::rollback);
    } catch (...) {
    }
    pendingListings_.clear();
    forgetPendingUnlocked();
    batchedChanges_ = 0;
    listings_.clear();
}

// MARK: - Statements

void MetadataStore::requireOpen() const {
    if (!storage_) throw MetadataStoreError::notOpen();
}

SQLiteStatement& MetadataStore::statement(Query query) {
    requireOpen();
    SQLiteStatement& cached = statements_[static_cast<std::size_t>(query)];
    if (!cached) {
        if (SQLiteStatement::prepare(storage_, kQueries[static_cast<std::size_t>(query)], cached) != SQLITE_OK) {
            throw MetadataStoreError::prepareFailed(storage_.errorMessage());
        }
    }
    return cached;
}

void MetadataStore::throwStepFailed() const { throw MetadataStoreError::stepFailed(storage_.errorMessage()); }

void MetadataStore::runModifying(SQLiteStatement& statement) {
    if (!isDone(statement.step())) throwStepFailed();
}

void MetadataStore::runControl(Query query) {
    SQLiteStatement& control = statement(query);
    SQLiteStatementUse use(control);
    const int rc = control.step();
    if (!isDone(rc) && rc != SQLITE_ROW) throwStepFailed();
}

template <class Body>
void MetadataStore::inTransaction(Body body) {
    runControl(Query::begin);
    try {
        body();
        runControl(Query::commit);
    } catch (...) {
        try {
            runControl(Query::rollback);
        } catch (...) {
            // The first error is the one reported.
        }
        throw;
    }
}

void MetadataStore::bindItem(SQLiteStatement& statement, const CloudItem& item) {
    auto optionalInt = [](const std::optional<std::uint32_t>& value) -> std::optional<std::int64_t> {
        if (!value) return std::nullopt;
        return static_cast<std::int64_t>(*value);
    };
    statement.bindText(1, std::string_view(item.id));
    statement.bindOptionalText(2, item.parentID);
    statement.bindText(3, std::string_view(item.name));
    statement.bindInt64(4, item.size);
    statement.bindDouble(5, dates::secondsSince1970(item.mtime));
    statement.bindInt64(6, item.isDirectory ? 1 : 0);
    statement.bindOptionalText(7, item.hash);
    statement.bindOptionalInt64(8, optionalInt(item.mode));
    statement.bindOptionalInt64(9, optionalInt(item.uid));
    statement.bindOptionalInt64(10, optionalInt(item.gid));
}

CloudItem MetadataStore::itemFromRow(const SQLiteStatement& row) {
    auto optionalUInt32 = [&](int column) -> std::optional<std::uint32_t> {
        if (row.columnIsNull(column)) return std::nullopt;
        return static_cast<std::uint32_t>(static_cast<std::uint64_t>(row.columnInt64(column)) & 0xFFFFFFFFu);
    };
    CloudItem item;
    item.id = row.columnText(0);
    item.parentID = row.columnOptionalText(1);
    item.name = row.columnText(2);
    item.size = row.columnInt64(3);
    item.mtime = dates::fromSecondsSince1970(row.columnDouble(4));
    item.isDirectory = row.columnInt64(5) != 0;
    item.hash = row.columnOptionalText(6);
    item.mode = optionalUInt32(7);
    item.uid = optionalUInt32(8);
    item.gid = optionalUInt32(9);
    return item;
}

// MARK: - Schema

void MetadataStore::migrate() {
    // Prepares, steps once and finalises one schema statement.
    auto run = [this](std::string_view sql) {
        SQLiteStatement once;
        if (SQLiteStatement::prepare(storage_, sql, once) != SQLITE_OK) {
            throw MetadataStoreError::prepareFailed(storage_.errorMessage());
        }
        if (!isDone(once.step())) throwStepFailed();
    };

    run(kCreateItems);

    for (const char* column : kAddedColumns) {
        bool present = false;
        {
            SQLiteStatement info;
            if (SQLiteStatement::prepare(storage_, kTableInfo, info) != SQLITE_OK) {
                throw MetadataStoreError::prepareFailed(storage_.errorMessage());
            }
            for (;;) {
                const int rc = info.step();
                if (rc == SQLITE_ROW) {
                    if (info.columnText(1) == column) present = true;
                    continue;
                }
                if (isDone(rc)) break;
                throwStepFailed();
            }
        }
        if (!present) run(std::string("ALTER TABLE items ADD COLUMN ") + column + " " + kAddedColumnType + ";");
    }

    run(kCreateParentIndex);
    run(kCreateParentNameIndex);
    run(kCreateDirectories);
    run(kCreateXattrs);

    storage_.execute(("PRAGMA user_version = " + std::to_string(schemaVersion) + ";").c_str());
}

// MARK: - Items

void MetadataStore::upsert(const CloudItem& item) {
    std::lock_guard lock(mutex_);
    writePendingUnlocked();
    batched([&] {
        SQLiteStatement& upsert = statement(Query::upsert);
        SQLiteStatementUse use(upsert);
        bindItem(upsert, item);
        runModifying(upsert);
    });
    listings_.upserted(item);
}

std::optional<CloudItem> MetadataStore::item(const std::string& id) {
    std::lock_guard lock(mutex_);
    if (auto pending = pendingItems_.find(id); pending != pendingItems_.end()) {
        if (pending->second.position == std::string::npos) return std::nullopt;
        return pending->second.listing->children[pending->second.position];
    }
    SQLiteStatement& query = statement(Query::itemByID);
    SQLiteStatementUse use(query);
    query.bindText(1, std::string_view(id));
    const int rc = query.step();
    if (rc == SQLITE_ROW) return itemFromRow(query);
    if (rc == SQLITE_DONE) return std::nullopt;
    throwStepFailed();
}

std::optional<CloudItem> MetadataStore::item(const std::optional<std::string>& parentID, const std::string& name) {
    std::lock_guard lock(mutex_);
    if (auto pending = pendingByParent_.find(ListingCache::keyOf(parentID)); pending != pendingByParent_.end()) {
        for (const CloudItem& child : pending->second->children)
            if (child.name == name) return child;
        return std::nullopt;
    }
    auto found = itemFromDatabase(parentID, name);
    // A row that a pending listing moves or takes away: the file is brought up to date first.
    if (found && pendingItems_.count(found->id) != 0) {
        writePendingUnlocked();
        found = itemFromDatabase(parentID, name);
    }
    return found;
}

std::optional<CloudItem> MetadataStore::itemFromDatabase(const std::optional<std::string>& parentID,
                                                         const std::string& name) {
    SQLiteStatement& query = statement(Query::itemByParentAndName);
    SQLiteStatementUse use(query);
    query.bindOptionalText(1, parentID);
    query.bindText(2, std::string_view(name));
    const int rc = query.step();
    if (rc == SQLITE_ROW) return itemFromRow(query);
    if (rc == SQLITE_DONE) return std::nullopt;
    throwStepFailed();
}

std::vector<CloudItem> MetadataStore::children(const std::optional<std::string>& parentID) {
    std::lock_guard lock(mutex_);
    return childrenUnlocked(parentID);
}

std::vector<CloudItem> MetadataStore::childrenUnlocked(const std::optional<std::string>& parentID) {
    if (auto pending = pendingByParent_.find(ListingCache::keyOf(parentID)); pending != pendingByParent_.end())
        return pending->second->children;
    auto children = keptOrStoredChildren(parentID);
    // A row that a pending listing moves or takes away: the file is brought up to date first.
    if (pendingNames(children)) {
        writePendingUnlocked();
        children = keptOrStoredChildren(parentID);
    }
    return children;
}

std::vector<CloudItem> MetadataStore::keptOrStoredChildren(const std::optional<std::string>& parentID) {
    // Another connection's commit (a clearing of the drive's cache) may have changed any listing.
    {
        SQLiteStatement& version = statement(Query::dataVersion);
        SQLiteStatementUse use(version);
        if (version.step() != SQLITE_ROW) {
            listings_.clear();
            return childrenFromDatabase(parentID);
        }
        const std::int64_t now = version.columnInt64(0);
        if (now != dataVersion_) {
            listings_.clear();
            dataVersion_ = now;
        }
    }
    if (const auto* kept = listings_.find(parentID)) return *kept;
    auto items = childrenFromDatabase(parentID);
    listings_.keep(parentID, items);
    return items;
}

std::vector<CloudItem> MetadataStore::childrenFromDatabase(const std::optional<std::string>& parentID) {
    SQLiteStatement& query = statement(Query::children);
    SQLiteStatementUse use(query);
    query.bindOptionalText(1, parentID);
    std::vector<CloudItem> items;
    for (;;) {
        const int rc = query.step();
        if (rc == SQLITE_ROW) {
            items.push_back(itemFromRow(query));
            continue;
        }
        if (rc == SQLITE_DONE) return items;
        // Never a shortened listing: it would later replace the directory's children.
        throwStepFailed();
    }
}

void MetadataStore::replaceChildren(const std::optional<std::string>& parentID, const std::vector<CloudItem>& items,
                                    Date syncedAt) {
    std::lock_guard lock(mutex_);
    if (holdListing(parentID, items, syncedAt)) return;
    writePendingUnlocked();
    failedListings_.erase(timeRowOf(parentID));
    batched([&] {
        const std::vector<CloudItem> stored = childrenUnlocked(parentID);
        std::unordered_set<std::string> listed;
        listed.reserve(items.size());
        for (const CloudItem& item : items) listed.insert(item.id);

        if (!stored.empty()) {
            SQLiteStatement& remove = statement(Query::deleteItem);
            for (const CloudItem& child : stored) {
                if (listed.count(child.id) != 0) continue;
                {
                    SQLiteStatementUse use(remove);
                    remove.bindText(1, std::string_view(child.id));
                    runModifying(remove);
                }
                removeXattrsUnlocked(child.id);
            }
        }
        if (!items.empty()) {
            SQLiteStatement& upsert = statement(Query::upsert);
            for (const CloudItem& item : items) {
                SQLiteStatementUse use(upsert);
                bindItem(upsert, item);
                runModifying(upsert);
            }
        }
        {
            SQLiteStatement& record = statement(Query::recordListing);
            SQLiteStatementUse use(record);
            record.bindText(1, std::string_view(parentID ? *parentID : std::string("/")));
            record.bindDouble(2, dates::secondsSince1970(syncedAt));
            runModifying(record);
        }
    });
    listings_.replacing(parentID, items);
}

// MARK: - Listing times

std::optional<Date> MetadataStore::syncedAt(const std::string& directoryID) {
    std::lock_guard lock(mutex_);
    return syncedAtUnlocked(directoryID);
}

std::optional<Date> MetadataStore::syncedAtUnlocked(const std::string& directoryID) {
    const std::string& row = directoryID.empty() ? timeRowOf(std::nullopt) : directoryID;
    if (auto pending = pendingByTimeRow_.find(row); pending != pendingByTimeRow_.end())
        return pending->second->syncedAt;
    if (failedListings_.count(row) != 0) return dates::fromSecondsSince1970(0);
    SQLiteStatement& query = statement(Query::syncedAt);
    SQLiteStatementUse use(query);
    query.bindText(1, std::string_view(row));
    const int rc = query.step();
    if (rc == SQLITE_ROW) return dates::fromSecondsSince1970(query.columnDouble(0));
    if (rc == SQLITE_DONE) return std::nullopt;
    throwStepFailed();
}

void MetadataStore::markAllStale() {
    std::lock_guard lock(mutex_);
    writePendingUnlocked();
    batched([&] {
        SQLiteStatement& update = statement(Query::markAllStale);
        SQLiteStatementUse use(update);
        runModifying(update);
    });
}

bool MetadataStore::isDirectorySynced(const std::string& directoryID) {
    std::lock_guard lock(mutex_);
    return syncedAtUnlocked(directoryID).has_value();
}

void MetadataStore::remove(const std::string& id) {
    std::lock_guard lock(mutex_);
    writePendingUnlocked();
    // One change: the item, its listing time and its attributes go together.
    batched([&] {
        // The walk of a subtree builds temporary tables for its UNION on every run, a cost each
        // removal of a file would pay for nothing: an item with no rows below it goes alone.
        bool hasChildren;
        {
            SQLiteStatement& children = statement(Query::hasChild);
            SQLiteStatementUse use(children);
            children.bindText(1, std::string_view(id));
            const int rc = children.step();
            if (rc != SQLITE_ROW && rc != SQLITE_DONE) throwStepFailed();
            hasChildren = rc == SQLITE_ROW;
        }
        {
            SQLiteStatement& rows = statement(hasChildren ? Query::deleteSubtree : Query::deleteItem);
            SQLiteStatementUse use(rows);
            rows.bindText(1, std::string_view(id));
            runModifying(rows);
        }
        {
            SQLiteStatement& listing = statement(Query::deleteListing);
            SQLiteStatementUse use(listing);
            listing.bindText(1, std::string_view(id));
            runModifying(listing);
        }
        removeXattrsUnlocked(id);
    });
    listings_.removing(id);
}

// MARK: - Extended attributes

std::optional<Bytes> MetadataStore::xattr(const std::string& path, const std::string& name) {
    if (!holdsXattrs()) return std::nullopt;
    std::lock_guard lock(mutex_);
    if (pendingRemovals_ != 0) writePendingUnlocked();
    SQLiteStatement& query = statement(Query::xattr);
    SQLiteStatementUse use(query);
    query.bindText(1, std::string_view(path));
    query.bindText(2, std::string_view(name));
    if (query.step() != SQLITE_ROW) return std::nullopt;
    return query.columnBlob(0);
}

std::vector<std::string> MetadataStore::xattrNames(const std::string& path) {
    if (!holdsXattrs()) return {};
    std::lock_guard lock(mutex_);
    if (pendingRemovals_ != 0) writePendingUnlocked();
    SQLiteStatement& query = statement(Query::xattrNames);
    SQLiteStatementUse use(query);
    query.bindText(1, std::string_view(path));
    std::vector<std::string> names;
    for (;;) {
        const int rc = query.step();
        if (rc == SQLITE_ROW) {
            if (!query.columnIsNull(0)) names.push_back(query.columnText(0));
            continue;
        }
        if (rc == SQLITE_DONE) return names;
        throwStepFailed();
    }
}

void MetadataStore::setXattr(const std::string& path, const std::string& name, const Bytes& value) {
    std::lock_guard lock(mutex_);
    // Before the row exists: a reader that sees false finds no row either.
    holdsXattrs_ = true;
    committed([&] {
        SQLiteStatement& insert = statement(Query::setXattr);
        SQLiteStatementUse use(insert);
        insert.bindText(1, std::string_view(path));
        insert.bindText(2, std::string_view(name));
        insert.bindBlob(3, value);
        runModifying(insert);
    });
}

bool MetadataStore::removeXattr(const std::string& path, const std::string& name) {
    if (!holdsXattrs()) return false;
    std::lock_guard lock(mutex_);
    bool removed = false;
    committed([&] {
        SQLiteStatement& remove = statement(Query::removeXattr);
        SQLiteStatementUse use(remove);
        remove.bindText(1, std::string_view(path));
        remove.bindText(2, std::string_view(name));
        runModifying(remove);
        removed = storage_.changes() > 0;
    });
    return removed;
}

void MetadataStore::moveXattrs(const std::string& from, const std::string& to) {
    if (from == to || !holdsXattrs()) return;
    std::lock_guard lock(mutex_);
    committed([&] {
        removeXattrsUnlocked(to);
        const std::string prefix = subtreePrefix(from);
        SQLiteStatement& move = statement(Query::moveXattrs);
        SQLiteStatementUse use(move);
        move.bindText(1, std::string_view(to));
        move.bindInt64(2, sqliteCharacterCount(from) + 1);
        move.bindText(3, std::string_view(from));
        move.bindInt64(4, sqliteCharacterCount(prefix));
        move.bindText(5, std::string_view(prefix));
        runModifying(move);
    });
}

void MetadataStore::removeXattrs(const std::string& under) {
    if (!holdsXattrs()) return;
    std::lock_guard lock(mutex_);
    committed([&] { removeXattrsUnlocked(under); });
}

void MetadataStore::removeXattrsUnlocked(const std::string& under) {
    if (!holdsXattrs()) return;
    const std::string prefix = subtreePrefix(under);
    SQLiteStatement& remove = statement(Query::removeXattrsUnder);
    SQLiteStatementUse use(remove);
    remove.bindText(1, std::string_view(under));
    remove.bindInt64(2, sqliteCharacterCount(prefix));
    remove.bindText(3, std::string_view(prefix));
    runModifying(remove);
}

// MARK: - Clearing

void MetadataStore::deleteAll() {
    std::lock_guard lock(mutex_);
    forgetPendingUnlocked();
    failedListings_.clear();
    listings_.clear();
    committed([&] { deleteAllUnlocked(); });
}

void MetadataStore::deleteAllUnlocked() {
    {
        SQLiteStatement& items = statement(Query::deleteAllItems);
        SQLiteStatementUse use(items);
        runModifying(items);
    }
    SQLiteStatement& listings = statement(Query::deleteAllListings);
    SQLiteStatementUse use(listings);
    runModifying(listings);
}

void MetadataStore::clearListings() {
    std::lock_guard lock(mutex_);
    forgetPendingUnlocked();
    failedListings_.clear();
    listings_.clear();
    committed([&] { deleteAllUnlocked(); });
    execUnlocked(kCheckpoint);
    execUnlocked(kVacuum);
}

std::int64_t MetadataStore::itemCount() {
    std::lock_guard lock(mutex_);
    writePendingUnlocked();
    SQLiteStatement& count = statement(Query::itemCount);
    SQLiteStatementUse use(count);
    if (count.step() != SQLITE_ROW) throwStepFailed();
    return count.columnInt64(0);
}

void MetadataStore::exec(const std::string& sql) {
    std::lock_guard lock(mutex_);
    // Checkpoints and VACUUM can't run inside a transaction; any statement may change the rows.
    commitUnlocked();
    listings_.clear();
    execUnlocked(sql);
}

void MetadataStore::execUnlocked(const std::string& sql) {
    requireOpen();
    SQLiteStatement once;
    if (SQLiteStatement::prepare(storage_, sql, once) != SQLITE_OK) {
        throw MetadataStoreError::prepareFailed(storage_.errorMessage());
    }
    const int rc = once.step();
    if (!isDone(rc) && rc != SQLITE_ROW) throwStepFailed();
}

}  // namespace CloudCore

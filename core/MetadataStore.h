#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <list>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/Bytes.h"
#include "core/CloudItem.h"
#include "core/Dates.h"
#include "core/ListingCache.h"
#include "core/MetadataStoreError.h"
#include "core/SQLite.h"

namespace CloudCore {

// A drive's local cache of the remote tree in one SQLite file: item records, the time each directory
// was last listed, and the extended attributes the volume keeps for items. Ids compare by their bytes
// inside the database.
//
// Every operation throws MetadataStoreError. The store serialises its operations with its own mutex,
// so one store may be called from many threads; no lock is held by the caller's side. Separate stores
// on the same file are separate connections arbitrated by SQLite (WAL, 2-second busy time-out).
//
// Reads that return many rows (children, attribute names) never return a shortened list: a step that
// fails part-way throws stepFailed, since a partial listing would later replace a directory's children.
//
// Batched commits (Options::batchWindow). What the remote side can rebuild — item records, listings
// and listing times — may be answered before it is committed: such a change goes into a transaction
// that stays open on the store's connection, so every read of this store sees it at once, and the
// store's own thread commits that transaction once it is `batchWindow` old (or holds `batchChanges`
// changes), off the caller's path. Each operation is all-or-nothing within the batch (a savepoint).
// commitPending() and the store's destruction commit what is pending; a killed process loses at most
// the batch it had not committed, and the file always holds a state the store once served (batches
// commit whole and in order). Extended attributes live only here: a change to them commits everything
// pending with it before the call returns; so do deleteAll, clearListings and exec. Other connections
// to the file see a batched change once it is committed, and wait (busy time-out) for the write lock
// while a batch is open.
//
// Listings read by children() are kept in memory (ListingCache) and served from there until a change
// to that parent drops or updates the copy.
//
// With a batch window, a replaced listing is not even written on the caller's path: it is held in
// memory (pending) and every read of this store answers from it — children, items by id or by parent
// and name, listing times — while the store's own thread writes it into the open batch in short steps
// once the window ends. Any other change (and a commit, a clearing, an attribute read that a pending
// removal touches) writes what is pending first, so changes reach the file in the order they were
// made. Should writing fail, the whole batch is rolled back, as a failed commit is: only cache rows are
// lost, and the folders concerned are listed again.
class MetadataStore {
public:
    static constexpr int schemaVersion = 3;

    struct Options {
        // Unset: every change is committed before its call returns.
        std::optional<std::chrono::milliseconds> batchWindow;
        // A batch holding this many changes is committed without waiting for the window to end.
        std::size_t batchChanges = 4096;
    };
    // The options a mounted drive's store runs with.
    static Options mountedDrive();

    // Opens (creating when missing) and migrates the database at `path`. Throws openFailed with the
    // path, or the migration's prepareFailed/stepFailed (the connection is then closed).
    explicit MetadataStore(const std::string& path);
    MetadataStore(const std::string& path, Options options);
    virtual ~MetadataStore();
    MetadataStore(const MetadataStore&) = delete;
    MetadataStore& operator=(const MetadataStore&) = delete;

    // Inserts or replaces the item's row.
    virtual void upsert(const CloudItem& item);
    virtual std::optional<CloudItem> item(const std::string& id);
    // The item with this parent (NULL for an absent parent) and exactly this name.
    virtual std::optional<CloudItem> item(const std::optional<std::string>& parentID, const std::string& name);
    // The stored children of a directory, ordered by name under NOCASE (ASCII letters folded).
    virtual std::vector<CloudItem> children(const std::optional<std::string>& parentID);
    // Replaces a directory's stored listing in one transaction and records its listing time (under "/"
    // for an absent parent). On failure the previous listing and time are untouched.
    virtual void replaceChildren(const std::optional<std::string>& parentID, const std::vector<CloudItem>& items,
                                 Date syncedAt);
    // When the directory was last listed ("" reads the row of "/"); nothing when it never was.
    virtual std::optional<Date> syncedAt(const std::string& directoryID);
    // Sets every listing time to 1970-01-01 00:00 UTC; listed directories stay listed.
    virtual void markAllStale();
    virtual bool isDirectorySynced(const std::string& directoryID);
    // Removes the item and everything below it, its listing time, and the attributes of its subtree.
    virtual void remove(const std::string& id);
    // One extended attribute (empty bytes for an empty value); nothing when missing or unreadable.
    virtual std::optional<Bytes> xattr(const std::string& path, const std::string& name);
    // The names of a path's attributes in byte order.
    virtual std::vector<std::string> xattrNames(const std::string& path);
    virtual void setXattr(const std::string& path, const std::string& name, const Bytes& value);
    // Whether a row was removed.
    virtual bool removeXattr(const std::string& path, const std::string& name);
    // Carries the attributes of `from` and of every path below it to `to`, in one transaction, after
    // removing whatever `to` and the paths below it carried. Equal texts do nothing.
    virtual void moveXattrs(const std::string& from, const std::string& to);
    // Deletes the attributes of the path and of every path below it.
    virtual void removeXattrs(const std::string& under);
    // False while the store holds no extended attribute at all (none when it opened, none set
    // since): every question about attributes then has its answer without a query. Lock-free.
    bool holdsXattrs() const { return holdsXattrs_.load(std::memory_order_acquire); }
    // Deletes every item and listing time; extended attributes stay.
    virtual void deleteAll();
    // deleteAll, then a WAL checkpoint (TRUNCATE) and VACUUM.
    virtual void clearListings();
    virtual std::int64_t itemCount();
    // Runs one statement text (transaction control, checkpoint, VACUUM): accepts done or a row.
    virtual void exec(const std::string& sql);

    // Commits every batched change now. Throws stepFailed when the commit fails (the batch is then
    // rolled back: those changes are lost from the cache, which the next listings rebuild).
    void commitPending();
    // Whether batched changes wait for their commit.
    bool hasPending();

    // The database's path as given.
    const std::string& path() const { return path_; }

private:
    // One statement of the store, prepared on first use and kept for the connection's life.
    enum class Query : int {
        upsert,
        itemByID,
        itemByParentAndName,
        children,
        begin,
        commit,
        rollback,
        savepoint,
        release,
        rollbackToSavepoint,
        deleteItem,
        recordListing,
        syncedAt,
        markAllStale,
        deleteSubtree,
        deleteListing,
        xattr,
        xattrNames,
        setXattr,
        removeXattr,
        moveXattrs,
        removeXattrsUnder,
        deleteAllItems,
        deleteAllListings,
        itemCount,
        dataVersion,
        hasChild,
        anyXattr,
        count_
    };

    SQLiteStatement& statement(Query query);
    [[noreturn]] void throwStepFailed() const;
    void runModifying(SQLiteStatement& statement);
    void runControl(Query query);
    // Runs `body` in one transaction: committed when it returns, rolled back when it (or the
    // commit) throws, with the first error passed on. Called with the mutex held.
    template <class Body>
    void inTransaction(Body body);
    // Runs one change of what the remote side can rebuild: in the open batch (under a savepoint,
    // undone alone when it throws) or, unbatched, in a transaction of its own. Mutex held.
    template <class Body>
    void batched(Body body);
    // Runs a change that must be committed before its call returns, with everything batched before
    // it. Mutex held.
    template <class Body>
    void committed(Body body);
    // Runs `body` inside the savepoint just opened: released when it returns, rolled back to (and
    // the batch's copies dropped if SQLite ended the batch) when it throws. Mutex held.
    template <class Body>
    void inSavepoint(Body body);
    // Undoes and ends the open savepoint (the change being made). Mutex held.
    void undoSavepoint() noexcept;
    bool batchOpen() const;
    void commitUnlocked();
    void runCommitter();
    void markOpenWithBatches();
    void bindItem(SQLiteStatement& statement, const CloudItem& item);
    static CloudItem itemFromRow(const SQLiteStatement& statement);
    void migrate();
    void execUnlocked(const std::string& sql);

    // Pending listings (see above). Mutex held for all of these.
    struct PendingListing {
        std::optional<std::string> parentID;
        std::vector<CloudItem> children;   // in the store's order
        std::vector<std::string> removed;  // the stored children it takes away
        Date syncedAt;
        std::size_t written = 0;  // steps done: removals, then rows, then the listing time
        bool inSavepoint = false;
    };
    struct PendingItem {
        const PendingListing* listing;
        std::size_t position;  // in its children; npos for an id the listing takes away
    };
    static const std::string& timeRowOf(const std::optional<std::string>& parentID);
    // Holds the listing as pending; false when it can't be (then it is written at once).
    bool holdListing(const std::optional<std::string>& parentID, const std::vector<CloudItem>& items, Date syncedAt);
    // Writes up to `steps` statements of the oldest pending listing into the open batch. A listing
    // whose writing fails is undone alone and its folder counts as stale (or, when SQLite ended the
    // batch, the batch is abandoned). Never throws.
    void writePendingSteps(std::size_t steps);
    void writePendingUnlocked();
    // Forgets the oldest pending listing; a written one becomes the folder's kept copy.
    void dropOldestPending(bool written);
    // Rolls back the open batch and forgets everything pending and every kept listing copy.
    void abandonBatchUnlocked();
    void forgetPendingUnlocked();
    bool pendingNames(const std::vector<CloudItem>& items) const;

    // Bodies of the operations, called with the mutex held.
    std::vector<CloudItem> childrenUnlocked(const std::optional<std::string>& parentID);
    std::vector<CloudItem> childrenFromDatabase(const std::optional<std::string>& parentID);
    std::vector<CloudItem> keptOrStoredChildren(const std::optional<std::string>& parentID);
    std::optional<CloudItem> itemFromDatabase(const std::optional<std::string>& parentID, const std::string& name);
    std::optional<Date> syncedAtUnlocked(const std::string& directoryID);
    void removeXattrsUnlocked(const std::string& under);
    void deleteAllUnlocked();
    void requireOpen() const;

    std::string path_;
    const Options options_;
    std::mutex mutex_;
    ListingCache listings_;
    std::int64_t dataVersion_ = -1;  // PRAGMA data_version when the copies were last known good
    // The open batch: how many changes it holds and when it began.
    std::size_t batchedChanges_ = 0;
    std::chrono::steady_clock::time_point batchStarted_;
    std::condition_variable batchChanged_;
    std::list<PendingListing> pendingListings_;  // oldest first
    std::unordered_map<std::string, const PendingListing*> pendingByParent_;   // by ListingCache key
    std::unordered_map<std::string, const PendingListing*> pendingByTimeRow_;  // by listing time row
    std::unordered_map<std::string, PendingItem> pendingItems_;                // by id
    std::size_t pendingRemovals_ = 0;
    // Listing time rows of folders whose pending listing could not be written: read as stale.
    std::unordered_set<std::string> failedListings_;
    bool stopping_ = false;
    std::atomic<bool> holdsXattrs_{true};
    SQLiteHandle storage_;
    // Declared after the connection: destroyed (finalised) before it closes.
    std::vector<SQLiteStatement> statements_;
    // Copies the write-ahead log back into the database off the committing threads (or nothing:
    // then SQLite's own checkpoints run at commit).
    class BackgroundCheckpointer;
    std::unique_ptr<BackgroundCheckpointer> checkpointer_;
    // Commits batches (only with a batch window); started last, stopped first.
    std::thread committer_;
};

}  // namespace CloudCore

#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Bytes.h"
#include "core/CloudItem.h"
#include "core/Dates.h"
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
class MetadataStore {
public:
    static constexpr int schemaVersion = 3;

    // Opens (creating when missing) and migrates the database at `path`. Throws openFailed with the
    // path, or the migration's prepareFailed/stepFailed (the connection is then closed).
    explicit MetadataStore(const std::string& path);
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
    // Deletes every item and listing time; extended attributes stay.
    virtual void deleteAll();
    // deleteAll, then a WAL checkpoint (TRUNCATE) and VACUUM.
    virtual void clearListings();
    virtual std::int64_t itemCount();
    // Runs one statement text (transaction control, checkpoint, VACUUM): accepts done or a row.
    virtual void exec(const std::string& sql);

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
    void bindItem(SQLiteStatement& statement, const CloudItem& item);
    static CloudItem itemFromRow(const SQLiteStatement& statement);
    void migrate();
    void execUnlocked(const std::string& sql);

    // Bodies of the operations, called with the mutex held.
    std::vector<CloudItem> childrenUnlocked(const std::optional<std::string>& parentID);
    std::optional<Date> syncedAtUnlocked(const std::string& directoryID);
    void removeXattrsUnlocked(const std::string& under);
    void deleteAllUnlocked();
    void requireOpen() const;

    std::string path_;
    std::mutex mutex_;
    SQLiteHandle storage_;
    // Declared after the connection: destroyed (finalised) before it closes.
    std::vector<SQLiteStatement> statements_;
    // Copies the write-ahead log back into the database off the committing threads (or nothing:
    // then SQLite's own checkpoints run at commit).
    class BackgroundCheckpointer;
    std::unique_ptr<BackgroundCheckpointer> checkpointer_;
};

}  // namespace CloudCore

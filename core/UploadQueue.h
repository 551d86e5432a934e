#pragma once
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/Dates.h"
#include "core/SQLite.h"
#include "core/UUID.h"
#include "core/UploadQueueError.h"

namespace CloudCore {

// One upload waiting in the queue: which item goes to which provider, from which local file, and how
// many bytes of it have been sent.
struct UploadTask {
    UUID id;
    std::string itemID;
    std::string providerID;
    // The local file holding the content; stored as its file URL text ("file://" and the
    // percent-encoded path).
    std::filesystem::path localURL;
    std::int64_t offset = 0;
    Date createdAt{};

    friend bool operator==(const UploadTask&, const UploadTask&) = default;
};

// A durable first-in, first-out queue of uploads in its own SQLite file, shared in format with the host
// application. The connection keeps SQLite's defaults: rollback journal and no busy time-out, so a
// database locked by another connection fails at once. Every operation throws UploadQueueError; the
// queue serialises its operations with its own mutex.
class UploadQueue {
public:
    // Opens (creating when missing) the database and its table. Throws openFailed with the path, or
    // prepareFailed/stepFailed for the table (the connection is then closed).
    explicit UploadQueue(const std::string& dbPath);
    UploadQueue(const UploadQueue&) = delete;
    UploadQueue& operator=(const UploadQueue&) = delete;

    // Adds a task with a fresh random id, offset 0 and the current time.
    UploadTask enqueue(const std::string& itemID, const std::string& providerID,
                       const std::filesystem::path& localURL);
    // The oldest task (by creation time, then insertion order), without removing it. Nothing when the
    // queue is empty or when the oldest row cannot be read as a task.
    std::optional<UploadTask> next();
    // Records progress; an unknown id changes nothing.
    void updateOffset(const UUID& id, std::int64_t offset);
    // Removes the task; an unknown id changes nothing.
    void complete(const UUID& id);
    std::int64_t pendingCount();

    // The URL text a local file is stored as, and back (nothing for a text that is not a file URL).
    static std::string fileURLString(const std::filesystem::path& path);
    static std::optional<std::filesystem::path> pathFromFileURLString(std::string_view text);

private:
    SQLiteStatement prepare(const char* sql);
    std::optional<UploadTask> task(const SQLiteStatement& row) const;
    void runModifying(SQLiteStatement& statement);

    std::mutex mutex_;
    SQLiteHandle storage_;
};

}  // namespace CloudCore

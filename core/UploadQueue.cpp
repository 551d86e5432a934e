/*
 * Keeps pending uploads as rows of one SQLite table, so they outlast the process. A task is added
 * by enqueue, read by next without being removed, advanced by updateOffset and deleted by
 * complete; until then next can return the same task again. The public operations take the mutex
 * and then use the private helpers, which don't lock. The mutex is not recursive, so one public
 * operation must not call another. Local paths are stored as file URLs, and the two static
 * functions at the end convert them in both directions.
 */
#include "core/UploadQueue.h"

#include "core/TextCodecs.h"

#include <sqlite3.h>

#include <cstring>
#include <system_error>

namespace CloudCore {

namespace {

// IF NOT EXISTS lets an existing database be opened with its waiting rows untouched.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS upload_tasks (\n"
    "    id          TEXT PRIMARY KEY,\n"
    "    item_id     TEXT NOT NULL,\n"
    "    provider_id TEXT NOT NULL,\n"
    "    local_url   TEXT NOT NULL,\n"
    "    offset      INTEGER NOT NULL DEFAULT 0,\n"
    "    created_at  REAL NOT NULL\n"
    ");";
constexpr const char* kEnqueue =
    "INSERT INTO upload_tasks (id, item_id, provider_id, local_url, offset, created_at)\n"
    "VALUES (?, ?, ?, ?, ?, ?);";
// The order of these columns is what task() relies on when it reads a row by index. The rowid
// decides between tasks that carry the same creation time.
constexpr const char* kNext =
    "SELECT id, item_id, provider_id, local_url, offset, created_at\n"
    "FROM upload_tasks\n"
    "ORDER BY created_at ASC, rowid ASC\n"
    "LIMIT 1;";
constexpr const char* kUpdateOffset = "UPDATE upload_tasks SET offset = ? WHERE id = ?;";
constexpr const char* kComplete = "DELETE FROM upload_tasks WHERE id = ?;";
constexpr const char* kPendingCount = "SELECT COUNT(*) FROM upload_tasks;";

// A statement that yields no rows ends with SQLITE_DONE. SQLITE_ROW counts as not done, so this
// suits only statements that return nothing.
bool isDone(int rc) { return rc == SQLITE_OK || rc == SQLITE_DONE; }

// Characters that stand for themselves in the path of a file URL; every other byte is percent-encoded.
bool isPathCharacter(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // strchr also matches the terminator of its string, so without the first test a zero byte
    // would pass as a path character.
    return c != '\0' && std::strchr("!$&'()*+,-./:;=@_~", c) != nullptr;
}

// Characters that may stand raw in a URL text at all (RFC 3986 reserved and unreserved, and '%').
bool isURLCharacter(unsigned char c) {
    if (isPathCharacter(c)) return true;
    // '%', '?' and '#' are allowed in a URL but are not path characters. In a file name they are
    // therefore escaped, for example '%' as "%25", and can't be mistaken for an escape, a query or
    // a fragment when read back.
    return c == '%' || c == '?' || c == '#' || c == '[' || c == ']';
}

}  // namespace

UploadQueue::UploadQueue(const std::string& dbPath) {
    auto opened = SQLiteHandle::open(dbPath);
    if (!opened) throw UploadQueueError::openFailed(dbPath);
    // A throw below destroys the handle, which closes the connection.
    SQLiteHandle connection = std::move(*opened);
    // Declared after the connection, so on a throw the statement is destroyed before the
    // connection it belongs to.
    SQLiteStatement create;
    if (SQLiteStatement::prepare(connection, kCreateTable, create) != SQLITE_OK) {
        throw UploadQueueError::prepareFailed(connection.errorMessage());
    }
    if (!isDone(create.step())) throw UploadQueueError::stepFailed(connection.errorMessage());
    // Finalised by hand because the connection moves into the member while this statement is still
    // in scope.
    create.finalize();
    storage_ = std::move(connection);
}

SQLiteStatement UploadQueue::prepare(const char* sql) {
    if (!storage_) throw UploadQueueError::notOpen();
    SQLiteStatement statement;
    if (SQLiteStatement::prepare(storage_, sql, statement) != SQLITE_OK) {
        throw UploadQueueError::prepareFailed(storage_.errorMessage());
    }
    return statement;
}

// For statements that return no rows. The caller holds the mutex, so the message read from the
// connection belongs to this step and not to another thread's.
void UploadQueue::runModifying(SQLiteStatement& statement) {
    // The message is taken before the statement is finalised.
    if (!isDone(statement.step())) throw UploadQueueError::stepFailed(storage_.errorMessage());
}

UploadTask UploadQueue::enqueue(const std::string& itemID, const std::string& providerID,
                                const std::filesystem::path& localURL) {
    std::lock_guard lock(mutex_);
    UploadTask task{UUID::random(), itemID, providerID, localURL, 0, now()};
    const std::string url = fileURLString(localURL);
    // What is stored is what a later read gives back.
    if (auto stored = pathFromFileURLString(url)) task.localURL = *stored;
    // Parameters are numbered from 1 and follow the column list of kEnqueue, whereas result
    // columns are numbered from 0.
    SQLiteStatement insert = prepare(kEnqueue);
    insert.bindText(1, task.id.uuidString());
    insert.bindText(2, std::string_view(task.itemID));
    insert.bindText(3, std::string_view(task.providerID));
    insert.bindText(4, std::string_view(url));
    insert.bindInt64(5, 0);
    insert.bindDouble(6, dates::secondsSince1970(task.createdAt));
    runModifying(insert);
    return task;
}

std::optional<UploadTask> UploadQueue::next() {
    std::lock_guard lock(mutex_);
    SQLiteStatement select = prepare(kNext);
    const int rc = select.step();
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc == SQLITE_ROW) return task(select);
    throw UploadQueueError::stepFailed(storage_.errorMessage());
}

// Turns the current row of kNext into a task. A NULL in one of the four text columns, an id that
// is no UUID or a URL that is no local file gives nothing instead of an exception.
std::optional<UploadTask> UploadQueue::task(const SQLiteStatement& row) const {
    for (int column = 0; column <= 3; ++column) {
        if (row.columnIsNull(column)) return std::nullopt;
    }
    auto id = UUID::parse(row.columnText(0));
    if (!id) return std::nullopt;
    auto path = pathFromFileURLString(row.columnText(3));
    if (!path) return std::nullopt;
    return UploadTask{*id,  row.columnText(1), row.columnText(2), std::move(*path), row.columnInt64(4),
                      dates::fromSecondsSince1970(row.columnDouble(5))};
}

// The offset is the new total, not an increment, and it is stored as given, without a comparison
// with the old one.
void UploadQueue::updateOffset(const UUID& id, std::int64_t offset) {
    std::lock_guard lock(mutex_);
    SQLiteStatement update = prepare(kUpdateOffset);
    update.bindInt64(1, offset);
    update.bindText(2, id.uuidString());
    runModifying(update);
}

void UploadQueue::complete(const UUID& id) {
    std::lock_guard lock(mutex_);
    SQLiteStatement remove = prepare(kComplete);
    remove.bindText(1, id.uuidString());
    runModifying(remove);
}

std::int64_t UploadQueue::pendingCount() {
    std::lock_guard lock(mutex_);
    SQLiteStatement count = prepare(kPendingCount);
    // COUNT(*) yields one row even for an empty table, so any other result is an error.
    if (count.step() != SQLITE_ROW) throw UploadQueueError::stepFailed(storage_.errorMessage());
    return count.columnInt64(0);
}

// MARK: - File URLs

std::string UploadQueue::fileURLString(const std::filesystem::path& path) {
    std::filesystem::path absolute = path;
    // A relative path would mean something else to a process with another working directory, so it
    // is resolved before it is stored.
    if (!absolute.is_absolute()) {
        std::error_code error;
        auto resolved = std::filesystem::absolute(path, error);
        if (!error) absolute = resolved;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string url = "file://";
    const std::string text = absolute.string();
    url.reserve(url.size() + text.size());
    for (unsigned char c : text) {
        if (isPathCharacter(c)) {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += kHex[c >> 4];
            url += kHex[c & 0x0F];
        }
    }
    return url;
}

std::optional<std::filesystem::path> UploadQueue::pathFromFileURLString(std::string_view text) {
    constexpr std::string_view kScheme = "file://";
    if (text.size() < kScheme.size()) return std::nullopt;
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        const char c = text[i];
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != kScheme[i]) return std::nullopt;
    }
    // A raw space, control character or non-ASCII byte means that the text was not encoded as a
    // URL, and the whole of it is refused.
    for (unsigned char c : text) {
        if (!isURLCharacter(c)) return std::nullopt;
    }
    std::string_view rest = text.substr(kScheme.size());
    // An empty host or "localhost" names this machine; any other host is not a local file.
    if (rest.starts_with("localhost/")) rest.remove_prefix(std::string_view("localhost").size());
    if (!rest.starts_with('/')) return std::nullopt;
    // The path ends where a query or fragment begins.
    if (auto end = rest.find_first_of("?#"); end != std::string_view::npos) rest = rest.substr(0, end);

    // Decoding comes after the cut at '?' or '#', so an escaped "%3F" ends up as a question mark
    // inside the file name.
    std::string decoded;
    decoded.reserve(rest.size());
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            decoded += rest[i];
            continue;
        }
        // Two digits must follow the '%'. In a rest of "/%4", i is 1 and i + 2 equals the size of
        // 3, so it is refused.
        if (i + 2 >= rest.size()) return std::nullopt;
        const int high = codecs::hexDigitValue(rest[i + 1]);
        const int low = codecs::hexDigitValue(rest[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        const char byte = static_cast<char>(high * 16 + low);
        // A zero byte would end the path early in system calls that take C strings.
        if (byte == '\0') return std::nullopt;
        decoded += byte;
        i += 2;
    }
    return std::filesystem::path(decoded);
}

}  // namespace CloudCore

/*
 * Opens SQLite connections on owner-only files and runs prepared statements on them, handing
 * SQLite's result codes back to the caller. A statement is prepared on an open connection, its
 * values are bound, it is stepped for rows, and reset readies it for another run. Both wrappers
 * own one raw pointer, null when empty, and release it on destruction or when another is moved in.
 * A separate function counts a text's characters as the database would.
 */
#include "core/SQLite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

namespace CloudCore {

namespace {

// Takes group and other permissions off a file this user owns; errors are ignored.
void keepToOwner(int fd) {
    struct stat st {};
    // A failed open arrives here as a negative descriptor and is skipped; any other is closed
    // before returning.
    if (fd < 0) return;
    // Only the owner's bits survive the mask: 0644 becomes 0600, while a file already at 0600 is
    // not touched.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);
    ::close(fd);
}

// The databases hold item names and extended-attribute values: the file is made owner-only before
// SQLite opens it, and SQLite gives its journal files the database file's permissions. Files left
// readable by others (by an older version, or a crash that kept a journal) are narrowed too.
void restrictToOwner(const std::string& path) {
    // Without this test a file literally named ":memory:" would be created in the working
    // directory.
    if (path.empty() || path == ":memory:" || path.rfind("file:", 0) == 0) return;
    // The mode counts only for a file created here; an existing one keeps its contents and is
    // narrowed by keepToOwner.
    keepToOwner(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    // There is no O_CREAT, so a missing journal stays missing, and a symbolic link fails to open.
    for (const char* suffix : {"-wal", "-shm", "-journal"})
        keepToOwner(::open((path + suffix).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

// MARK: - SQLiteHandle

std::optional<SQLiteHandle> SQLiteHandle::open(const std::string& path) {
    restrictToOwner(path);
    sqlite3* db = nullptr;
    const int rc = sqlite3_open(path.c_str(), &db);
    if (rc != SQLITE_OK || db == nullptr) {
        // SQLite usually yields a connection even when opening fails, and it must be closed to
        // free it.
        if (db != nullptr) sqlite3_close(db);
        return std::nullopt;
    }
    return SQLiteHandle(db);
}

SQLiteHandle& SQLiteHandle::operator=(SQLiteHandle&& other) noexcept {
    if (this != &other) {
        // The old connection is closed before the new one is taken over. Emptying the source
        // leaves a single owner, and the self test keeps a self-move from closing the connection
        // in use.
        close();
        pointer_ = other.pointer_;
        other.pointer_ = nullptr;
    }
    return *this;
}

SQLiteHandle::~SQLiteHandle() { close(); }

void SQLiteHandle::close() {
    if (pointer_ == nullptr) return;
    // Statements still open would keep sqlite3_close from closing; the v2 form then closes the
    // connection once the last of them is finalised instead of leaking it.
    if (sqlite3_close(pointer_) != SQLITE_OK) sqlite3_close_v2(pointer_);
    pointer_ = nullptr;
}

std::string SQLiteHandle::errorMessage() const {
    if (pointer_ == nullptr) return "unknown error";
    const char* message = sqlite3_errmsg(pointer_);
    if (message == nullptr || *message == '\0') return "unknown error";
    // SQLite owns this text and may overwrite it on the next call, so a copy is returned.
    return message;
}

// Statements other than INSERT, UPDATE and DELETE leave this number as it was, so read it right
// after one of those.
std::int64_t SQLiteHandle::changes() const { return pointer_ == nullptr ? 0 : sqlite3_changes(pointer_); }

void SQLiteHandle::setBusyTimeout(int milliseconds) {
    if (pointer_ != nullptr) sqlite3_busy_timeout(pointer_, milliseconds);
}

int SQLiteHandle::execute(const char* sql) {
    if (pointer_ == nullptr) return SQLITE_MISUSE;
    return sqlite3_exec(pointer_, sql, nullptr, nullptr, nullptr);
}

// MARK: - SQLiteStatement

SQLiteStatement& SQLiteStatement::operator=(SQLiteStatement&& other) noexcept {
    if (this != &other) {
        finalize();
        statement_ = other.statement_;
        other.statement_ = nullptr;
    }
    return *this;
}

SQLiteStatement::~SQLiteStatement() { finalize(); }

int SQLiteStatement::prepare(const SQLiteHandle& connection, std::string_view sql, SQLiteStatement& out) {
    // Whatever out held is dropped first, so a failed prepare cannot leave an earlier statement to
    // be run.
    out.finalize();
    if (!connection) return SQLITE_MISUSE;
    // The API takes an int length: 2147483648 bytes would turn negative in the cast, and a
    // negative length means reading up to a NUL.
    if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return SQLITE_TOOBIG;
    sqlite3_stmt* statement = nullptr;
    // With the length passed, the text need not end in a NUL.
    const int rc = sqlite3_prepare_v2(connection.pointer(), sql.data(), static_cast<int>(sql.size()), &statement,
                                      nullptr);
    if (rc != SQLITE_OK) {
        if (statement != nullptr) sqlite3_finalize(statement);
        return rc;
    }
    if (statement == nullptr) return SQLITE_MISUSE;
    out.statement_ = statement;
    return SQLITE_OK;
}

int SQLiteStatement::bindText(int index, std::string_view text) {
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return SQLITE_TOOBIG;
    // A non-null pointer even for an empty text, so that it binds as '' and not as NULL.
    const char* data = text.data() != nullptr ? text.data() : "";
    // SQLITE_TRANSIENT has the bytes copied during the call, so the caller's buffer may go away
    // before step.
    return sqlite3_bind_text(statement_, index, data, static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

int SQLiteStatement::bindInt64(int index, std::int64_t value) {
    return sqlite3_bind_int64(statement_, index, static_cast<sqlite3_int64>(value));
}

int SQLiteStatement::bindDouble(int index, double value) { return sqlite3_bind_double(statement_, index, value); }

int SQLiteStatement::bindBlob(int index, const Bytes& value) {
    // An empty vector may have a null data pointer, which sqlite3_bind_blob would bind as NULL.
    if (value.empty()) return sqlite3_bind_zeroblob(statement_, index, 0);
    if (value.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return SQLITE_TOOBIG;
    return sqlite3_bind_blob(statement_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
}

int SQLiteStatement::bindNull(int index) { return sqlite3_bind_null(statement_, index); }

int SQLiteStatement::bindOptionalText(int index, const std::optional<std::string>& text) {
    return text ? bindText(index, std::string_view(*text)) : bindNull(index);
}

int SQLiteStatement::bindOptionalInt64(int index, const std::optional<std::int64_t>& value) {
    return value ? bindInt64(index, *value) : bindNull(index);
}

// After SQLITE_ROW the columns stay readable until the next step, reset or finalize.
int SQLiteStatement::step() {
    if (statement_ == nullptr) return SQLITE_MISUSE;
    return sqlite3_step(statement_);
}

void SQLiteStatement::reset() {
    if (statement_ == nullptr) return;
    // The result is ignored because it only repeats an error that the last step already returned.
    sqlite3_reset(statement_);
    // sqlite3_reset keeps the bindings, so a parameter not bound again would carry its value into
    // the next run.
    sqlite3_clear_bindings(statement_);
}

void SQLiteStatement::finalize() {
    if (statement_ != nullptr) sqlite3_finalize(statement_);
    statement_ = nullptr;
}

bool SQLiteStatement::columnIsNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

std::int64_t SQLiteStatement::columnInt64(int column) const { return sqlite3_column_int64(statement_, column); }

double SQLiteStatement::columnDouble(int column) const { return sqlite3_column_double(statement_, column); }

std::string SQLiteStatement::columnText(int column) const {
    const unsigned char* text = sqlite3_column_text(statement_, column);
    if (text == nullptr) return {};
    // Asked after the text, since reading it may convert the value: the integer 42 becomes "42"
    // with length 2. Using the length also keeps NUL bytes inside the text.
    const int length = sqlite3_column_bytes(statement_, column);
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length > 0 ? length : 0));
}

std::optional<std::string> SQLiteStatement::columnOptionalText(int column) const {
    // NULL is tested first because the type SQLite reports is undefined once a read has converted
    // the value.
    if (columnIsNull(column)) return std::nullopt;
    return columnText(column);
}

Bytes SQLiteStatement::columnBlob(int column) const {
    const void* data = sqlite3_column_blob(statement_, column);
    const int length = sqlite3_column_bytes(statement_, column);
    // A zero-length blob comes back as a null pointer, so it and NULL both give empty bytes.
    if (data == nullptr || length <= 0) return {};
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    return Bytes(bytes, bytes + length);
}

// MARK: - Character counts

std::int64_t sqliteCharacterCount(std::string_view text) {
    std::int64_t count = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i++]);
        if (lead == 0) break;  // the database's text functions stop at a NUL
        ++count;
        // For the bytes C3 A9 61, C3 counts one and swallows A9, then 61 makes two. A stray A9
        // with no lead before it is below 0xC0 and counts as one by itself.
        if (lead >= 0xC0) {
            while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
        }
    }
    return count;
}

}  // namespace CloudCore

#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/Bytes.h"

struct sqlite3;
struct sqlite3_stmt;

namespace CloudCore {

// A small RAII layer over the sqlite3 C API, shared by the local databases. It reports SQLite's result
// codes and messages; each store turns them into its own errors. Values reach SQL only as bound
// parameters, never by building statement texts from them.

// One SQLite connection. Closing happens when the handle goes away; every statement prepared on it
// must be finalised (destroyed) before that.
class SQLiteHandle {
public:
    // Opens the file read-write, creating it when missing (sqlite3_open). The database and its
    // journal files are owner-only (0600): a new one is made so, an existing one loses any group
    // and other permissions. Gives nothing when opening fails or yields no connection; whatever
    // connection it yielded is closed.
    static std::optional<SQLiteHandle> open(const std::string& path);

    SQLiteHandle() = default;
    SQLiteHandle(SQLiteHandle&& other) noexcept : pointer_(other.pointer_) { other.pointer_ = nullptr; }
    SQLiteHandle& operator=(SQLiteHandle&& other) noexcept;
    SQLiteHandle(const SQLiteHandle&) = delete;
    SQLiteHandle& operator=(const SQLiteHandle&) = delete;
    ~SQLiteHandle();

    sqlite3* pointer() const { return pointer_; }
    explicit operator bool() const { return pointer_ != nullptr; }

    // sqlite3_errmsg of the connection, or "unknown error" when there is no connection or no message.
    std::string errorMessage() const;
    // The number of rows changed by the most recent modifying statement of the connection.
    std::int64_t changes() const;
    void setBusyTimeout(int milliseconds);
    // Runs a constant statement text with sqlite3_exec and gives its result code (callers that ignore
    // it, such as pragmas, may).
    int execute(const char* sql);
    // Closes the connection now (sqlite3_close); the handle is empty afterwards.
    void close();

private:
    explicit SQLiteHandle(sqlite3* pointer) : pointer_(pointer) {}
    sqlite3* pointer_ = nullptr;
};

// One prepared statement; finalised when it goes away.
class SQLiteStatement {
public:
    SQLiteStatement() = default;
    SQLiteStatement(SQLiteStatement&& other) noexcept : statement_(other.statement_) { other.statement_ = nullptr; }
    SQLiteStatement& operator=(SQLiteStatement&& other) noexcept;
    SQLiteStatement(const SQLiteStatement&) = delete;
    SQLiteStatement& operator=(const SQLiteStatement&) = delete;
    ~SQLiteStatement();

    // Prepares the whole text with sqlite3_prepare_v2. Gives the result code; a successful result that
    // yields no statement (an empty text) is reported as SQLITE_MISUSE. On failure `out` stays empty.
    static int prepare(const SQLiteHandle& connection, std::string_view sql, SQLiteStatement& out);

    explicit operator bool() const { return statement_ != nullptr; }
    sqlite3_stmt* pointer() const { return statement_; }

    // Binding by position from 1. Texts and blobs are copied by SQLite. Results are SQLite codes.
    int bindText(int index, std::string_view text);
    int bindInt64(int index, std::int64_t value);
    int bindDouble(int index, double value);
    int bindBlob(int index, const Bytes& value);  // an empty value is a zero-length blob, never NULL
    int bindNull(int index);
    int bindOptionalText(int index, const std::optional<std::string>& text);  // absent binds NULL
    int bindOptionalInt64(int index, const std::optional<std::int64_t>& value);

    // One step: SQLITE_ROW, SQLITE_DONE or an error code.
    int step();
    // Makes the statement ready to run again (also clears the bindings).
    void reset();
    void finalize();

    // Columns of the current row, from 0.
    bool columnIsNull(int column) const;
    std::int64_t columnInt64(int column) const;
    double columnDouble(int column) const;
    // The column's text (an empty text for NULL); absent only for NULL in the optional form.
    std::string columnText(int column) const;
    std::optional<std::string> columnOptionalText(int column) const;
    Bytes columnBlob(int column) const;

private:
    sqlite3_stmt* statement_ = nullptr;
};

// Resets a reused statement when a use of it ends, on every path, so that it holds no read lock and no
// bound values between uses.
class SQLiteStatementUse {
public:
    explicit SQLiteStatementUse(SQLiteStatement& statement) : statement_(statement) {}
    ~SQLiteStatementUse() { statement_.reset(); }
    SQLiteStatementUse(const SQLiteStatementUse&) = delete;
    SQLiteStatementUse& operator=(const SQLiteStatementUse&) = delete;

private:
    SQLiteStatement& statement_;
};

// The number of characters SQLite counts in a text (as its length() and substr() do): every byte
// except the continuation bytes that follow a lead byte of 0xC0 or above. For valid UTF-8 this is the
// number of code points; for other bytes it still agrees with the database's own count. Like the
// database, it stops at a NUL byte.
std::int64_t sqliteCharacterCount(std::string_view text);

}  // namespace CloudCore

/*
 * Gives tests a private folder on disk and a second, plain SQLite connection to a database file in
 * it. A test takes a path from the folder, hands it to the store under test, then opens the same
 * path raw to compare or change rows. A failed open or query is recorded through GoogleTest
 * without ending the test, so the caller carries on with an empty or placeholder result.
 */
#pragma once
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

// A temporary folder per test, removed afterwards, and a raw SQLite connection for looking at (and
// tampering with) database files behind a store's back.
class TempFolder {
public:
    TempFolder() {
        std::random_device device;
        // The process id and a random number keep folders apart when test processes run in
        // parallel or one test makes several folders.
        path_ = std::filesystem::temp_directory_path() /
                ("tolvenmark-metadata-" + std::to_string(::getpid()) + "-" + std::to_string(device()));
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code error;
        // The error_code overload reports a failed removal instead of throwing, because an
        // exception leaving a destructor would end the process.
        std::filesystem::remove_all(path_, error);
    }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

class RawDatabase {
public:
    explicit RawDatabase(const std::string& path) {
        // sqlite3_open creates a missing file, and it usually hands back a handle even on failure,
        // which the destructor still has to close.
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "cannot open " << path;
    }
    ~RawDatabase() { sqlite3_close_v2(db_); }
    RawDatabase(const RawDatabase&) = delete;
    RawDatabase& operator=(const RawDatabase&) = delete;

    // Runs statements; gives SQLite's result code.
    int exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }

    // All rows of a query, each column as text ("NULL" for NULL).
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        std::vector<std::vector<std::string>> result;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sqlite3_errmsg(db_) << " in " << sql;
            return result;
        }
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                const unsigned char* text = sqlite3_column_text(statement, i);
                // The text is fetched before its byte count, so the count belongs to the converted
                // text and an embedded zero byte does not cut the string short.
                row.push_back(text ? std::string(reinterpret_cast<const char*>(text),
                                                 static_cast<std::size_t>(sqlite3_column_bytes(statement, i)))
                                   : "NULL");
            }
            result.push_back(std::move(row));
        }
        sqlite3_finalize(statement);
        return result;
    }
    std::string value(const std::string& sql) {
        auto all = rows(sql);
        return all.empty() || all[0].empty() ? std::string("<none>") : all[0][0];
    }
    sqlite3* handle() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

inline std::string readFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFileBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The error of type E a call throws (fails the test when it throws nothing or something else).
template <typename E, typename Call>
std::optional<E> errorOf(Call&& call) {
    try {
        call();
    } catch (const E& error) {
        // This handler comes before std::exception, which would otherwise catch an E derived from
        // it.
        return error;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "unexpected exception: " << other.what();
        return std::nullopt;
    }
    ADD_FAILURE() << "no error thrown";
    return std::nullopt;
}

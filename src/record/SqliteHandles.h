#pragma once
// The connection and its statements, each closed by its owner, and the
// failures of SQLite as exceptions inside this library (the store turns them
// into error texts before they reach a caller).

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrel::sqlite {

class CSqliteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// SQLite's words for the connection's last failure, with the system's where
// a system call failed ("unable to open database file (Permission denied)").
std::string LastError(sqlite3* db);
[[noreturn]] void Fail(sqlite3* db, std::string_view what);

struct ConnectionCloser {
    // close_v2: finalizes nothing behind our back, and a statement that
    // outlives its connection still ends cleanly.
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using UniqueConnection = std::unique_ptr<sqlite3, ConnectionCloser>;

// A file's name as SQLite takes it and as messages show it: the bytes as
// they are on POSIX, UTF-8 on Windows (whose narrow names are in the code
// page of the day and may not even hold every name).
std::string PathText(const std::filesystem::path& path);

// Opens the database file, creating it unless `readOnly`; throws with
// SQLite's words.
UniqueConnection OpenConnection(const std::filesystem::path& path, bool readOnly = false);

// Runs statements without results (and without parameters).
void Execute(sqlite3* db, const char* sql);

class CStatement {
public:
    CStatement(sqlite3* db, std::string_view sql);

    CStatement& Bind(int index, std::string_view text);
    CStatement& Bind(int index, std::int64_t value);
    template <typename T> CStatement& Bind(int index, const std::optional<T>& value)
    {
        if (value) {
            return Bind(index, static_cast<std::int64_t>(*value));
        }
        return BindNull(index);
    }
    CStatement& BindNull(int index);

    // True while a row is there to read; throws on failure.
    bool Step();
    // Steps to the end of a statement that returns no rows.
    void Run();
    void Reset();

    std::int64_t Int(int column) const;
    std::string_view Text(int column) const;
    bool IsNull(int column) const;
    template <typename T> std::optional<T> Optional(int column) const
    {
        if (IsNull(column)) {
            return std::nullopt;
        }
        return static_cast<T>(Int(column));
    }

private:
    struct Finalizer {
        void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
    };
    sqlite3* m_pDb;
    std::unique_ptr<sqlite3_stmt, Finalizer> m_pStatement;
};

// BEGIN IMMEDIATE: takes the write lock at once, so the busy timeout covers
// the wait for another writer (a deferred transaction that later needs to
// write could fail at once instead). Rolled back unless committed.
class CWriteTransaction {
public:
    explicit CWriteTransaction(sqlite3* db);
    ~CWriteTransaction();
    CWriteTransaction(const CWriteTransaction&) = delete;
    CWriteTransaction& operator=(const CWriteTransaction&) = delete;

    void Commit();

private:
    sqlite3* m_pDb;
    bool m_bOpen = true;
};

}  // namespace kestrel::sqlite

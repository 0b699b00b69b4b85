#pragma once
// SQLite's own check of a database file, independent of the program's store:
// "ok" for a sound file, else what SQLite found ("cannot open" when it could
// not even open it).

#include <sqlite3.h>

#include <cstddef>
#include <filesystem>
#include <string>

namespace kestrel::test {

// A file's name as SQLite takes it: UTF-8 (on POSIX the bytes as they are).
inline std::string SqliteName(const std::filesystem::path& file)
{
    const std::u8string name = file.u8string();
    return {name.begin(), name.end()};
}

inline std::string SqliteIntegrityCheck(const std::filesystem::path& file)
{
    sqlite3* db = nullptr;
    std::string answer = "cannot open";
    if (sqlite3_open_v2(SqliteName(file).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            answer.assign(static_cast<const char*>(sqlite3_column_blob(statement, 0)),
                          static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close_v2(db);
    return answer;
}

}  // namespace kestrel::test

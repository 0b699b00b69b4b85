#include "record/SqliteHandles.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace kestrel::sqlite {

namespace {

// The system's words for a failed system call: SQLite gives errno on POSIX,
// the Windows error code on Windows.
std::string SystemErrorText(int code)
{
#ifdef _WIN32
    std::array<char, 512> text{};
    DWORD size =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       static_cast<DWORD>(code), 0, text.data(), static_cast<DWORD>(text.size()), nullptr);
    // Trims the line end and full stop so that the text fits inside LastError's parentheses.
    while (size > 0 && (text[size - 1] == '\n' || text[size - 1] == '\r' || text[size - 1] == '.')) {
        --size;
    }
    return size == 0 ? "system error " + std::to_string(code) : std::string(text.data(), size);
#else
    return std::strerror(code);
#endif
}

}  // namespace

std::string LastError(sqlite3* db)
{
    // SQLite leaves the handle null only when it could not allocate one, hence the out-of-memory
    // text.
    if (db == nullptr) {
        return sqlite3_errstr(SQLITE_NOMEM);
    }
    std::string text = sqlite3_errmsg(db);
    // The low byte of an extended code is its primary code: 526 (SQLITE_CANTOPEN_ISDIR) & 0xff is
    // 14, SQLITE_CANTOPEN.
    const int primary = sqlite3_extended_errcode(db) & 0xff;
    const int systemErrno = sqlite3_system_errno(db);
    if ((primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR) && systemErrno != 0) {
        text += " (";
        text += SystemErrorText(systemErrno);
        text += ")";
    }
    return text;
}

void Fail(sqlite3* db, std::string_view what)
{
    throw CSqliteError(std::string(what) + ": " + LastError(db));
}

std::string PathText(const std::filesystem::path& path)
{
#ifdef _WIN32
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
#else
    return path.string();
#endif
}

UniqueConnection OpenConnection(const std::filesystem::path& path, bool readOnly)
{
    // A store's path is a path: SQLite, built to read "file:" names as URIs
    // whatever the flags say, would take "file:foo.sqlite3?mode=memory" for
    // "foo.sqlite3" in memory. A name led by "./" is never one.
    std::string name = PathText(path);
    std::string scheme = name.substr(0, 5);
    std::ranges::transform(scheme, scheme.begin(), [](char c) {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    if (scheme == "file:") {
        name.insert(0, "./");
    }
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(
        name.c_str(), &raw, readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
        nullptr);
    UniqueConnection db(raw);  // owned even when opening failed
    if (rc != SQLITE_OK) {
        throw CSqliteError(LastError(db.get()));
    }
    sqlite3_extended_result_codes(db.get(), 1);
    return db;
}

void Execute(sqlite3* db, const char* sql)
{
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        Fail(db, sql);
    }
}

CStatement::CStatement(sqlite3* db, std::string_view sql) : m_pDb(db)
{
    sqlite3_stmt* raw = nullptr;
    // The length is passed along, so the view need not end in a null character.
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
        Fail(db, sql);
    }
    m_pStatement.reset(raw);
}

CStatement& CStatement::Bind(int index, std::string_view text)
{
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go as soon as this
    // returns. Parameter indexes start at 1, whereas the column indexes of the readers below start
    // at 0.
    if (sqlite3_bind_text(m_pStatement.get(), index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT) != SQLITE_OK) {
        Fail(m_pDb, "bind");
    }
    return *this;
}

CStatement& CStatement::Bind(int index, std::int64_t value)
{
    if (sqlite3_bind_int64(m_pStatement.get(), index, value) != SQLITE_OK) {
        Fail(m_pDb, "bind");
    }
    return *this;
}

CStatement& CStatement::BindNull(int index)
{
    if (sqlite3_bind_null(m_pStatement.get(), index) != SQLITE_OK) {
        Fail(m_pDb, "bind");
    }
    return *this;
}

bool CStatement::Step()
{
    const int rc = sqlite3_step(m_pStatement.get());
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    // SQLite's words alone: the caller says what it was doing, and the
    // statement's text would only bury the reason in a user's result line.
    throw CSqliteError(LastError(m_pDb));
}

void CStatement::Run()
{
    while (Step()) {
    }
}

void CStatement::Reset()
{
    // The result is ignored because it only repeats a failure that Step has already thrown.
    // Clearing the bindings as well means a parameter not bound again is NULL and not the previous
    // round's value.
    sqlite3_reset(m_pStatement.get());
    sqlite3_clear_bindings(m_pStatement.get());
}

std::int64_t CStatement::Int(int column) const
{
    return sqlite3_column_int64(m_pStatement.get(), column);
}

// The view points into SQLite's memory and ends with the next Step, Reset or the statement itself,
// so copy what must last. NULL and empty text both come back empty; IsNull tells them apart.
std::string_view CStatement::Text(int column) const
{
    // The bytes as stored: every text this store writes is UTF-8, as the
    // database is.
    const void* bytes = sqlite3_column_blob(m_pStatement.get(), column);
    if (bytes == nullptr) {
        return {};
    }
    return {static_cast<const char*>(bytes),
            static_cast<std::size_t>(sqlite3_column_bytes(m_pStatement.get(), column))};
}

bool CStatement::IsNull(int column) const
{
    return sqlite3_column_type(m_pStatement.get(), column) == SQLITE_NULL;
}

CWriteTransaction::CWriteTransaction(sqlite3* db) : m_pDb(db)
{
    // If this throws, the destructor does not run, so no rollback is tried for a transaction that
    // never began.
    Execute(db, "BEGIN IMMEDIATE");
}

CWriteTransaction::~CWriteTransaction()
{
    if (m_bOpen) {
        // The result is dropped, since a destructor must not throw, least of all while another
        // exception unwinds.
        sqlite3_exec(m_pDb, "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

void CWriteTransaction::Commit()
{
    Execute(m_pDb, "COMMIT");
    // Reached only when COMMIT succeeded; after a failed one the flag stays set and the destructor
    // rolls back.
    m_bOpen = false;
}

}  // namespace kestrel::sqlite

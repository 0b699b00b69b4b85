#pragma once
// The exchange with the record server beneath CRecordServer: connecting,
// running a statement with text values, reading its rows, a transaction,
// the server's words when it fails. Two of them: libpq's (Linux) and
// ODBC's (Windows, through the PostgreSQL ODBC driver); the statements and
// the records' values are CRecordServer's, the same over either.
//
// No text a link returns holds the password.

#include "record/RecordServer.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace kestrel {

// A statement's rows, each value as text; none: NULL.
using LinkRows = std::vector<std::vector<std::optional<std::string>>>;

struct LinkAnswer {
    std::string error;  // empty: done
    // The SQLSTATE of the failure (PostgreSQL's own, passed on by either
    // link), or empty when there is none.
    std::string sqlState;
    LinkRows rows;
    bool Ok() const noexcept { return error.empty(); }
};

class IServerLink {
public:
    virtual ~IServerLink() = default;

    // How a statement names its `n`th value (from 1).
    virtual std::string Parameter(std::size_t n) const = 0;
    // Runs `sql` (statements without values may be several, separated by
    // ';') with `values` as text; a value of none is NULL.
    virtual LinkAnswer Execute(const std::string& sql,
                               std::span<const std::optional<std::string>> values = {}) = 0;
    // A transaction around the statements from Begin to Commit or Rollback.
    virtual LinkAnswer Begin() = 0;
    virtual LinkAnswer Commit() = 0;
    virtual void Rollback() = 0;
    // Whether the connection still works: false once it broke.
    virtual bool IsOpen() = 0;
    // From another thread: asks the server to abandon the statement that is
    // running.
    virtual void Cancel() = 0;
};

struct LinkConnection {
    std::unique_ptr<IServerLink> link;  // null: it failed
    ServerConnection failure;           // why, when it failed (its server stays null)
};

// The links, each as CRecordServer::Connect describes it: libpq's takes
// its own two forms, ODBC's those and a connection string (RecordUrl.h).
LinkConnection ConnectPqLink(const std::string& url, std::chrono::milliseconds timeout,
                             std::optional<std::chrono::milliseconds> silence, const std::stop_token& stop);
LinkConnection ConnectOdbcLink(const std::string& url, std::chrono::milliseconds timeout,
                               std::optional<std::chrono::milliseconds> silence, const std::stop_token& stop);

// A server's or driver's words on one line: their messages end in a newline
// and carry hints on lines of their own.
std::string OneLine(std::string_view text);

// A server that answered only to say it cannot take connections now.
bool IsNotReadyYet(const std::string& error);

}  // namespace kestrel

#pragma once
// The record server: one PostgreSQL database that every station of a line
// forwards its records to. Its tables are the station's (plus each record's
// revision), created or brought to this program's version on first use.
//
// Every call answers with a value or an error text; nothing throws. No error
// text holds the password.

#include "record/AttemptRecord.h"
#include "record/RecordStore.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace kestrel {

// How long a connection may take before it counts as failed.
inline constexpr std::chrono::seconds SERVER_CONNECT_TIMEOUT{5};
// How long the check before the first board waits for the server's first
// word: a server on the line's network speaks within milliseconds, and one
// that stays silent is treated as down (the records wait in the store)
// rather than hold up the boards. One that speaks is heard out, so that a
// wrong password is still told apart from a server that is down.
inline constexpr std::chrono::milliseconds SERVER_START_CHECK_LIMIT{500};

class CRecordServer;
class IServerLink;
struct LinkConnection;

struct ServerConnection {
    std::unique_ptr<CRecordServer> server;  // null: it failed
    std::string error;
    // The server could not be reached (nobody listening, no answer in time,
    // starting up or shutting down): worth trying again. False for what
    // trying again does not mend: an unknown host, a wrong password or
    // user, an unknown database, an address that is not one.
    bool transient = false;
    // The address is not one at all: the caller's slip, not the server's.
    bool malformed = false;
};

// A record the server refused for a reason that sending it again cannot
// mend (a constraint, an encoding, a value out of range): its revision and
// the server's words.
struct RefusedRecord {
    std::string id;
    std::int64_t revision = 0;
    std::string reason;
};

// What a call to Forward did: the records the server holds now are all
// those sent but the refused ones.
struct ForwardReport {
    std::vector<RefusedRecord> refused;
};

class CRecordServer {
public:
    // Connects to `url` (RecordUrl.h: a postgresql:// URL, libpq's
    // key=value form, or on Windows an ODBC connection string), within
    // `timeout` unless the address sets connect_timeout itself, and brings
    // the tables to this program's version. With `silence`, a server that
    // has not said a word within it, whatever the address says, is not
    // waited for longer. A stop request ends the wait for the server at
    // once (a program that is ending does not wait for it). Linux speaks
    // to the server through libpq, Windows through ODBC (ServerLink.h).
    // ODBC cannot tell a silent server from a slow one, waits in whole
    // seconds (at least 2 s) and cannot be stopped once it connects: there
    // `silence` shortens the whole wait, and a stop request is seen before
    // connecting and after.
    static ServerConnection Connect(const std::string& url,
                                    std::chrono::milliseconds timeout = SERVER_CONNECT_TIMEOUT,
                                    std::optional<std::chrono::milliseconds> silence = std::nullopt,
                                    const std::stop_token& stop = {});
    // The same over a link made already (ServerLink.h).
    static ServerConnection Connect(LinkConnection connection);
    // Connects to read the line's history (`history --record`): nothing is
    // created or changed, and a server whose tables no station has made yet
    // holds no history. The same errors as Connect.
    static ServerConnection ConnectToRead(const std::string& url,
                                          std::chrono::milliseconds timeout = SERVER_CONNECT_TIMEOUT);
    static ServerConnection ConnectToRead(LinkConnection connection);
    // The version of the server's tables this program writes.
    static int SchemaVersion();

    ~CRecordServer();
    CRecordServer(const CRecordServer&) = delete;
    CRecordServer& operator=(const CRecordServer&) = delete;

    // Stores the records in one transaction: a record the server does not
    // hold is inserted, one it holds at an older revision is replaced, one
    // it holds at the same or a newer revision is left as it is. Each id
    // once per call. When the server refuses the batch for a reason that
    // lies in the data, each record is sent on its own, and the ones it
    // refuses for such a reason are reported instead of failing the call.
    StoreResult<ForwardReport> Forward(const std::vector<SpooledRecord>& records);

    // Calls `row` for each matching record of every station, oldest first
    // (then by id), as the server holds it; the number of them. Read in
    // batches through a cursor, so that memory stays flat whatever the
    // size of the history; each batch is a statement of its own within the
    // statement timeout. A record still running on the server is shown so:
    // only its station can tell whether its process has gone.
    StoreResult<std::size_t> ForEach(const HistoryFilter& filter,
                                     const std::function<void(const AttemptRecord&)>& row) const;
    // Whether the server holds any attempt.
    StoreResult<bool> HasAttempts() const;

    // From another thread: asks the server to abandon the statement that is
    // running, so that a call waiting for its answer ends soon.
    void Cancel();

private:
    explicit CRecordServer(std::unique_ptr<IServerLink> link, bool hasTables = true);

    std::unique_ptr<IServerLink> m_pLink;
    bool m_bHasTables;  // false: opened to read, and no station has made them yet
    std::mutex m_cancelMutex;
};

}  // namespace kestrel

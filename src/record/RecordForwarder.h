#pragma once
// Forwards the station's records to the record server, in the order they
// were written, on a thread of its own: the line never waits for the
// server. Each record is in the station's store first; what the server has
// not acknowledged stays there and goes when it answers again (a restart of
// the program forwards what an earlier one left). A record is noted as
// forwarded only after the server committed it, and the server keeps the
// newest revision of each, so a copy sent again after a failure between the
// two changes nothing. A record the server refuses for good is set aside
// rather than holding up the ones after it; each start of the forwarder
// queues the set-aside records again, in case the cause has been mended.

#include "record/RecordServer.h"
#include "record/RecordStore.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

namespace kestrel {

// What the forwarder tells whoever shows the station's state; called on its
// thread, once per change.
class IForwardEvents {
public:
    virtual ~IForwardEvents() = default;
    // The server stopped taking records (or, at the first try, could not be
    // reached); they wait in the station's store.
    virtual void OnServerLost(const std::string& reason) = 0;
    // It takes them again after a loss.
    virtual void OnServerBack() = 0;
    // It refused this record for a reason that sending it again cannot
    // mend; the record is set aside in the station's store, and forwarding
    // goes on with the next. Once per record, whatever its revisions.
    virtual void OnRecordSetAside(const std::string& id, const std::string& reason) = 0;
};

struct ForwarderSettings {
    // The wait after a failure, doubled after each one up to the most.
    std::chrono::milliseconds firstRetry{250};
    std::chrono::milliseconds mostRetry{5000};
    // Records per transaction on the server.
    std::size_t batch = 1000;
    std::chrono::seconds connectTimeout = SERVER_CONNECT_TIMEOUT;
};

class CRecordForwarder {
public:
    // `server`: the connection made at the start, or null when the server
    // could not be reached then. The thread opens the store at `storePath`
    // on a connection of its own.
    CRecordForwarder(std::filesystem::path storePath, std::string url, std::unique_ptr<CRecordServer> server,
                     IForwardEvents* events, ForwarderSettings settings = {});
    // Stops the thread; a statement waiting for the server is abandoned.
    ~CRecordForwarder();
    CRecordForwarder(const CRecordForwarder&) = delete;
    CRecordForwarder& operator=(const CRecordForwarder&) = delete;

    // A record was written: forward it. Never waits.
    void Wake();
    // Tries at once and waits until every record written before the call is
    // on the server (true), or a try begun after the call failed, or
    // `limit` passed (false). A loss that failed try began is told to the
    // events before the flush returns.
    bool Flush(std::chrono::milliseconds limit);

    // Records the server acknowledged so far.
    std::uint64_t Forwarded() const;

private:
    void Run(const std::stop_token& stop);
    bool ForwardOnce(CRecordStore& store, const std::stop_token& stop);
    void NoteFailure(const std::string& reason);
    void NoteSuccess();

    const std::filesystem::path m_storePath;
    const std::string m_strUrl;
    IForwardEvents* const m_pEvents;
    const ForwarderSettings m_settings;

    mutable std::mutex m_mutex;
    std::condition_variable_any m_wake;
    std::unique_ptr<CRecordServer> m_pServer;  // used by the thread; Cancel under m_mutex
    std::uint64_t m_nWrites = 0;               // Wake calls
    std::uint64_t m_nDoneWrites = 0;           // every write up to this one is on the server
    std::uint64_t m_nRounds = 0;               // tries begun
    std::uint64_t m_nFailedRound = 0;          // the last try that failed
    std::uint64_t m_nForwarded = 0;
    bool m_bUrgent = false;  // a flush waits: no pause before the next try
    bool m_bLost = false;
    std::set<std::string> m_named;  // records said to be set aside; the thread's own
    std::condition_variable m_progress;
    std::jthread m_thread;  // last: started once everything above is
};

}  // namespace kestrel

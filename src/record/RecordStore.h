#pragma once
// The station's history of update attempts: one SQLite file shared by every
// process of the command line on the station (WAL, so readers never wait for
// a writer; a busy timeout, so writers take turns).
//
// Every call answers with a value or an error text; nothing throws.

#include "record/AttemptRecord.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel {

// What a store call gives back: its value, or why it failed.
template <typename T> struct StoreResult {
    T value{};
    std::string error;  // empty: it worked
    bool Ok() const noexcept { return error.empty(); }
};
struct StoreDone {};

// How the error of a read-only open begins when there is no store at all.
inline constexpr std::string_view NO_HISTORY_AT = "no history at ";

// How a store is opened.
struct StoreOptions {
    // Reads only (history): nothing is created, migrated or written; the
    // file must exist. Records still running whose process has gone, and
    // results waiting in the journal, are shown as a writer would make them.
    bool readOnly = false;
    // How long a write waits for another process's before it fails.
    std::chrono::milliseconds busyTimeout{5000};
};

// A completion that did not reach the store.
struct Completion {
    // Its result waits in the journal beside the store (CResultJournal),
    // and goes into the store with SettleKept or the next open.
    bool kept = false;
};

class CRecordStore {
public:
    // Opens the store, creating its folder and file, bringing its tables to
    // this program's version, writing in the results the journal kept, and
    // closing the records of processes that ended while attempts were
    // running (see OUTCOME_INTERRUPTED). The file's integrity is checked
    // only after an unclean end (a process that had it open for writing
    // ended without closing it) or when it comes from a version that could
    // not tell; CheckNote() says what was found. The error names the file
    // and gives the reason in the system's or SQLite's words.
    static StoreResult<std::unique_ptr<CRecordStore>> Open(const std::filesystem::path& path,
                                                           const StoreOptions& options = {});

    ~CRecordStore();
    CRecordStore(const CRecordStore&) = delete;
    CRecordStore& operator=(const CRecordStore&) = delete;

    // The version of the tables this program writes (PRAGMA user_version).
    static int SchemaVersion();

    // Empty unless the open checked the file: why, and what it found.
    const std::string& CheckNote() const noexcept { return m_strCheckNote; }
    // SQLite's full check (integrity_check): "ok", or its findings.
    StoreResult<std::string> CheckIntegrity() const;

    // Writes the record as running. An empty id gets a new one, an unset
    // owner is this process, an empty start time is now.
    StoreResult<StoreDone> Begin(AttemptRecord& record);
    // Writes whole records as they are (each with its id), in one
    // transaction: a station's records moved into this store, or a store
    // filled to be measured.
    StoreResult<StoreDone> Import(const std::vector<AttemptRecord>& records);
    // Notes the product code and release read from the board of a running
    // record, so that an attempt that never ends still says them.
    StoreResult<StoreDone> NoteIdentity(const AttemptRecord& record);
    // Writes the whole record over the one begun with its id. If the store
    // cannot take it, the result is kept in the journal (see Completion).
    StoreResult<Completion> Complete(const AttemptRecord& record);
    // Writes the results kept in the journal into the store; the number
    // still kept.
    StoreResult<std::size_t> SettleKept();
    std::filesystem::path JournalPath() const;

    // Calls `row` for each matching record, oldest first, one at a time;
    // the number of them.
    StoreResult<std::size_t> ForEach(const HistoryFilter& filter,
                                     const std::function<void(const AttemptRecord&)>& row) const;
    // The same, gathered.
    StoreResult<std::vector<AttemptRecord>> Query(const HistoryFilter& filter) const;
    // Whether the store holds any attempt.
    StoreResult<bool> HasAttempts() const;
    // The records written since they were last forwarded, in the order of
    // their writes, at most `limit` of them; set-aside ones not among them.
    StoreResult<std::vector<SpooledRecord>> Pending(std::size_t limit) const;
    // Notes that the server holds these revisions. A record written again
    // since stays pending with its newer revision.
    StoreResult<StoreDone> MarkForwarded(const std::vector<SpooledRecord>& records);
    // How many records wait to be forwarded.
    StoreResult<std::int64_t> PendingCount() const;
    // Takes the record out of the queue: the server refused this revision
    // for a reason sending it again cannot mend. A later write of the
    // record queues it again.
    StoreResult<StoreDone> SetAside(const SpooledRecord& record, const std::string& reason);
    // How many records are set aside.
    StoreResult<std::int64_t> SetAsideCount() const;
    // Queues every set-aside record again; how many.
    StoreResult<std::int64_t> Resend();

    const std::filesystem::path& Path() const noexcept { return m_path; }

    // Called inside Begin's and Complete's transactions, after the writes
    // and before the commit: lets a test stop a process right there.
    void SetBeforeCommitHook(std::function<void()> hook) { m_fnBeforeCommit = std::move(hook); }

private:
    struct Connection;
    CRecordStore(std::filesystem::path path, std::unique_ptr<Connection> connection);
    std::string Failure(const std::string& reason) const;
    // A running record as a writer would leave it: its kept result, or
    // interrupted once its process has gone.
    void Resolve(AttemptRecord& record) const;
    // The kept results that are in the store now; their ids.
    std::vector<std::string> WriteKept(const std::vector<AttemptRecord>& kept);

    std::filesystem::path m_path;
    std::unique_ptr<Connection> m_pConnection;
    std::string m_strCheckNote;
    std::function<void()> m_fnBeforeCommit;
};

}  // namespace kestrel

#pragma once
// The station's record of every attempt the command line starts, skips and
// boards that could not be opened included: opened as running before the
// update's first report, completed before its result is shown.

#include "cli/CliContext.h"
#include "record/RecordStore.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace kestrel::cli {

// One attempt under way.
struct Attempt {
    AttemptRecord record;
    std::chrono::steady_clock::time_point started;
};

// The first wait before a kept result is written again, doubled after each
// try that fails, up to the last.
inline constexpr std::chrono::milliseconds KEPT_FIRST_RETRY{250};
inline constexpr std::chrono::milliseconds KEPT_MOST_RETRY{5000};

class CAttemptLog {
public:
    // `onWritten` is called after each record written (to forward it).
    CAttemptLog(CRecordStore& store, std::string station, std::uint16_t imageRelease,
                std::function<void()> onWritten = {});
    // Stops trying to write the kept results: the next open does.
    ~CAttemptLog();
    CAttemptLog(const CAttemptLog&) = delete;
    CAttemptLog& operator=(const CAttemptLog&) = delete;

    // Opens the record of a board's attempt. An error means the attempt
    // cannot be recorded, and the board must not be touched.
    StoreResult<Attempt> Begin(const BoardInfo& board, const std::string& label, const WorkAssignment& work,
                               const std::optional<DeviceIdentity>& identity);
    // Notes what the board answered to the update's release check, so that
    // the record says it even if the attempt never ends.
    void NoteIdentity(Attempt& attempt, std::uint16_t productCode, std::uint16_t release);
    // Completes it from the board's report; the error, if it cannot be
    // written, is empty otherwise. A result the store does not take is kept
    // beside it (Completion::kept) and written again, with growing pauses,
    // until the store takes it or the log ends.
    StoreResult<Completion> Complete(Attempt& attempt, const DeviceReport& report);
    // The same, noting in the report what became of the record.
    void CompleteReport(Attempt& attempt, DeviceReport& report);
    // Waits at most `limit` for the kept results to reach the store; how
    // many are still kept.
    std::size_t Settle(std::chrono::milliseconds limit);

private:
    void Written(const std::string& error) const;
    void RetryKept(const std::stop_token& stop);

    CRecordStore& m_store;
    const std::string m_strStation;
    const std::uint16_t m_nImageRelease;
    const std::function<void()> m_fnWritten;
    // Jobs on several threads share the one connection; a transaction is
    // never interleaved with another's.
    std::mutex m_mutex;

    std::mutex m_keptMutex;
    std::condition_variable_any m_keptChanged;
    std::size_t m_nKept = 0;  // results waiting beside the store
    bool m_bUrgent = false;   // a Settle waits: no pause before the next try
    std::jthread m_retrier;   // last: started once everything above is
};

// The machine's name, the station's default.
std::string HostName();

}  // namespace kestrel::cli

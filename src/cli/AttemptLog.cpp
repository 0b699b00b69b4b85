/*
 * Carries an attempt from a record opened in the store to one completed there, with a background
 * thread that retries results the store did not take. Begin hands the caller an Attempt, which
 * NoteIdentity may amend and Complete fills in from the report; a result kept aside raises a count
 * that wakes the thread. One mutex guards the store, another the count and the urgent flag; no
 * path here holds both, and the written callback runs under neither.
 */
#include "cli/AttemptLog.h"

#include "device/Release.h"
#include "record/UtcTime.h"
#include "update/AttemptEnd.h"
#include "update/UpdateResult.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <array>

namespace kestrel::cli {

CAttemptLog::CAttemptLog(CRecordStore& store, std::string station, std::uint16_t imageRelease,
                         std::function<void()> onWritten)
    : m_store(store), m_strStation(std::move(station)), m_nImageRelease(imageRelease),
      m_fnWritten(std::move(onWritten)), m_retrier([this](const std::stop_token& stop) { RetryKept(stop); })
{
}

CAttemptLog::~CAttemptLog()
{
    // The thread is joined when m_retrier is destroyed, first of the members, so the mutexes
    // outlast it. A try already under way is finished before that.
    m_retrier.request_stop();
    m_keptChanged.notify_all();
}

void CAttemptLog::RetryKept(const std::stop_token& stop)
{
    auto pause = KEPT_FIRST_RETRY;
    std::unique_lock lock(m_keptMutex);
    while (!stop.stop_requested()) {
        // The wait gives back its condition, so a stop that comes while results are kept passes
        // here as true; the check after the pause catches it.
        if (!m_keptChanged.wait(lock, stop, [this] { return m_nKept > 0; })) {
            break;
        }
        // A store that has just refused is given a moment, unless a Settle
        // is waiting.
        m_keptChanged.wait_for(lock, stop, pause, [this] { return m_bUrgent; });
        if (stop.stop_requested()) {
            break;
        }
        // Released while the store works, so that Complete can count a new kept result and Settle
        // can time out meanwhile.
        lock.unlock();
        StoreResult<std::size_t> left;
        {
            const std::scoped_lock store(m_mutex);
            left = m_store.SettleKept();
        }
        lock.lock();
        const bool landed = left.value < m_nKept;
        m_nKept = left.value;
        // A store that keeps refusing is tried after 250, 500, 1000, 2000, 4000 and then every
        // 5000 ms, as 8000 is cut to the limit. Only a count of zero brings back 250.
        pause = m_nKept == 0 ? KEPT_FIRST_RETRY : std::min(pause * 2, KEPT_MOST_RETRY);
        m_keptChanged.notify_all();
        if (landed) {
            lock.unlock();
            Written({});
            lock.lock();
        }
    }
}

// Writes nothing itself: it lifts the retry thread's pause and waits for the count to reach zero.
// With nothing kept it returns 0 at once.
std::size_t CAttemptLog::Settle(std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_keptMutex);
    m_bUrgent = true;
    m_keptChanged.notify_all();
    m_keptChanged.wait_for(lock, limit, [this] { return m_nKept == 0; });
    m_bUrgent = false;
    return m_nKept;
}

void CAttemptLog::NoteIdentity(Attempt& attempt, std::uint16_t productCode, std::uint16_t release)
{
    AttemptRecord& record = attempt.record;
    if (record.productCode == productCode && record.releaseBefore == release) {
        return;  // known from the board's arrival
    }
    record.productCode = productCode;
    record.releaseBefore = release;
    std::string error;
    {
        const std::scoped_lock lock(m_mutex);
        error = m_store.NoteIdentity(record).error;
    }
    // Not written: the completion says it all the same.
    Written(error);
}

void CAttemptLog::Written(const std::string& error) const
{
    if (error.empty() && m_fnWritten) {
        m_fnWritten();
    }
}

StoreResult<Attempt> CAttemptLog::Begin(const BoardInfo& board, const std::string& label,
                                        const WorkAssignment& work,
                                        const std::optional<DeviceIdentity>& identity)
{
    StoreResult<Attempt> begun;
    Attempt& attempt = begun.value;
    AttemptRecord& record = attempt.record;
    record.station = m_strStation;
    record.port = board.port;
    record.label = label;
    record.workOrder = work.workOrder;
    record.operatorName = work.operatorName;
    record.path = board.path;
    record.serialNumber = board.serialNumber;
    if (identity) {
        record.productCode = identity->productCode;
        record.releaseBefore = identity->release;
    }
    record.imageRelease = m_nImageRelease;
    record.programVersion = KESTREL_CLI_VERSION;
    // A steady clock, so a change of the system time does not distort the duration; waiting for
    // the store's mutex counts in it.
    attempt.started = std::chrono::steady_clock::now();
    {
        const std::scoped_lock lock(m_mutex);
        begun.error = m_store.Begin(record).error;
    }
    Written(begun.error);
    return begun;
}

StoreResult<Completion> CAttemptLog::Complete(Attempt& attempt, const DeviceReport& report)
{
    AttemptRecord& record = attempt.record;
    const UpdateResult& result = report.result;
    record.endedAt = UtcNowIso();
    record.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - attempt.started)
                            .count();
    // What the update itself read replaces the values noted earlier; without it those stay.
    if (result.identityBefore) {
        record.productCode = result.identityBefore->productCode;
        record.releaseBefore = result.identityBefore->release;
    }
    const AttemptEnd end = report.End();
    record.outcome = EndName(end);
    record.message = EndText(end, result);
    if (RowOf(end).passed) {
        record.releaseAfter = result.release;
    }
    // An end that maps to no update outcome adds no checksum, failed block or failure context.
    if (OutcomeOf(end)) {
        if (ReachedDevice(result.outcome)) {
            record.checksumTotal = result.checksumTotal;
        }
        record.failedBlock = result.block;
        if (!result.failure.operation.empty()) {
            record.failure = FailureContext(result);
        }
    }
    if (!report.sharedSerial.empty()) {
        // The record says which board it was not sure to be.
        record.message += "\n" + report.sharedSerial;
    }
    StoreResult<Completion> completed;
    {
        const std::scoped_lock lock(m_mutex);
        completed = m_store.Complete(record);
    }
    Written(completed.error);
    // Counted once the store's mutex is released; the notice wakes the retry thread.
    if (completed.value.kept) {
        {
            const std::scoped_lock lock(m_keptMutex);
            ++m_nKept;
        }
        m_keptChanged.notify_all();
    }
    return completed;
}

void CAttemptLog::CompleteReport(Attempt& attempt, DeviceReport& report)
{
    const StoreResult<Completion> completed = Complete(attempt, report);
    report.recordError = completed.error;
    report.recordKept = completed.value.kept;
    if (completed.value.kept) {
        report.recordJournal = m_store.JournalPath().string();
    }
}

std::string HostName()
{
#ifdef _WIN32
    std::array<char, MAX_COMPUTERNAME_LENGTH + 1> name{};
    DWORD size = static_cast<DWORD>(name.size());
    if (GetComputerNameA(name.data(), &size) != 0) {
        return std::string(name.data(), size);
    }
#else
    // One byte is held back and the array starts zeroed, so a name cut at 255 characters still
    // ends in a null.
    std::array<char, 256> name{};
    if (gethostname(name.data(), name.size() - 1) == 0) {
        return name.data();
    }
#endif
    return "unknown";
}

}  // namespace kestrel::cli

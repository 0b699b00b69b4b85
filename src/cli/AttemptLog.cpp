#include "cli/AttemptLog.h"

#include "device/Release.h"
#include "update/UpdateResult.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <array>

namespace kestrel::cli {

CAttemptLog::CAttemptLog(CRecordStore& store, std::string station, std::uint16_t imageRelease,
                         std::function<void()> onWritten)
    : m_store(store), m_strStation(std::move(station)), m_nImageRelease(imageRelease),
      m_fnWritten(std::move(onWritten))
{
}

void CAttemptLog::Written(const std::string& error) const
{
    if (error.empty() && m_fnWritten) {
        m_fnWritten();
    }
}

StoreResult<Attempt> CAttemptLog::Begin(const BoardInfo& board, const std::string& label,
                                        const std::optional<DeviceIdentity>& identity)
{
    StoreResult<Attempt> begun;
    Attempt& attempt = begun.value;
    AttemptRecord& record = attempt.record;
    record.station = m_strStation;
    record.port = board.port;
    record.label = label;
    record.path = board.path;
    record.serialNumber = board.serialNumber;
    if (identity) {
        record.productCode = identity->productCode;
        record.releaseBefore = identity->release;
    }
    record.imageRelease = m_nImageRelease;
    record.programVersion = KESTREL_CLI_VERSION;
    attempt.started = std::chrono::steady_clock::now();
    {
        const std::scoped_lock lock(m_mutex);
        begun.error = m_store.Begin(record).error;
    }
    Written(begun.error);
    return begun;
}

std::string CAttemptLog::Complete(Attempt& attempt, const DeviceReport& report)
{
    AttemptRecord& record = attempt.record;
    const UpdateResult& result = report.result;
    record.endedAt = UtcNowIso();
    record.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - attempt.started)
                            .count();
    if (result.identityBefore) {
        record.productCode = result.identityBefore->productCode;
        record.releaseBefore = result.identityBefore->release;
    }
    if (report.skipped) {
        record.outcome = "skipped";
        record.message = "already at " + FormatVersionText(result.release);
        record.releaseAfter = result.release;
    } else {
        record.outcome = OutcomeName(result.outcome);
        record.message = OutcomeText(result);
        if (result.Succeeded()) {
            record.releaseAfter = result.release;
        }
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
    std::string error;
    {
        const std::scoped_lock lock(m_mutex);
        error = m_store.Complete(record).error;
    }
    Written(error);
    return error;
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
    std::array<char, 256> name{};
    if (gethostname(name.data(), name.size() - 1) == 0) {
        return name.data();
    }
#endif
    return "unknown";
}

}  // namespace kestrel::cli

#pragma once
// The station's record of every attempt the command line starts, skips and
// boards that could not be opened included: opened as running before the
// update's first report, completed before its result is shown.

#include "cli/CliContext.h"
#include "record/RecordStore.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace kestrel::cli {

// One attempt under way.
struct Attempt {
    AttemptRecord record;
    std::chrono::steady_clock::time_point started;
};

class CAttemptLog {
public:
    // `onWritten` is called after each record written (to forward it).
    CAttemptLog(CRecordStore& store, std::string station, std::uint16_t imageRelease,
                std::function<void()> onWritten = {});

    const std::string& Station() const noexcept { return m_strStation; }

    // Opens the record of a board's attempt. An error means the attempt
    // cannot be recorded, and the board must not be touched.
    StoreResult<Attempt> Begin(const BoardInfo& board, const std::string& label,
                               const std::optional<DeviceIdentity>& identity);
    // Completes it from the board's report; the error, if it cannot be
    // written, is empty otherwise.
    std::string Complete(Attempt& attempt, const DeviceReport& report);

private:
    void Written(const std::string& error) const;

    CRecordStore& m_store;
    const std::string m_strStation;
    const std::uint16_t m_nImageRelease;
    const std::function<void()> m_fnWritten;
    // Jobs on several threads share the one connection; a transaction is
    // never interleaved with another's.
    std::mutex m_mutex;
};

// The machine's name, the station's default.
std::string HostName();

}  // namespace kestrel::cli

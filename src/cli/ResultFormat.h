#pragma once
// How results and a board's end are written: one human line (or two), or
// one JSON object per line for scripts.

#include "cli/CliContext.h"
#include "cli/Tally.h"
#include "update/UpdateResult.h"

#include <nlohmann/json.hpp>

#include <string>

namespace kestrel::cli {

// "/dev/hidraw3: OK: Update and Verify OK! CheckSum:0x0123ABCD Release:0x0130",
// with the system's words (where the run stopped first: "block 17: program:
// write: ...") and the remedy when there are any.
std::string ResultLine(const UpdateResult& result);

// The exit status a board's end stands for: its result's, or the record's
// when the attempt could not be recorded.
int ReportExitCode(const DeviceReport& report) noexcept;

// A board's end as a line: its result, or "/dev/hidraw1: skipped: already
// at V1.30 ...", with the tally so far in brackets when there is one. A
// board with a label is named by it ("slot 3: Error: Checksum error! ...").
// The board's serial number and port follow the result ("  serial K0042
// port 1-2.3"; "-" without a serial number, "unknown" without a port), then
// the work order and operator where the run was given them ("  work order
// WO-17  operator Ann Lee").
std::string ReportLine(const DeviceReport& report, const Tally* tally);
// The same as one JSON object: the result's, with the board's serial number,
// port ("unknown" where the system gives none) and label, "workOrder" and
// "operator" where given, and the tally so far when there is one.
nlohmann::json ReportJson(const DeviceReport& report, const Tally* tally);

}  // namespace kestrel::cli

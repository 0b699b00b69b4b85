#pragma once
// How results and listed interfaces are written: one human line (or two),
// or one JSON object per line for scripts.

#include "cli/CliContext.h"
#include "device/DeviceLink.h"
#include "device/HidBus.h"
#include "record/AttemptRecord.h"
#include "update/UpdateResult.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace kestrel::cli {

// The remedy on this machine for a board the user may not open, or that
// another program holds; empty for any other failure to open it.
std::string AccessFix(const std::string& path, const HidFailure& failure);

// "/dev/hidraw3: OK: Update and Verify OK! CheckSum:0x0123ABCD Release:0x0130",
// with the system's words (where the run stopped first: "block 17: program:
// write: ...") and the remedy when there are any.
std::string ResultLine(const UpdateResult& result);
// {"path", "outcome", "message", "checksumTotal", "release", "exitCode", ...};
// "failure" is the same context as the line's parenthesis.
nlohmann::json ResultJson(const UpdateResult& result);

// How many boards a watch has seen to their end, and how.
struct Tally {
    unsigned updated = 0;
    unsigned skipped = 0;
    unsigned failed = 0;

    void Count(const DeviceReport& report) noexcept;
};

// The exit status a board's end stands for: its result's, or the record's
// when the attempt could not be recorded.
int ReportExitCode(const DeviceReport& report) noexcept;

// "updated 2, skipped 1, failed 0"
std::string TallyText(const Tally& tally);
// A board's end as a line: its result, or "/dev/hidraw1: skipped: already
// at V1.30 ...", with the tally so far in brackets when there is one. A
// board with a label is named by it ("slot 3: Error: Checksum error! ...").
// The board's serial number and port follow the result ("  serial K0042
// port 1-2.3"; "-" without a serial number, "unknown" without a port).
std::string ReportLine(const DeviceReport& report, const Tally* tally);
// The same as one JSON object: the result's, with the board's serial number,
// port ("unknown" where the system gives none) and label, and the tally so
// far when there is one.
nlohmann::json ReportJson(const DeviceReport& report, const Tally* tally);

// The history for people, a row of cells each, as shown (escaped):
// "2026-12-15T19:25:08.123Z", "line-2", "slot 3", "K0042", "V1.20 -> V1.30",
// "checksum_error", "41.2 s", "Checksum error!" (the slot: the label, else
// the port, else "unknown"; "-" for what is not known), under the columns'
// names.
const std::vector<std::string>& HistoryCellNames();
std::vector<std::string> HistoryCells(const AttemptRecord& record);
// Every field of the record; null where it has none.
nlohmann::json HistoryJson(const AttemptRecord& record);
// CSV (RFC 4180): the header and a record's row, each with its CRLF; the
// columns are the JSON's names in its order, empty where it has null.
std::string HistoryCsvHeader();
std::string HistoryCsvRow(const AttemptRecord& record);

// A row of the summary (a day at a station, a day of the line, or the line
// over all: "all stations", "all days"):
// "2026-12-15  line-2  attempts 40  updated 35  skipped 2  failed 3 (checksum_error 2, erase_error 1)
// boards 38  first-pass yield 92.5%  final yield 97.4%  retest rate 5.3%  median 41.2 s  p95 44.0 s
// failed by slot (slot 3 2, slot 1 1)" (on one line).
std::string SummaryLine(const SummaryRow& row);
// failedByOutcome and failedBySlot are objects {"checksum_error": 2, ...};
// day is null in the line's whole row, station in the line's rows.
nlohmann::json SummaryJson(const SummaryRow& row);
// failedByOutcome and failedBySlot are "checksum_error=2;erase_error=1".
std::string SummaryCsvHeader();
std::string SummaryCsvRow(const SummaryRow& row);

// One attached Kestrel interface as `list` found it.
struct ListedInterface {
    BoardInfo board;
    Discovery::Status status = Discovery::Status::NotFound;
    HidFailure failure;                      // set unless opened
    std::optional<DeviceIdentity> identity;  // none: not opened, or no answer
    std::uint16_t imageRelease = 0;          // the built-in image's, beside the device's
    // SharedSerialNote's: another interface gives the same serial number.
    std::string sharedSerial;

    bool Opened() const noexcept { return status == Discovery::Status::Found; }
    // 0 when opened and identified, else the exit code of what went wrong.
    int ExitCode() const noexcept;
};

std::string ListedLine(const ListedInterface& entry);
nlohmann::json ListedJson(const ListedInterface& entry);

// "serial K1 is on two boards: 1-2, 1-3" when another of `boards` gives
// `board`'s serial number (each named by its port, else its path); empty
// when none does or the board has none.
std::string SharedSerialNote(const BoardInfo& board, const std::vector<BoardInfo>& boards);

// The object as one line of text; bytes that are not UTF-8 are replaced.
std::string JsonLine(const nlohmann::json& object);

// "0x%08X"
std::string HexChecksum(std::uint32_t value);
// "41.2 s"
std::string SecondsText(std::int64_t milliseconds);

}  // namespace kestrel::cli

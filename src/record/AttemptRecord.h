#pragma once
// One update attempt as a station keeps it: which board, where, from which
// release to which, how it ended, and when. Every attempt the command line
// starts is one record, opened before the first report goes to the board and
// completed before its result is shown.

#include "update/AttemptEnd.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrel {

// Who runs a station's attempts and for which work order, as it is told;
// empty: not said.
struct WorkAssignment {
    std::string workOrder;
    std::string operatorName;

    bool operator==(const WorkAssignment&) const = default;
};

// Every field is also declared in RECORD_FIELDS (record/RecordFields.h),
// which the tables, the journal and the history's outputs are made from.
struct AttemptRecord {
    std::string id;       // unique (a random UUID), also across stations
    std::string station;  // the host name, or the name given
    // UTC, ISO 8601 with milliseconds: "2026-12-15T19:25:08.123Z".
    std::string startedAt;
    std::string endedAt;  // empty while running
    std::int64_t durationMs = 0;
    std::string port;   // USB port path or location; empty: unknown
    std::string label;  // the port's name on this station ("slot 3"); empty: none
    // Its WorkAssignment.
    std::string workOrder;
    std::string operatorName;
    std::string path;
    std::string serialNumber;
    std::optional<std::uint16_t> productCode;
    std::optional<std::uint16_t> releaseBefore;
    std::optional<std::uint16_t> releaseAfter;
    std::uint16_t imageRelease = 0;
    std::string outcome = OUTCOME_RUNNING;
    std::string message;
    std::optional<unsigned> failedBlock;
    std::string failure;  // the system's words, where it said any
    std::optional<std::uint32_t> checksumTotal;
    std::string programVersion;
    // The process that opened it, so that a later start can tell a record
    // still being written by another process from one left behind.
    std::int64_t ownerPid = 0;
    std::string ownerStart;  // when that process started, as the system tells it

    bool operator==(const AttemptRecord&) const = default;
};

// A record waiting in the station's store to be forwarded to the record
// server. The revision grows with every write of the record on the station
// (opened, completed, found interrupted), so the server keeps the newest
// state whatever order copies arrive in, and a copy sent twice changes
// nothing.
struct SpooledRecord {
    AttemptRecord record;
    std::int64_t revision = 0;
};

// What `history` asks for; every field that is set must match.
struct HistoryFilter {
    std::optional<std::string> since;  // startedAt at or after this (ISO 8601, UTC)
    std::optional<std::string> serialNumber;
    std::optional<std::string> station;
    std::optional<std::string> outcome;
    std::optional<std::string> workOrder;
};

// One day at one station.
struct SummaryRow {
    std::string day;  // "2026-12-15" (UTC)
    std::string station;
    unsigned attempts = 0;
    unsigned updated = 0;
    unsigned skipped = 0;
    unsigned failed = 0;
    // Failures by outcome name, most frequent first.
    std::vector<std::pair<std::string, unsigned>> failedByOutcome;
    // Boards (by serial number) whose first attempt of the day succeeded or
    // was skipped, of all boards attempted that day; boards without a serial
    // number count once per attempt.
    double firstPassYield = 0.0;
    // Of the ended attempts; none when no attempt of the day has a known
    // duration (all interrupted or running).
    std::optional<std::int64_t> medianMs;
    std::optional<std::int64_t> p95Ms;
};

}  // namespace kestrel

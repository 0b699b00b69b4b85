#pragma once
// How a day at a station is written: a line for people, JSON, CSV.

#include "record/AttemptRecord.h"

#include <nlohmann/json.hpp>

#include <string>

namespace kestrel::cli {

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

}  // namespace kestrel::cli

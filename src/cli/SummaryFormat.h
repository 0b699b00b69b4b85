#pragma once
// How a day at a station is written: a line for people, JSON, CSV.

#include "record/AttemptRecord.h"

#include <nlohmann/json.hpp>

#include <string>

namespace kestrel::cli {

// "2026-12-15  line-2  attempts 40  updated 35  skipped 2  failed 3 (checksum_error 2, erase_error 1)
// first-pass yield 92.5%  median 41.2 s  p95 44.0 s" (on one line).
std::string SummaryLine(const SummaryRow& row);
// failedByOutcome is an object {"checksum_error": 2, ...}.
nlohmann::json SummaryJson(const SummaryRow& row);
// failedByOutcome is "checksum_error=2;erase_error=1".
std::string SummaryCsvHeader();
std::string SummaryCsvRow(const SummaryRow& row);

}  // namespace kestrel::cli

#pragma once
// How the history's records are written: a line for people, JSON, CSV.

#include "record/AttemptRecord.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kestrel::cli {

// For people, a row of cells each, as shown (escaped):
// "2026-12-15T19:25:08.123Z", "line-2", "slot 3", "K0042", "V1.20 -> V1.30",
// "checksum_error", "41.2 s", "Checksum error!" (the slot: the label, else
// the port, else "unknown"; "-" for what is not known; the work order and
// operator lead the message where the record has them), under the columns'
// names.
const std::vector<std::string>& HistoryCellNames();
std::vector<std::string> HistoryCells(const AttemptRecord& record);
// Every field of the record; null where it has none.
nlohmann::json HistoryJson(const AttemptRecord& record);
// CSV (RFC 4180): the header and a record's row, each with its CRLF; the
// columns are the JSON's names in its order, empty where it has null.
std::string HistoryCsvHeader();
std::string HistoryCsvRow(const AttemptRecord& record);

}  // namespace kestrel::cli

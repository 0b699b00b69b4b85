#pragma once
// How the history's records are written: a line for people, JSON, CSV.

#include "record/AttemptRecord.h"

#include <nlohmann/json.hpp>

#include <string>

namespace kestrel::cli {

// A line for people:
// "2026-12-15T19:25:08.123Z  line-2  slot 3  K0042  V1.20 -> V1.30  checksum_error  41.2 s  Checksum error!"
// (where: the label, else the port, else "unknown"; "-" for what is not
// known), with the work order and operator before the message where the
// record has them.
std::string HistoryLine(const AttemptRecord& record);
// Every field of the record; null where it has none.
nlohmann::json HistoryJson(const AttemptRecord& record);
// CSV (RFC 4180): the header and a record's row, each with its CRLF; the
// columns are the JSON's names in its order, empty where it has null.
std::string HistoryCsvHeader();
std::string HistoryCsvRow(const AttemptRecord& record);

}  // namespace kestrel::cli

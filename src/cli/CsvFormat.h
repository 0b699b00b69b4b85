#pragma once
// A record or a row as named fields, in the order of its CSV's columns,
// written as one JSON object or as CSV (RFC 4180).

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace kestrel::cli {

using Field = std::pair<const char*, nlohmann::json>;

nlohmann::json JsonOf(const std::vector<Field>& fields);
// The fields' names, with a CRLF.
std::string CsvHeader(const std::vector<Field>& fields);
// Text as it is, numbers as JSON writes them, null as nothing; with a CRLF.
std::string CsvRow(const std::vector<Field>& fields);

}  // namespace kestrel::cli

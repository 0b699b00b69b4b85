#pragma once
// What a record holds, declared once. The store's and the server's column
// lists, binds and reads, the journal's line and the history's JSON and CSV
// are all made from RECORD_FIELDS, in its order. A field added here reaches
// every one of them; the tables gain its column by a migration of their own
// (released migrations never change).
//
// The order is part of the journal's line: a field is only ever appended.

#include "record/AttemptRecord.h"

#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>

namespace kestrel {

// What a field's value stands for, beyond its type: how it is shown.
enum class FieldSense {
    Text,
    Milliseconds,  // known once the record has ended
    ProductCode,   // a 16-bit code, shown in hex
    Release,       // a release word, shown as "V1.30"
    Block,         // a block's number
    Checksum,      // a 32-bit sum, shown in hex
    ProcessId,     // 0: none
};

template <typename T> struct RecordField {
    using Value = T;
    const char* column;  // in the store's and the server's tables
    const char* name;    // in JSON and CSV
    T AttemptRecord::*member;
    FieldSense sense;

    const T& Of(const AttemptRecord& record) const noexcept { return record.*member; }
    T& Of(AttemptRecord& record) const noexcept { return record.*member; }
};

template <typename T>
constexpr RecordField<T> FieldOf(const char* column, const char* name, T AttemptRecord::*member,
                                 FieldSense sense = FieldSense::Text)
{
    return {column, name, member, sense};
}

// clang-format off
inline constexpr auto RECORD_FIELDS = std::make_tuple(
    FieldOf("id", "id", &AttemptRecord::id),
    FieldOf("station", "station", &AttemptRecord::station),
    FieldOf("started_at", "startedAt", &AttemptRecord::startedAt),
    FieldOf("ended_at", "endedAt", &AttemptRecord::endedAt),
    FieldOf("duration_ms", "durationMs", &AttemptRecord::durationMs, FieldSense::Milliseconds),
    FieldOf("port", "port", &AttemptRecord::port),
    FieldOf("label", "label", &AttemptRecord::label),
    FieldOf("path", "path", &AttemptRecord::path),
    FieldOf("serial_number", "serialNumber", &AttemptRecord::serialNumber),
    FieldOf("product_code", "productCode", &AttemptRecord::productCode, FieldSense::ProductCode),
    FieldOf("release_before", "releaseBefore", &AttemptRecord::releaseBefore, FieldSense::Release),
    FieldOf("release_after", "releaseAfter", &AttemptRecord::releaseAfter, FieldSense::Release),
    FieldOf("image_release", "imageRelease", &AttemptRecord::imageRelease, FieldSense::Release),
    FieldOf("outcome", "outcome", &AttemptRecord::outcome),
    FieldOf("message", "message", &AttemptRecord::message),
    FieldOf("failed_block", "failedBlock", &AttemptRecord::failedBlock, FieldSense::Block),
    FieldOf("failure", "failure", &AttemptRecord::failure),
    FieldOf("checksum_total", "checksumTotal", &AttemptRecord::checksumTotal, FieldSense::Checksum),
    FieldOf("program_version", "programVersion", &AttemptRecord::programVersion),
    FieldOf("owner_pid", "ownerPid", &AttemptRecord::ownerPid, FieldSense::ProcessId),
    FieldOf("owner_start", "ownerStart", &AttemptRecord::ownerStart),
    FieldOf("work_order", "workOrder", &AttemptRecord::workOrder),
    FieldOf("operator_name", "operator", &AttemptRecord::operatorName));
// clang-format on

inline constexpr std::size_t RECORD_FIELD_COUNT = std::tuple_size_v<decltype(RECORD_FIELDS)>;
// The fields of the first programs that kept records: a journal line of
// theirs holds these, and the fields after them stay empty.
inline constexpr std::size_t FIRST_RECORD_FIELD_COUNT = 21;

// The key of every table: a record is written over the one with its id.
static_assert(std::string_view(std::get<0>(RECORD_FIELDS).column) == "id");

// Calls visit(field, index) for each field, in order (index from 0).
template <typename Visit> constexpr void ForEachRecordField(Visit&& visit)
{
    std::apply(
        [&visit](const auto&... field) {
            std::size_t index = 0;
            (visit(field, index++), ...);
        },
        RECORD_FIELDS);
}

// A field's value as text, as the journal and the server take it: text as it
// is, a number in decimal; none for a number the record does not have.
inline std::optional<std::string> ValueText(const std::string& text)
{
    return text;
}
template <typename T> std::optional<std::string> ValueText(const T& number)
{
    return std::to_string(number);
}
template <typename T> std::optional<std::string> ValueText(const std::optional<T>& value)
{
    if (value) {
        return std::to_string(*value);
    }
    return std::nullopt;
}

// The other way: false when the text is not such a value. Empty text is
// no number at all.
inline bool ParseValue(std::string_view text, std::string& value)
{
    value = text;
    return true;
}
template <typename T> bool ParseValue(std::string_view text, T& value)
{
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && ptr == text.data() + text.size();
}
template <typename T> bool ParseValue(std::string_view text, std::optional<T>& value)
{
    if (text.empty()) {
        value.reset();
        return true;
    }
    T number{};
    if (!ParseValue(text, number)) {
        return false;
    }
    value = number;
    return true;
}

// "id, station, ...": the columns in order, as SQL lists them.
inline std::string RecordColumnList()
{
    std::string list;
    ForEachRecordField([&list](const auto& field, std::size_t index) {
        list += index == 0 ? "" : ", ";
        list += field.column;
    });
    return list;
}

}  // namespace kestrel

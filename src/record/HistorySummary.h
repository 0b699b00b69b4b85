#pragma once
// The history summed up: one row per UTC day and station, one per day for
// the whole line, and one for the whole line over everything matched, in one
// pass over records that come in the order of their start.
//
// Memory: a day's rows are held until the first record of the next day, with
// each board of the day (its serial number and three flags) and each ended
// attempt's duration; the line's whole row holds every board and duration
// seen, about 100 bytes a board and 8 an attempt.

#include "record/AttemptRecord.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace kestrel {

// Where the board was: its port's label, else its port, else "unknown".
std::string SlotOf(const AttemptRecord& record);

class CHistorySummary {
public:
    // `row` is called for each row as soon as it is complete: a day's
    // stations' rows in the order of their names, then the day's line row;
    // the line's whole row last, from Finish.
    explicit CHistorySummary(std::function<void(const SummaryRow&)> row);
    ~CHistorySummary();
    CHistorySummary(const CHistorySummary&) = delete;
    CHistorySummary& operator=(const CHistorySummary&) = delete;

    // The next record, no earlier than the one before.
    void Add(const AttemptRecord& record);
    // Ends the last day and the line's row (none when nothing was added).
    void Finish();

private:
    struct Group;
    void EndDay();

    std::function<void(const SummaryRow&)> m_fnRow;
    std::string m_strDay;
    std::map<std::string, std::unique_ptr<Group>, std::less<>> m_stations;  // the day's
    std::unique_ptr<Group> m_pDay;
    std::unique_ptr<Group> m_pLine;
};

}  // namespace kestrel

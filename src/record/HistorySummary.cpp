#include "record/HistorySummary.h"

#include "update/AttemptEnd.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrel {
namespace {

// The ceil(fraction * n)-th smallest of values (n > 0); reorders them.
std::int64_t NearestRank(std::vector<std::int64_t>& values, double fraction)
{
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
    const auto nth = values.begin() + static_cast<std::ptrdiff_t>(std::max<std::size_t>(rank, 1) - 1);
    std::nth_element(values.begin(), nth, values.end());
    return *nth;
}

// Counts by name, most frequent first, then by name.
std::vector<std::pair<std::string, unsigned>>
Ranked(const std::map<std::string, unsigned, std::less<>>& counts)
{
    std::vector<std::pair<std::string, unsigned>> ranked(counts.begin(), counts.end());
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    return ranked;
}

double Share(unsigned part, unsigned whole)
{
    return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

void Count(std::map<std::string, unsigned, std::less<>>& counts, std::string_view name)
{
    auto found = counts.find(name);
    if (found == counts.end()) {
        found = counts.emplace(std::string(name), 0).first;
    }
    ++found->second;
}

// Boards by serial number, in one flat table: a slot holds the serial's
// hash, where its bytes are kept and what is known of the board, 16 bytes,
// with the serials' bytes side by side; the table doubles when half full. A
// million boards take about 40 MB, and no allocation each.
class CBoardTable {
public:
    static constexpr std::uint8_t FIRST_PASSED = 1;
    static constexpr std::uint8_t LAST_PASSED = 2;
    static constexpr std::uint8_t RETRIED = 4;

    // Notes an attempt of the board.
    void Add(std::string_view serial, bool passed)
    {
        if ((m_nUsed + 1) * 2 > m_slots.size()) {
            Grow();
        }
        const std::uint64_t hash = std::hash<std::string_view>{}(serial);
        for (std::size_t at = hash & (m_slots.size() - 1);; at = (at + 1) & (m_slots.size() - 1)) {
            Slot& slot = m_slots[at];
            if (slot.flags == 0) {
                slot = {hash, static_cast<std::uint32_t>(m_strSerials.size()),
                        static_cast<std::uint16_t>(std::min<std::size_t>(serial.size(), UINT16_MAX)),
                        static_cast<std::uint8_t>(USED | (passed ? FIRST_PASSED | LAST_PASSED : 0))};
                m_strSerials.append(serial.substr(0, slot.length));
                ++m_nUsed;
                return;
            }
            if (slot.hash == hash && Serial(slot) == serial.substr(0, slot.length)) {
                slot.flags = static_cast<std::uint8_t>((slot.flags & ~LAST_PASSED) | RETRIED |
                                                       (passed ? LAST_PASSED : 0));
                return;
            }
        }
    }
    std::size_t Size() const noexcept { return m_nUsed; }
    // How many boards have every flag of `flags`.
    std::size_t Count(std::uint8_t flags) const noexcept
    {
        return static_cast<std::size_t>(
            std::count_if(m_slots.begin(), m_slots.end(), [flags](const Slot& slot) {
                return (slot.flags & USED) != 0 && (slot.flags & flags) == flags;
            }));
    }

private:
    static constexpr std::uint8_t USED = 8;
    struct Slot {
        std::uint64_t hash = 0;
        std::uint32_t offset = 0;
        std::uint16_t length = 0;
        std::uint8_t flags = 0;  // 0: free
    };

    std::string_view Serial(const Slot& slot) const noexcept
    {
        return std::string_view(m_strSerials).substr(slot.offset, slot.length);
    }
    void Grow()
    {
        std::vector<Slot> old(std::max<std::size_t>(m_slots.size() * 2, 64));
        old.swap(m_slots);
        for (const Slot& slot : old) {
            if (slot.flags == 0) {
                continue;
            }
            std::size_t at = slot.hash & (m_slots.size() - 1);
            while (m_slots[at].flags != 0) {
                at = (at + 1) & (m_slots.size() - 1);
            }
            m_slots[at] = slot;
        }
    }

    std::vector<Slot> m_slots;
    std::string m_strSerials;
    std::size_t m_nUsed = 0;
};

// The row of a record's outcome in the table of ends; a name of another
// version's counts as a failure.
EndRow RowNamed(std::string_view outcome)
{
    const std::optional<AttemptEnd> end = EndNamed(outcome);
    return end ? RowOf(*end) : EndRow{};
}

}  // namespace

std::string SlotOf(const AttemptRecord& record)
{
    return !record.label.empty() ? record.label : !record.port.empty() ? record.port : "unknown";
}

struct CHistorySummary::Group {
    SummaryRow row;
    std::map<std::string, unsigned, std::less<>> failedBy;
    std::map<std::string, unsigned, std::less<>> failedBySlot;
    CBoardTable boards;
    // Boards without a serial number: each attempt is one.
    unsigned unnamed = 0;
    unsigned unnamedPassed = 0;
    std::vector<std::int64_t> durations;

    Group(SummaryScope scope, std::string day, std::string station)
    {
        row.scope = scope;
        row.day = std::move(day);
        row.station = std::move(station);
    }

    // `slot` names the slot; called only for a failure.
    template <typename Slot> void Add(const AttemptRecord& record, const Slot& slot)
    {
        ++row.attempts;
        const EndRow end = RowNamed(record.outcome);
        const bool passed = end.passed;
        switch (end.column) {
        case TallyColumn::Updated:
            ++row.updated;
            break;
        case TallyColumn::Skipped:
            ++row.skipped;
            break;
        case TallyColumn::Failed:
            ++row.failed;
            Count(failedBy, record.outcome);
            Count(failedBySlot, slot());
            break;
        case TallyColumn::Uncounted:
            break;
        }
        if (record.serialNumber.empty()) {
            ++unnamed;
            unnamedPassed += passed ? 1U : 0U;
        } else {
            boards.Add(record.serialNumber, passed);
        }
        if (!record.endedAt.empty()) {
            durations.push_back(record.durationMs);
        }
    }

    SummaryRow Finish()
    {
        SummaryRow done = std::move(row);
        done.failedByOutcome = Ranked(failedBy);
        done.failedBySlot = Ranked(failedBySlot);
        const auto firstPassed =
            unnamedPassed + static_cast<unsigned>(boards.Count(CBoardTable::FIRST_PASSED));
        const auto lastPassed = unnamedPassed + static_cast<unsigned>(boards.Count(CBoardTable::LAST_PASSED));
        const auto retried = static_cast<unsigned>(boards.Count(CBoardTable::RETRIED));
        done.boards = unnamed + static_cast<unsigned>(boards.Size());
        done.firstPassYield = Share(firstPassed, done.boards);
        done.finalYield = Share(lastPassed, done.boards);
        done.retestRate = Share(retried, done.boards);
        if (!durations.empty()) {
            done.medianMs = NearestRank(durations, 0.5);
            done.p95Ms = NearestRank(durations, 0.95);
        }
        return done;
    }
};

CHistorySummary::CHistorySummary(std::function<void(const SummaryRow&)> row) : m_fnRow(std::move(row)) {}

CHistorySummary::~CHistorySummary() = default;

void CHistorySummary::Add(const AttemptRecord& record)
{
    const std::string_view day = std::string_view(record.startedAt).substr(0, 10);
    if (m_pDay && day != m_strDay) {
        EndDay();
    }
    if (!m_pDay) {
        m_strDay = day;
        m_pDay = std::make_unique<Group>(SummaryScope::LineDay, m_strDay, std::string());
    }
    if (!m_pLine) {
        m_pLine = std::make_unique<Group>(SummaryScope::Line, std::string(), std::string());
    }
    auto station = m_stations.find(record.station);
    if (station == m_stations.end()) {
        station = m_stations
                      .emplace(record.station,
                               std::make_unique<Group>(SummaryScope::StationDay, m_strDay, record.station))
                      .first;
    }
    station->second->Add(record, [&record] { return SlotOf(record); });
    // The line's rows tell the stations' slots apart.
    const auto lineSlot = [&record] { return record.station + ": " + SlotOf(record); };
    m_pDay->Add(record, lineSlot);
    m_pLine->Add(record, lineSlot);
}

void CHistorySummary::EndDay()
{
    for (auto& [name, group] : m_stations) {
        m_fnRow(group->Finish());
    }
    m_stations.clear();
    if (m_pDay) {
        m_fnRow(m_pDay->Finish());
        m_pDay.reset();
    }
}

void CHistorySummary::Finish()
{
    EndDay();
    if (m_pLine) {
        m_fnRow(m_pLine->Finish());
        m_pLine.reset();
    }
}

}  // namespace kestrel

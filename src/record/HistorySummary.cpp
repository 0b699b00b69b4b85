#include "record/HistorySummary.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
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

}  // namespace

bool IsPassingOutcome(std::string_view outcome) noexcept
{
    return outcome == "success" || outcome == "skipped";
}

bool IsFailedOutcome(std::string_view outcome) noexcept
{
    return !IsPassingOutcome(outcome) && outcome != OUTCOME_RUNNING;
}

std::string SlotOf(const AttemptRecord& record)
{
    return !record.label.empty() ? record.label : !record.port.empty() ? record.port : "unknown";
}

struct CHistorySummary::Group {
    struct Board {
        bool firstPassed = false;
        bool lastPassed = false;
        bool retried = false;
    };

    SummaryRow row;
    std::map<std::string, unsigned, std::less<>> failedBy;
    std::map<std::string, unsigned, std::less<>> failedBySlot;
    std::unordered_map<std::string, Board> boards;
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

    void Add(const AttemptRecord& record, const std::string& slot)
    {
        ++row.attempts;
        const bool passed = IsPassingOutcome(record.outcome);
        if (record.outcome == "success") {
            ++row.updated;
        } else if (record.outcome == "skipped") {
            ++row.skipped;
        } else if (IsFailedOutcome(record.outcome)) {
            ++row.failed;
            Count(failedBy, record.outcome);
            Count(failedBySlot, slot);
        }
        if (record.serialNumber.empty()) {
            ++unnamed;
            unnamedPassed += passed ? 1U : 0U;
        } else if (auto [board, fresh] = boards.try_emplace(record.serialNumber); fresh) {
            board->second.firstPassed = passed;
            board->second.lastPassed = passed;
        } else {
            board->second.lastPassed = passed;
            board->second.retried = true;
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
        unsigned firstPassed = unnamedPassed;
        unsigned lastPassed = unnamedPassed;
        unsigned retried = 0;
        for (const auto& [serial, board] : boards) {
            firstPassed += board.firstPassed ? 1U : 0U;
            lastPassed += board.lastPassed ? 1U : 0U;
            retried += board.retried ? 1U : 0U;
        }
        done.boards = unnamed + static_cast<unsigned>(boards.size());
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
    const std::string slot = SlotOf(record);
    station->second->Add(record, slot);
    // The line's rows tell the stations' slots apart.
    const std::string lineSlot = record.station + ": " + slot;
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

// The summary's figures over records made here, one pass as history feeds
// them: what a board is when it is tried on two days, at two stations, in
// two slots, and what each row holds of it.
#include "record/HistorySummary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrel {
namespace {

struct Attempt {
    const char* startedAt;
    const char* station;
    const char* serial;
    const char* label;
    const char* outcome;
};

std::vector<SummaryRow> Summarize(const std::vector<Attempt>& attempts)
{
    std::vector<SummaryRow> rows;
    CHistorySummary summary([&rows](const SummaryRow& row) { rows.push_back(row); });
    for (const Attempt& attempt : attempts) {
        AttemptRecord record;
        record.startedAt = attempt.startedAt;
        record.station = attempt.station;
        record.serialNumber = attempt.serial;
        record.label = attempt.label;
        record.port = "1-2";
        record.outcome = attempt.outcome;
        record.endedAt = record.outcome == OUTCOME_RUNNING ? "" : "2026-12-20T00:00:00.000Z";
        record.durationMs = 3000;
        summary.Add(record);
    }
    summary.Finish();
    return rows;
}

using Counts = std::vector<std::pair<std::string, unsigned>>;

TEST(HistorySummaryTest, ABoardAcrossDaysAndStationsCountsInEachRowOnceInTheLines)
{
    const std::vector<SummaryRow> rows = Summarize({
        // Day 1: K1 fails at A in slot 3, passes at B; K2 fails twice in
        // slot 3 and passes in slot 1; a board without a serial number fails.
        {"2026-12-15T08:00:00.000Z", "A", "K1", "slot 3", "checksum_error"},
        {"2026-12-15T08:01:00.000Z", "A", "K2", "slot 3", "erase_error"},
        {"2026-12-15T08:02:00.000Z", "B", "K1", "", "success"},
        {"2026-12-15T08:03:00.000Z", "A", "K2", "slot 3", "checksum_error"},
        {"2026-12-15T08:04:00.000Z", "A", "K2", "slot 1", "success"},
        {"2026-12-15T08:05:00.000Z", "A", "", "slot 1", "interrupted"},
        // Day 2: K1 again at A, skipped as current; K3 still running.
        {"2026-12-16T09:00:00.000Z", "A", "K1", "slot 1", "skipped"},
        {"2026-12-16T09:01:00.000Z", "A", "K3", "slot 2", "running"},
    });
    // A day's stations by name, then the day's line; the line over all last.
    std::vector<std::pair<SummaryScope, std::string>> order;
    order.reserve(rows.size());
    for (const SummaryRow& row : rows) {
        order.emplace_back(row.scope, row.day + "/" + row.station);
    }
    using enum SummaryScope;
    ASSERT_EQ(order, (std::vector<std::pair<SummaryScope, std::string>>{{StationDay, "2026-12-15/A"},
                                                                        {StationDay, "2026-12-15/B"},
                                                                        {LineDay, "2026-12-15/"},
                                                                        {StationDay, "2026-12-16/A"},
                                                                        {LineDay, "2026-12-16/"},
                                                                        {Line, "/"}}));

    struct Expected {
        unsigned attempts, failed, boards;
        double firstPass, final, retest;
        Counts byOutcome, bySlot;
    };
    const std::vector<Expected> expected = {
        // A, day 1: K1 (failed once), K2 (failed, failed, passed), one unnamed (failed).
        {5,
         4,
         3,
         0.0,
         1.0 / 3,
         1.0 / 3,
         {{"checksum_error", 2}, {"erase_error", 1}, {"interrupted", 1}},
         {{"slot 3", 3}, {"slot 1", 1}}},
        // B, day 1: K1 passed at once here.
        {1, 0, 1, 1.0, 1.0, 0.0, {}, {}},
        // The line, day 1: K1 failed first and passed last, as did K2.
        {6,
         4,
         3,
         0.0,
         2.0 / 3,
         2.0 / 3,
         {{"checksum_error", 2}, {"erase_error", 1}, {"interrupted", 1}},
         {{"A: slot 3", 3}, {"A: slot 1", 1}}},
        // A, day 2: K1 skipped (a pass), K3 running (no pass, no failure).
        {2, 0, 2, 0.5, 0.5, 0.0, {}, {}},
        {2, 0, 2, 0.5, 0.5, 0.0, {}, {}},
        // The line over all: K1, K2, K3 and the unnamed board; K1's last is
        // its skip on day 2.
        {8,
         4,
         4,
         0.0,
         0.5,
         0.5,
         {{"checksum_error", 2}, {"erase_error", 1}, {"interrupted", 1}},
         {{"A: slot 3", 3}, {"A: slot 1", 1}}},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(order[i].second);
        const SummaryRow& row = rows[i];
        EXPECT_EQ(row.attempts, expected[i].attempts);
        EXPECT_EQ(row.failed, expected[i].failed);
        EXPECT_EQ(row.boards, expected[i].boards);
        EXPECT_DOUBLE_EQ(row.firstPassYield, expected[i].firstPass);
        EXPECT_DOUBLE_EQ(row.finalYield, expected[i].final);
        EXPECT_DOUBLE_EQ(row.retestRate, expected[i].retest);
        EXPECT_EQ(row.failedByOutcome, expected[i].byOutcome);
        EXPECT_EQ(row.failedBySlot, expected[i].bySlot);
    }
    // The running attempt has no duration.
    EXPECT_EQ(rows[3].medianMs, 3000);
    EXPECT_EQ(rows[5].p95Ms, 3000);
}

TEST(HistorySummaryTest, NothingAddedGivesNoRow)
{
    EXPECT_TRUE(Summarize({}).empty());
}

}  // namespace
}  // namespace kestrel

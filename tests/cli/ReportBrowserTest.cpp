// The report as a person sees it: the program writes the page from a store
// of records made here, a real browser (Debian's chromium, headless, with a
// profile of its own and no network) renders it to a picture and to its
// document, and the numbers on the rendered page are compared with those
// worked out here from the records. The picture is kept beside the test
// (KESTREL_REPORT_PICTURE).

#include "CliChild.h"
#include "TempFolder.h"

#include "record/RecordOwner.h"
#include "record/RecordStore.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kestrel {
namespace {

using test::CChild;
using test::CChildProcess;
using test::CTempFolder;
namespace fs = std::filesystem;

constexpr int PHONE_WIDTH = 412;  // CSS pixels of a phone held upright
constexpr const char* HOSTILE_LABEL = "<script>alert('x')</script> & \"slot\"";

std::string Browser()
{
    if (const char* chosen = std::getenv("KESTREL_CHROMIUM"); chosen != nullptr && *chosen != '\0') {
        return chosen;
    }
    for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
        if (::access(candidate, X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

struct Made {
    const char* startedAt;
    const char* station;
    const char* serial;
    const char* label;
    const char* outcome;
    std::int64_t durationMs;  // < 0: still running
};

// Two stations, two days, failures in some slots, one label that is HTML.
const std::vector<Made> MADE = {
    {"2026-12-15T08:00:00.000Z", "line-1", "K1", "slot 1", "success", 3000},
    {"2026-12-15T08:10:00.000Z", "line-1", "K2", "slot 2", "checksum_error", 1500},
    {"2026-12-15T08:20:00.000Z", "line-1", "K2", "slot 1", "success", 3200},
    {"2026-12-15T08:30:00.000Z", "line-2", "K5", "", "success", 2900},
    {"2026-12-15T09:05:00.000Z", "line-1", "K3", "slot 2", "erase_error", 900},
    {"2026-12-15T09:15:00.000Z", "line-2", "K6", "", "skipped", 100},
    {"2026-12-15T09:30:00.000Z", "line-1", "K3", "slot 2", "checksum_error", 1400},
    {"2026-12-15T09:40:00.000Z", "line-1", "K4", HOSTILE_LABEL, "update_error", 500},
    {"2026-12-15T09:50:00.000Z", "line-2", "K7", "", "running", -1},
    {"2026-12-16T10:00:00.000Z", "line-1", "K3", "slot 2", "success", 3100},
    {"2026-12-16T10:30:00.000Z", "line-1", "", "slot 1", "success", 3050},
};

AttemptRecord RecordOf(const Made& made, int n)
{
    AttemptRecord record;
    record.id = "r" + std::to_string(n);
    record.startedAt = made.startedAt;
    record.station = made.station;
    record.serialNumber = made.serial;
    record.label = made.label;
    record.port = "1-" + std::to_string(n % 3 + 1);
    record.outcome = made.outcome;
    record.imageRelease = 0x0130;
    // A process that is still alive owns the running one: it stays running.
    record.ownerPid = ::getpid();
    record.ownerStart = CurrentOwner().start;
    if (made.durationMs >= 0) {
        record.endedAt = "2026-12-16T23:00:00.000Z";
        record.durationMs = made.durationMs;
    }
    return record;
}

std::string FileBytes(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

std::string Unescaped(std::string text)
{
    static const std::vector<std::pair<std::string, std::string>> entities = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
    for (const auto& [entity, character] : entities) {
        for (std::size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1)) {
            text.replace(at, entity.size(), character);
        }
    }
    return text;
}

// The rows of the table with this id in the rendered document, each a list
// of its cells' text.
std::vector<std::vector<std::string>> Table(const std::string& dom, const std::string& id)
{
    std::vector<std::vector<std::string>> rows;
    const std::size_t start = dom.find("<table id=\"" + id + "\"");
    if (start == std::string::npos) {
        return rows;
    }
    const std::string table = dom.substr(start, dom.find("</table>", start) - start);
    static const std::regex ROW("<tr>(.*?)</tr>");
    static const std::regex CELL("<t[hd][^>]*>(.*?)</t[hd]>");
    for (auto row = std::sregex_iterator(table.begin(), table.end(), ROW); row != std::sregex_iterator();
         ++row) {
        const std::string cells = (*row)[1];
        std::vector<std::string> texts;
        for (auto cell = std::sregex_iterator(cells.begin(), cells.end(), CELL);
             cell != std::sregex_iterator(); ++cell) {
            texts.push_back(Unescaped((*cell)[1]));
        }
        rows.push_back(std::move(texts));
    }
    return rows;
}

std::string Percent(double part, double whole)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f%%", whole == 0 ? 0.0 : part / whole * 100.0);
    return text;
}

// Yields by the definitions, over records in time order.
struct Yields {
    std::map<std::string, std::vector<bool>> boards;  // passes by board, in order
    unsigned unnamed = 0;

    void Add(const Made& made)
    {
        const bool passed = std::string(made.outcome) == "success" || std::string(made.outcome) == "skipped";
        const std::string key = *made.serial != '\0' ? made.serial : "#" + std::to_string(unnamed++);
        boards[key].push_back(passed);
    }
    std::size_t Count() const { return boards.size(); }
    std::string First() const
    {
        return Percent(
            static_cast<double>(std::ranges::count_if(boards, [](auto& b) { return b.second.front(); })),
            static_cast<double>(boards.size()));
    }
    std::string Final() const
    {
        return Percent(
            static_cast<double>(std::ranges::count_if(boards, [](auto& b) { return b.second.back(); })),
            static_cast<double>(boards.size()));
    }
    std::string Retest() const
    {
        return Percent(
            static_cast<double>(std::ranges::count_if(boards, [](auto& b) { return b.second.size() > 1; })),
            static_cast<double>(boards.size()));
    }
};

struct Rendered {
    int status = -1;
    std::string err;
};

class ReportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto store = CRecordStore::Open(m_store);
        ASSERT_TRUE(store.Ok()) << store.error;
        std::vector<AttemptRecord> records;
        for (std::size_t i = 0; i < MADE.size(); ++i) {
            records.push_back(RecordOf(MADE[i], static_cast<int>(i)));
        }
        ASSERT_TRUE(store.value->Import(records).Ok());
    }

    // chromium, headless, with a profile of its own and every host name
    // unknown: the page must need nothing from outside.
    Rendered Render(const std::vector<std::string>& what, std::string& out)
    {
        std::vector<std::string> args{"--headless",
                                      "--disable-gpu",
                                      "--no-first-run",
                                      "--no-default-browser-check",
                                      "--disable-extensions",
                                      "--disable-background-networking",
                                      "--disable-sync",
                                      "--host-resolver-rules=MAP * ~NOTFOUND",
                                      "--proxy-server=127.0.0.1:9",
                                      "--user-data-dir=" + (m_folder.Path() / "profile").string(),
                                      "--window-size=" + std::to_string(PHONE_WIDTH) + ",2600"};
        if (::geteuid() == 0) {
            args.emplace_back("--no-sandbox");  // the browser's sandbox refuses root
        }
        args.insert(args.end(), what.begin(), what.end());
        args.push_back("file://" + m_page.string());
        CChildProcess browser(m_browser, args);
        const int status = browser.Finish(std::chrono::seconds(60));
        out = browser.Out();
        return {status, browser.Err()};
    }

    CTempFolder m_folder;
    fs::path m_store = m_folder.Path() / "h.sqlite3";
    fs::path m_page = m_folder.Path() / "line report.html";
    std::string m_browser;
};

TEST_F(ReportTest, TheRenderedPageShowsTheRecordsNumbers)
{
    m_browser = Browser();
    if (m_browser.empty()) {
        GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh --test installs it)";
    }
    CChild report({"history", "--history", m_store.string(), "--since", "2026-12-15T07:00+01:00", "--report",
                   m_page.string()});
    ASSERT_EQ(report.Finish(), 0) << report.Err();
    EXPECT_EQ(report.Out(), "Report of 11 attempt(s) written to " + m_page.string() + "\n");
    const std::string html = FileBytes(m_page);
    // Self-contained: nothing to fetch, nothing to run.
    for (const char* outside : {"<script", "<link", "src=", "url(", "@import", "http:", "https:"}) {
        EXPECT_EQ(html.find(outside), std::string::npos) << outside;
    }
    EXPECT_NE(html.find("<meta name='viewport' content='width=device-width"), std::string::npos);

    std::string dom;
    const auto dumped = Render({"--dump-dom"}, dom);
    ASSERT_EQ(dumped.status, 0) << dumped.err;
    ASSERT_NE(dom.find("</html>"), std::string::npos) << dom.substr(0, 500);
    EXPECT_EQ(dom.find("<script"), std::string::npos) << "the label stays text";

    // The figures worked out here.
    Yields line;
    std::map<std::string, Yields> days;
    std::map<std::string, unsigned> byOutcome;
    std::map<std::string, unsigned> bySlot;
    std::map<std::pair<std::string, std::string>, std::set<std::string>> perHour;  // (hour, station)
    std::vector<std::int64_t> updates;
    unsigned updated = 0;
    unsigned skipped = 0;
    unsigned failed = 0;
    for (const Made& made : MADE) {
        const std::string outcome = made.outcome;
        line.Add(made);
        days[std::string(made.startedAt).substr(0, 10)].Add(made);
        const std::string hour = std::string(made.startedAt).substr(0, 10) + " " +
                                 std::string(made.startedAt).substr(11, 2) + ":00";
        perHour[{hour, made.station}].insert(*made.serial != '\0' ? made.serial : made.startedAt);
        updated += outcome == "success" ? 1U : 0U;
        skipped += outcome == "skipped" ? 1U : 0U;
        if (outcome != "success" && outcome != "skipped" && outcome != "running") {
            ++failed;
            ++byOutcome[outcome];
            const int n = static_cast<int>(&made - MADE.data());
            const std::string slot = *made.label != '\0' ? made.label : "1-" + std::to_string(n % 3 + 1);
            ++bySlot[std::string(made.station) + ": " + slot];
        }
        if (made.durationMs >= 0 && outcome != "skipped") {
            updates.push_back(made.durationMs);
        }
    }

    std::map<std::string, std::string> totals;
    for (const auto& row : Table(dom, "totals-table")) {
        ASSERT_EQ(row.size(), 2U);
        totals[row[0]] = row[1];
    }
    EXPECT_EQ(totals["attempts"], std::to_string(MADE.size()));
    EXPECT_EQ(totals["boards"], std::to_string(line.Count()));
    EXPECT_EQ(totals["updated"], std::to_string(updated));
    EXPECT_EQ(totals["skipped"], std::to_string(skipped));
    EXPECT_EQ(totals["failed"], std::to_string(failed));
    EXPECT_EQ(totals["first-pass yield"], line.First());
    EXPECT_EQ(totals["final yield"], line.Final());
    EXPECT_EQ(totals["retest rate"], line.Retest());

    std::map<std::pair<std::string, std::string>, std::string> shownPerHour;
    for (const auto& row : Table(dom, "boards-per-hour")) {
        if (row.size() == 3 && row[0] != "hour (UTC)") {
            shownPerHour[{row[0], row[1]}] = row[2];
        }
    }
    std::map<std::pair<std::string, std::string>, std::string> expectedPerHour;
    for (const auto& [key, boards] : perHour) {
        expectedPerHour[key] = std::to_string(boards.size());
    }
    EXPECT_EQ(shownPerHour, expectedPerHour);

    std::vector<std::vector<std::string>> expectedDays{
        {"day (UTC)", "boards", "first-pass yield", "final yield", "retest rate"}};
    for (const auto& [day, yields] : days) {
        expectedDays.push_back(
            {day, std::to_string(yields.Count()), yields.First(), yields.Final(), yields.Retest()});
    }
    EXPECT_EQ(Table(dom, "yield-per-day"), expectedDays);

    const auto counted = [](const std::vector<std::vector<std::string>>& rows) {
        std::map<std::string, unsigned> counts;
        for (std::size_t i = 1; i < rows.size(); ++i) {
            counts[rows[i].at(0)] = static_cast<unsigned>(std::stoul(rows[i].at(1)));
        }
        return counts;
    };
    EXPECT_EQ(counted(Table(dom, "by-outcome-table")), byOutcome);
    EXPECT_EQ(counted(Table(dom, "by-slot-table")), bySlot);
    EXPECT_TRUE(bySlot.contains(std::string("line-1: ") + HOSTILE_LABEL)) << "the label as it was, as text";

    // Each bar of the spread holds the updates whose duration is in its range.
    unsigned inBars = 0;
    for (const auto& row : Table(dom, "durations-table")) {
        if (row.size() != 3 || row[0] == "duration from") {
            continue;
        }
        const double from = std::stod(row[0]) * 1000;
        const double to = std::stod(row[1]) * 1000;
        const auto inRange = std::ranges::count_if(updates, [&](std::int64_t ms) {
            return static_cast<double>(ms) >= from && static_cast<double>(ms) < to;
        });
        EXPECT_EQ(row[2], std::to_string(inRange)) << row[0] << " to " << row[1];
        inBars += static_cast<unsigned>(std::stoul(row[2]));
    }
    EXPECT_EQ(inBars, updates.size());
    EXPECT_NE(dom.find("since 2026-12-15T06:00:00.000Z"), std::string::npos) << "the filter, in UTC";

    // The picture at a phone's width: a PNG that is not blank.
    const fs::path picture = m_folder.Path() / "report.png";
    std::string ignored;
    const auto shot = Render({"--screenshot=" + picture.string()}, ignored);
    ASSERT_EQ(shot.status, 0) << shot.err;
    const std::string bytes = FileBytes(picture);
    ASSERT_GT(bytes.size(), 24U);
    EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n");
    const auto byte = [&bytes](std::size_t i) {
        return static_cast<unsigned>(static_cast<unsigned char>(bytes[i]));
    };
    EXPECT_EQ((byte(16) << 24) | (byte(17) << 16) | (byte(18) << 8) | byte(19),
              static_cast<unsigned>(PHONE_WIDTH));
    // A blank page compresses to a few kilobytes; charts and tables do not.
    EXPECT_GT(bytes.size(), 40'000U);
    std::error_code error;
    fs::copy_file(picture, KESTREL_REPORT_PICTURE, fs::copy_options::overwrite_existing, error);
    EXPECT_FALSE(error) << error.message();
}

// A report that cannot be put in place leaves no file, half-written or
// whole, and says why.
TEST_F(ReportTest, AReportThatCannotBeWrittenLeavesNothing)
{
    const fs::path nowhere = m_folder.Path() / "no folder" / "r.html";
    CChild report({"history", "--history", m_store.string(), "--report", nowhere.string()});
    EXPECT_EQ(report.Finish(), 7);
    EXPECT_NE(report.Err().find("the report cannot be written: " + nowhere.string() + ": "),
              std::string::npos)
        << report.Err();
    EXPECT_FALSE(fs::exists(nowhere.parent_path()));
}

}  // namespace
}  // namespace kestrel

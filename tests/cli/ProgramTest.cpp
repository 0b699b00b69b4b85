// The real program, as a script or an operator runs it: its output, its
// exit status, Ctrl-C delivered as a signal, and the station's history it
// keeps across runs.
#include "CliChild.h"
#include "SmallTmpfs.h"
#include "SqliteCheck.h"
#include "TempFolder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using kestrel::test::CChild;
using kestrel::test::CChildProcess;
using kestrel::test::CTempFolder;
namespace fs = std::filesystem;

// The program under test, with `args`.
TEST(ProgramTest, VersionAndUsage)
{
    CChild version({"--version"});
    ASSERT_TRUE(version.Started());
    EXPECT_EQ(version.Finish(), 0);
    EXPECT_EQ(version.Out(), "kestrel-update-cli 0.1.0 (built-in image V1.30)\n");

    CChild usage({"update", "--all", "--device", "/dev/hidraw0"});
    EXPECT_EQ(usage.Finish(), 2);
    EXPECT_FALSE(usage.Err().empty());
}

// Two simulated Kestrels at the pace of real ones, updated at once.
TEST(ProgramTest, SimulatedUpdateAllWritesOneJsonObjectPerDevice)
{
    CChild child({"--simulate=2", "update", "--all", "--json"});
    ASSERT_TRUE(child.Started());
    ASSERT_EQ(child.Finish(), 0) << child.Err();

    std::istringstream lines(child.Out());
    std::vector<nlohmann::json> objects;
    for (std::string line; std::getline(lines, line);) {
        objects.push_back(nlohmann::json::parse(line));
    }
    ASSERT_EQ(objects.size(), 2U) << child.Out();
    EXPECT_NE(objects[0]["path"], objects[1]["path"]);
    for (const nlohmann::json& object : objects) {
        EXPECT_EQ(object["outcome"], "success");
        EXPECT_EQ(object["release"], "V1.30");
        EXPECT_EQ(object["exitCode"], 0);
        EXPECT_EQ(object["checksumTotal"].get<std::string>().rfind("0x", 0), 0U);
    }
}

// Ctrl-C arrives while the simulated device is being written: the update
// ends in its result, then the program.
TEST(ProgramTest, WatchStopsOnSigintOnlyAfterTheRunningUpdate)
{
    CChild child({"--simulate", "watch"});
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(child.ReadUntil(": writing 10%")) << child.Out() << child.Err();
    child.Signal(SIGINT);
    EXPECT_EQ(child.Finish(), 130) << child.Err();

    const std::string& out = child.Out();
    const auto stopping = out.find("Stopping: waiting for 1 running update(s) to finish");
    const auto result = out.find(": OK: Update and Verify OK!");
    const auto stopped = out.find("Stopped: updated 1, skipped 0, failed 0");
    ASSERT_NE(stopping, std::string::npos) << out;
    ASSERT_NE(result, std::string::npos) << out;
    ASSERT_NE(stopped, std::string::npos) << out;
    EXPECT_LT(stopping, result);
    EXPECT_LT(result, stopped);
    EXPECT_NE(out.find(": writing 100%"), std::string::npos);
}

// A password given with --record is blanked from the program's own
// arguments as soon as they are read: the process list, which every user
// can read, shows the address masked for the whole run.
TEST(ProgramTest, ThePasswordOnTheCommandLineIsBlankedWhereOthersSeeIt)
{
    CTempFolder folder;
    const std::string history = (folder.Path() / "h.sqlite3").string();
    // Nobody listens there: the run goes on, spooling.
    for (const std::vector<std::string>& record :
         {std::vector<std::string>{"--record", "postgresql://line:Hornet-9@127.0.0.1:9/kestrel"},
          std::vector<std::string>{"--record=host=127.0.0.1 port=9 password=Hornet-9"},
          std::vector<std::string>{"--record", "postgressql://line:Hornet-9@127.0.0.1:9/kestrel"}}) {
        std::vector<std::string> args{"--simulate", "watch", "--history", history};
        args.insert(args.end(), record.begin(), record.end());
        CChild child(args);
        ASSERT_TRUE(child.Started());
        const bool watching = child.ReadUntil("Watching for Kestrels");
        std::ifstream cmdline("/proc/" + std::to_string(child.Pid()) + "/cmdline", std::ios::binary);
        std::ostringstream read;
        read << cmdline.rdbuf();
        const std::string shown = read.str();
        child.Signal(SIGINT);
        child.Finish();
        if (record.back().starts_with("postgressql")) {
            // Not an address: refused at the start, and never shown.
            EXPECT_FALSE(watching);
            EXPECT_EQ(child.Err().find("Hornet-9"), std::string::npos) << child.Err();
            continue;
        }
        ASSERT_TRUE(watching) << child.Out() << child.Err();
        EXPECT_FALSE(shown.empty());
        EXPECT_EQ(shown.find("Hornet-9"), std::string::npos) << shown;
        EXPECT_NE(shown.find("127.0.0.1"), std::string::npos)
            << "the rest of the address stays readable: " << shown;
    }
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<nlohmann::json> JsonLines(const std::string& text)
{
    std::vector<nlohmann::json> objects;
    for (const std::string& line : Lines(text)) {
        objects.push_back(nlohmann::json::parse(line));
    }
    return objects;
}

// Rows of comma-separated fields; a quoted field may hold commas, line
// breaks and doubled quotes.
std::vector<std::vector<std::string>> CsvRows(const std::string& text)
{
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            row.push_back(std::exchange(field, {}));
        } else if (c == '\n') {
            row.push_back(std::exchange(field, {}));
            rows.push_back(std::exchange(row, {}));
        } else if (c != '\r') {
            field += c;
        }
    }
    return rows;
}

class ProgramHistoryTest : public ::testing::Test {
protected:
    CTempFolder m_folder;
    fs::path m_file = m_folder.Path() / "history.sqlite3";
};

// A store that cannot be opened stops the program before it looks for a
// board, and says which file and why.
TEST_F(ProgramHistoryTest, UnusableStoreExits7BeforeAnyBoardIsTouched)
{
    const fs::path notAFolder = m_folder.Path() / "plain-file";
    std::ofstream(notAFolder) << "not a folder";
    for (const fs::path& store : {notAFolder / "history.sqlite3", m_folder.Path()}) {
        SCOPED_TRACE(store);
        CChild child({"--simulate", "update", "--history", store.string()});
        EXPECT_EQ(child.Finish(), 7);
        EXPECT_NE(child.Err().find("the history cannot be written: " + store.string() + ": "),
                  std::string::npos)
            << child.Err();
        EXPECT_NE(child.Err().find("--no-record"), std::string::npos) << child.Err();
        EXPECT_EQ(child.Out(), "") << "no board was looked at";
    }
}

// --no-record updates and leaves no store behind; without it the same run
// creates the station's default one (so the first check looked in the right
// place).
TEST_F(ProgramHistoryTest, NoRecordUpdatesWithoutCreatingTheStore)
{
    const fs::path state = m_folder.Path() / "state";
    const fs::path defaultStore = state / "kestrel-update" / "history.sqlite3";
    const char* const previous = std::getenv("XDG_STATE_HOME");
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    ASSERT_EQ(::setenv("XDG_STATE_HOME", state.c_str(), 1), 0);

    CChild unrecorded({"--simulate", "update", "--no-record"});
    EXPECT_EQ(unrecorded.Finish(), 0) << unrecorded.Err();
    EXPECT_NE(unrecorded.Out().find(": OK: Update and Verify OK!"), std::string::npos) << unrecorded.Out();
    EXPECT_FALSE(fs::exists(state));

    CChild recorded({"--simulate", "update"});
    EXPECT_EQ(recorded.Finish(), 0) << recorded.Err();
    EXPECT_TRUE(fs::exists(defaultStore));

    if (saved) {
        ::setenv("XDG_STATE_HOME", saved->c_str(), 1);
    } else {
        ::unsetenv("XDG_STATE_HOME");
    }
}

// What one run recorded, as history shows it to a script: JSON, CSV and
// the day's summary.
TEST_F(ProgramHistoryTest, HistoryShowsTheRecordsOfAnUpdate)
{
    CChild update({"--simulate=2", "update", "--all", "--history", m_file.string(), "--station", "bench-1"});
    ASSERT_EQ(update.Finish(), 0) << update.Err();

    CChild json({"history", "--json", "--history", m_file.string()});
    ASSERT_EQ(json.Finish(), 0) << json.Err();
    const std::vector<nlohmann::json> records = JsonLines(json.Out());
    ASSERT_EQ(records.size(), 2U) << json.Out();
    EXPECT_NE(records[0]["path"], records[1]["path"]);
    for (const nlohmann::json& record : records) {
        EXPECT_EQ(record["outcome"], "success");
        EXPECT_EQ(record["station"], "bench-1");
        EXPECT_EQ(record["releaseAfter"], "V1.30");
        EXPECT_TRUE(record.contains("serialNumber")) << record;
        EXPECT_TRUE(record.contains("port")) << record;
        EXPECT_TRUE(record["endedAt"].is_string()) << record;
        EXPECT_GT(record["durationMs"].get<long long>(), 0);
    }

    CChild csv({"history", "--csv", "--history", m_file.string()});
    ASSERT_EQ(csv.Finish(), 0) << csv.Err();
    const std::vector<std::vector<std::string>> rows = CsvRows(csv.Out());
    ASSERT_EQ(rows.size(), 3U) << csv.Out();
    const std::vector<std::string>& header = rows[0];
    const auto column = [&header](const char* name) {
        return static_cast<std::size_t>(std::ranges::find(header, name) - header.begin());
    };
    for (const char* wanted : {"id", "station", "serialNumber", "port", "outcome", "durationMs"}) {
        EXPECT_LT(column(wanted), header.size()) << wanted << " in " << csv.Out();
    }
    for (std::size_t i = 1; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].size(), header.size()) << csv.Out();
        EXPECT_EQ(rows[i][column("id")], records[i - 1]["id"]);
        EXPECT_EQ(rows[i][column("station")], "bench-1");
        EXPECT_EQ(rows[i][column("outcome")], "success");
        EXPECT_EQ(rows[i][column("message")], records[i - 1]["message"]);
    }

    CChild summary({"history", "--summary", "--json", "--history", m_file.string()});
    ASSERT_EQ(summary.Finish(), 0) << summary.Err();
    const std::vector<nlohmann::json> days = JsonLines(summary.Out());
    ASSERT_EQ(days.size(), 1U) << summary.Out();
    EXPECT_EQ(days[0]["station"], "bench-1");
    EXPECT_EQ(days[0]["attempts"], 2);
    EXPECT_EQ(days[0]["updated"], 2);
    EXPECT_EQ(days[0]["failed"], 0);
}

// Who ran each update, and for which work order: in its result, its record
// (read with the test's own SQL) and history's JSON and CSV, whole whatever
// commas and quotes it holds; history --work-order shows that order's
// attempts alone.
TEST_F(ProgramHistoryTest, WorkOrderAndOperatorReachResultsAndRecordsAndFilterTheHistory)
{
    const std::string order = "WO \"7\", line 2";
    const std::string name = "Zo\xc3\xab Lee";
    CChild first({"--simulate", "update", "--json", "--history", m_file.string(), "--work-order", order,
                  "--operator", name});
    ASSERT_EQ(first.Finish(), 0) << first.Err();
    const std::vector<nlohmann::json> results = JsonLines(first.Out());
    ASSERT_EQ(results.size(), 1U) << first.Out();
    EXPECT_EQ(results[0]["workOrder"], order);
    EXPECT_EQ(results[0]["operator"], name);
    CChild second({"--simulate", "update", "--history", m_file.string(), "--work-order", "WO-8"});
    ASSERT_EQ(second.Finish(), 0) << second.Err();
    EXPECT_NE(second.Out().find("  work order WO-8\n"), std::string::npos) << second.Out();

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(kestrel::test::SqliteName(m_file).c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt* rows = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT work_order, operator_name FROM attempts ORDER BY started_at", -1,
                                 &rows, nullptr),
              SQLITE_OK);
    const auto text = [&rows](int column) {
        return std::string(static_cast<const char*>(sqlite3_column_blob(rows, column)),
                           static_cast<std::size_t>(sqlite3_column_bytes(rows, column)));
    };
    std::vector<std::pair<std::string, std::string>> stored;
    while (sqlite3_step(rows) == SQLITE_ROW) {
        stored.emplace_back(text(0), text(1));
    }
    sqlite3_finalize(rows);
    sqlite3_close_v2(db);
    EXPECT_EQ(stored, (std::vector<std::pair<std::string, std::string>>{{order, name}, {"WO-8", ""}}));

    CChild csv({"history", "--csv", "--work-order", order, "--history", m_file.string()});
    ASSERT_EQ(csv.Finish(), 0) << csv.Err();
    const std::vector<std::vector<std::string>> table = CsvRows(csv.Out());
    ASSERT_EQ(table.size(), 2U) << csv.Out();
    const std::vector<std::string>& header = table[0];
    ASSERT_EQ(table[1].size(), header.size()) << csv.Out();
    const auto cell = [&](const char* column) {
        return table[1][static_cast<std::size_t>(std::ranges::find(header, column) - header.begin())];
    };
    EXPECT_EQ(cell("workOrder"), order);
    EXPECT_EQ(cell("operator"), name);

    CChild json({"history", "--json", "--work-order", "WO-8", "--history", m_file.string()});
    ASSERT_EQ(json.Finish(), 0) << json.Err();
    const std::vector<nlohmann::json> records = JsonLines(json.Out());
    ASSERT_EQ(records.size(), 1U) << json.Out();
    EXPECT_EQ(records[0]["workOrder"], "WO-8");
    EXPECT_TRUE(records[0]["operator"].is_null()) << records[0];
}

// Killed while a board is being written: the store stays sound, and the
// next run shows the attempt as interrupted.
TEST_F(ProgramHistoryTest, KilledMidUpdateLeavesTheAttemptInterrupted)
{
    CChild child({"--simulate", "update", "--history", m_file.string()});
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(child.ReadUntil(": writing 10%")) << child.Out() << child.Err();
    child.Signal(SIGKILL);
    EXPECT_EQ(child.Finish(), 128 + SIGKILL);
    EXPECT_EQ(child.Out().find(": OK:"), std::string::npos) << "killed before its result";

    EXPECT_EQ(kestrel::test::SqliteIntegrityCheck(m_file), "ok");
    CChild history({"history", "--json", "--history", m_file.string()});
    ASSERT_EQ(history.Finish(), 0) << history.Err();
    const std::vector<nlohmann::json> records = JsonLines(history.Out());
    ASSERT_EQ(records.size(), 1U) << history.Out();
    EXPECT_EQ(records[0]["outcome"], "interrupted");
    EXPECT_TRUE(records[0]["endedAt"].is_null());
    EXPECT_EQ(records[0]["releaseBefore"], "V1.20") << "read from the board before it stopped";
    EXPECT_EQ(records[0]["releaseAfter"], nullptr);
    EXPECT_EQ(kestrel::test::SqliteIntegrityCheck(m_file), "ok");
}

// The folder's entries, each with its size and time of change.
std::vector<std::string> Entries(const fs::path& folder)
{
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(folder)) {
        struct stat status {};
        ::stat(entry.path().c_str(), &status);
        entries.push_back(entry.path().filename().string() + " " + std::to_string(status.st_size) + " " +
                          std::to_string(status.st_mtim.tv_sec) + "." +
                          std::to_string(status.st_mtim.tv_nsec));
    }
    std::ranges::sort(entries);
    return entries;
}

// history only reads: a user who may read the store but not write it (nor
// its folder) sees it, and nothing there changes. Run as nobody when the
// test is root (root writes through any permission), else with the write
// permissions taken away.
TEST_F(ProgramHistoryTest, HistoryReadsAStoreTheUserMayNotWrite)
{
    CChild update({"--simulate", "update", "--history", m_file.string(), "--station", "line-9"});
    ASSERT_EQ(update.Finish(), 0) << update.Err();

    std::optional<kestrel::test::RunAs> reader;
    if (::geteuid() == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        if (nobody == nullptr) {
            GTEST_SKIP() << "no user nobody to read the store as";
        }
        reader = kestrel::test::RunAs{nobody->pw_uid, nobody->pw_gid};
        fs::permissions(m_folder.Path(), fs::perms::owner_all | fs::perms::group_read |
                                             fs::perms::group_exec | fs::perms::others_read |
                                             fs::perms::others_exec);
    } else {
        for (const auto& entry : fs::directory_iterator(m_folder.Path())) {
            fs::permissions(entry.path(),
                            fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                            fs::perm_options::remove);
        }
        fs::permissions(m_folder.Path(), fs::perms::owner_write, fs::perm_options::remove);
    }
    const std::vector<std::string> before = Entries(m_folder.Path());

    CChildProcess history(KESTREL_CLI_PROGRAM, {"history", "--history", m_file.string()}, reader);
    EXPECT_EQ(history.Finish(), 0) << history.Err();
    EXPECT_NE(history.Out().find("line-9"), std::string::npos) << history.Out();
    EXPECT_NE(history.Out().find("success"), std::string::npos) << history.Out();
    EXPECT_EQ(history.Err(), "");
    CChildProcess summary(KESTREL_CLI_PROGRAM, {"history", "--summary", "--history", m_file.string()},
                          reader);
    EXPECT_EQ(summary.Finish(), 0) << summary.Err();
    EXPECT_NE(summary.Out().find("attempts 1  updated 1"), std::string::npos) << summary.Out();
    EXPECT_EQ(Entries(m_folder.Path()), before);

    // Writing is refused, in words of writing.
    CChildProcess writer(KESTREL_CLI_PROGRAM, {"--simulate", "update", "--history", m_file.string()}, reader);
    EXPECT_EQ(writer.Finish(), 7);
    EXPECT_NE(writer.Err().find("the history cannot be written: "), std::string::npos) << writer.Err();
    fs::permissions(m_folder.Path(), fs::perms::owner_write, fs::perm_options::add);
}

// What history says of a store that is not there, is empty, or is not one:
// each in its own words, and nothing is created.
TEST_F(ProgramHistoryTest, HistoryNamesAMissingEmptyOrUnreadableStore)
{
    const fs::path missing = m_folder.Path() / "typo" / "history.db";
    CChild absent({"history", "--history", missing.string()});
    EXPECT_EQ(absent.Finish(), 7);
    EXPECT_EQ(absent.Err(), "kestrel-update-cli: no history at " + missing.string() + "\n");
    EXPECT_EQ(absent.Out(), "");
    EXPECT_FALSE(fs::exists(missing.parent_path())) << "no folder made";

    // A store made by a run that found no board.
    CChild none({"update", "--history", m_file.string()});
    EXPECT_EQ(none.Finish(), 3) << none.Err();
    for (const char* form : {"--json", "--csv", "--summary"}) {
        SCOPED_TRACE(form);
        CChild empty({"history", form, "--history", m_file.string()});
        EXPECT_EQ(empty.Finish(), 0) << empty.Err();
        EXPECT_EQ(empty.Err(), "kestrel-update-cli: no attempts recorded in " + m_file.string() + "\n");
        EXPECT_EQ(empty.Out().find('{'), std::string::npos) << empty.Out();
    }
    CChild check({"history", "--check", "--history", m_file.string()});
    EXPECT_EQ(check.Finish(), 0) << check.Err();
    EXPECT_EQ(check.Out(), m_file.string() + ": no damage found (integrity_check)\n");

    const fs::path text = m_folder.Path() / "notes.txt";
    std::ofstream(text) << std::string(8192, 'x');
    CChild unreadable({"history", "--history", text.string()});
    EXPECT_EQ(unreadable.Finish(), 7);
    EXPECT_NE(
        unreadable.Err().find("the history cannot be read: " + text.string() + ": file is not a database"),
        std::string::npos)
        << unreadable.Err();
}

// Another process holds the store's write lock while a board is written,
// past the busy timeout: the board's line says its result waits beside the
// store, and once the lock is let go the history holds the success.
TEST_F(ProgramHistoryTest, StoreLockedByAnotherProcessStillGetsTheResult)
{
    CChild update({"--simulate", "update", "--history", m_file.string()});
    ASSERT_TRUE(update.ReadUntil(": writing 10%")) << update.Out() << update.Err();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(m_file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    const bool held = update.ReadUntil("(not yet in the history: ");
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db);
    ASSERT_TRUE(held) << update.Out() << update.Err();
    EXPECT_EQ(update.Finish(), 0) << update.Err();
    EXPECT_NE(update.Out().find(": OK: Update and Verify OK!"), std::string::npos) << update.Out();
    EXPECT_NE(update.Out().find("database is locked"), std::string::npos) << update.Out();
    EXPECT_EQ(update.Err().find("not yet in the history"), std::string::npos) << "it landed before the end";

    CChild history({"history", "--json", "--history", m_file.string()});
    ASSERT_EQ(history.Finish(), 0) << history.Err();
    const std::vector<nlohmann::json> records = JsonLines(history.Out());
    ASSERT_EQ(records.size(), 1U) << history.Out();
    EXPECT_EQ(records[0]["outcome"], "success");
    EXPECT_EQ(records[0]["releaseAfter"], "V1.30");
}

// The disk fills while four boards are written: all four succeed, their
// results wait in the journal's reserved space, and once there is room the
// history holds four successes.
TEST_F(ProgramHistoryTest, FullDiskDuringUpdateAllKeepsEveryResult)
{
    kestrel::test::CSmallTmpfs disk;
    if (!disk.Error().empty()) {
        GTEST_SKIP() << disk.Error();
    }
    const fs::path file = disk.Path() / "history.sqlite3";
    CChild update({"--simulate=4", "update", "--all", "--history", file.string()});
    const auto writing = [](const std::string& out) {
        std::size_t count = 0;
        for (std::size_t at = out.find(": writing 10%"); at != std::string::npos;
             at = out.find(": writing 10%", at + 1)) {
            ++count;
        }
        return count == 4;
    };
    ASSERT_TRUE(update.ReadUntilOut(writing, std::chrono::seconds(60))) << update.Out() << update.Err();
    ASSERT_TRUE(disk.Fill());
    EXPECT_EQ(update.Finish(), 0) << update.Out() << update.Err();
    EXPECT_EQ(std::ranges::count(Lines(update.Out()), true,
                                 [](const std::string& line) {
                                     return line.find(": OK: Update and Verify OK!") != std::string::npos &&
                                            line.find("(not yet in the history: ") != std::string::npos;
                                 }),
              4)
        << update.Out();
    EXPECT_NE(update.Err().find("4 result(s) not yet in the history"), std::string::npos) << update.Err();

    disk.Free();
    CChild history({"history", "--json", "--history", file.string()});
    ASSERT_EQ(history.Finish(), 0) << history.Err();
    const std::vector<nlohmann::json> records = JsonLines(history.Out());
    ASSERT_EQ(records.size(), 4U) << history.Out();
    for (const nlohmann::json& record : records) {
        EXPECT_EQ(record["outcome"], "success") << record;
    }
    // Written into the store by the next writer.
    CChild next({"update", "--history", file.string()});
    EXPECT_EQ(next.Finish(), 3) << next.Err();
    EXPECT_NE(next.Err().find("checked after an unclean end"), std::string::npos) << next.Err();
    EXPECT_EQ(kestrel::test::SqliteIntegrityCheck(file), "ok");
    CChild summary({"history", "--summary", "--json", "--history", file.string()});
    ASSERT_EQ(summary.Finish(), 0) << summary.Err();
    const std::vector<nlohmann::json> days = JsonLines(summary.Out());
    ASSERT_EQ(days.size(), 1U);
    EXPECT_EQ(days[0]["updated"], 4);
    EXPECT_EQ(days[0]["failed"], 0);
}

}  // namespace

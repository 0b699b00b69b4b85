// The station's record of every attempt, read back from the store through
// a connection of its own: open before the board hears its first report,
// complete before its line is shown, and no board touched when the record
// cannot be written.
#include "CommandFixture.h"
#include "TempFolder.h"

#include "cli/AttemptLog.h"
#include "cli/ExitCodes.h"
#include "cli/HistoryFormat.h"
#include "cli/OutputText.h"
#include "device/BoardLock.h"
#include "device/KestrelIds.h"
#include "device/Text.h"
#include "frontend/DeviceAccess.h"
#include "record/RecordStore.h"

#include <sqlite3.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>

namespace kestrel::cli::test {
namespace {

using kestrel::test::CTempFolder;

constexpr const char* STATION = "line-2";

// What the store held at the moments the commands hand to a listener.
class CStoreProbe final : public ICommandListener {
public:
    // `look` answers with the record of a path as the store holds it then.
    explicit CStoreProbe(std::function<std::optional<AttemptRecord>(const std::string&)> look,
                         std::function<std::size_t(const std::string&)> writesTo)
        : m_fnLook(std::move(look)), m_fnWritesTo(std::move(writesTo))
    {
    }

    void OnUpdateStarting(const std::string& path) override
    {
        std::optional<AttemptRecord> record = m_fnLook(path);
        const std::size_t writes = m_fnWritesTo(path);
        const std::scoped_lock lock(m_mutex);
        m_atStart[path] = {std::move(record), writes};
    }
    void OnReported(const DeviceReport& report) override
    {
        std::optional<AttemptRecord> record = m_fnLook(report.board.path);
        {
            const std::scoped_lock lock(m_mutex);
            m_atLine[report.board.path] = std::move(record);
            ++m_nReports;
        }
        m_changed.notify_all();
    }
    std::size_t Reports() const
    {
        const std::scoped_lock lock(m_mutex);
        return m_nReports;
    }
    // Bounded: a command that never reports fails the test instead of hanging it.
    bool WaitForReports(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_nReports >= count; });
    }

    struct AtStart {
        std::optional<AttemptRecord> record;
        std::size_t deviceWrites = 0;  // reports the board had been sent by then
    };
    std::map<std::string, AtStart> AtStarts() const
    {
        const std::scoped_lock lock(m_mutex);
        return m_atStart;
    }
    std::map<std::string, std::optional<AttemptRecord>> AtLines() const
    {
        const std::scoped_lock lock(m_mutex);
        return m_atLine;
    }

private:
    std::function<std::optional<AttemptRecord>(const std::string&)> m_fnLook;
    std::function<std::size_t(const std::string&)> m_fnWritesTo;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, AtStart> m_atStart;
    std::map<std::string, std::optional<AttemptRecord>> m_atLine;
    std::size_t m_nReports = 0;
};

class RecordingTest : public CommandFixture {
protected:
    void SetUp() override
    {
        m_pStore = Open();
        ASSERT_TRUE(m_pStore);
        m_log.emplace(*m_pStore, STATION, package.release);
        context.attempts = &*m_log;
        // The test reads what was committed, as another process would.
        m_pReader = Open();
        ASSERT_TRUE(m_pReader);
        context.listener = &m_probe;
    }

    std::unique_ptr<CRecordStore> Open()
    {
        StoreResult<std::unique_ptr<CRecordStore>> opened = CRecordStore::Open(m_file);
        EXPECT_TRUE(opened.Ok()) << opened.error;
        return std::move(opened.value);
    }

    std::shared_ptr<CVirtualKestrel> AddBoard(const std::string& path, const std::string& serial,
                                              const std::string& port, std::uint16_t release = OLD_RELEASE)
    {
        auto kestrel = std::make_shared<CVirtualKestrel>();
        kestrel->SetRelease(release);
        kestrel->SetReleaseAfterUpdate(package.release);
        bus.Add(path, kestrel, serial, port);
        m_boards[path] = kestrel;
        return kestrel;
    }

    std::vector<AttemptRecord> Records() const
    {
        StoreResult<std::vector<AttemptRecord>> records = m_pReader->Query({});
        EXPECT_TRUE(records.Ok()) << records.error;
        return records.value;
    }
    std::map<std::string, AttemptRecord> RecordsByPath() const
    {
        std::map<std::string, AttemptRecord> byPath;
        for (AttemptRecord& record : Records()) {
            EXPECT_TRUE(byPath.emplace(record.path, record).second) << "two records of " << record.path;
        }
        return byPath;
    }

    int Update(CliOptions options)
    {
        options.command = Command::Update;
        return RunUpdate(context, options);
    }

    // Runs SQL on the store's file through a connection of the test's own.
    void ExecuteOnStore(const char* sql)
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(m_file.c_str(), &db), SQLITE_OK);
        char* error = nullptr;
        const int answer = sqlite3_exec(db, sql, nullptr, nullptr, &error);
        EXPECT_EQ(answer, SQLITE_OK) << (error != nullptr ? error : "");
        sqlite3_free(error);
        sqlite3_close_v2(db);
    }

    CTempFolder m_folder;
    std::filesystem::path m_file = m_folder.Path() / "history.sqlite3";
    std::unique_ptr<CRecordStore> m_pStore;
    std::optional<CAttemptLog> m_log;
    std::unique_ptr<CRecordStore> m_pReader;
    std::mutex m_readerMutex;
    std::map<std::string, std::shared_ptr<CVirtualKestrel>> m_boards;
    CStoreProbe m_probe{[this](const std::string& path) -> std::optional<AttemptRecord> {
                            // Jobs on several threads look at once; the connection is used by
                            // one at a time.
                            const std::scoped_lock lock(m_readerMutex);
                            StoreResult<std::vector<AttemptRecord>> records = m_pReader->Query({});
                            for (AttemptRecord& record : records.value) {
                                if (record.path == path) {
                                    return record;
                                }
                            }
                            return std::nullopt;
                        },
                        [this](const std::string& path) { return m_boards.at(path)->State().writeAttempts; }};
};

// One board updated, one pulled mid-way: each has its record, opened as
// running before the board heard anything and completed before its line.
TEST_F(RecordingTest, UpdateAllRecordsEachBoardFromBeforeItsFirstReportToBeforeItsLine)
{
    const auto good = AddBoard("/dev/hidraw0", "KS-000101", "1-1.1");
    const auto pulled = AddBoard("/dev/hidraw1", "KS-000102", "1-1.2");
    pulled->UnplugAtWrite(700);  // block 63's 8th data packet
    // Real time passes during each run, so that a duration of 0 is a fault.
    good->SetPacing(std::chrono::microseconds(20), std::chrono::microseconds(0));
    pulled->SetPacing(std::chrono::microseconds(20), std::chrono::microseconds(0));
    CliOptions options;
    options.all = true;

    EXPECT_EQ(Update(options), ExitCodeOf(UpdateOutcome::LoadError));

    EXPECT_TRUE(HoldsImage(*good));
    EXPECT_FALSE(HoldsImage(*pulled));
    for (const auto& [path, seen] : m_probe.AtStarts()) {
        SCOPED_TRACE(path);
        EXPECT_EQ(seen.deviceWrites, 0U);
        ASSERT_TRUE(seen.record);
        EXPECT_EQ(seen.record->outcome, OUTCOME_RUNNING);
        EXPECT_TRUE(seen.record->endedAt.empty());
    }
    EXPECT_EQ(m_probe.AtStarts().size(), 2U);
    const auto atLines = m_probe.AtLines();
    ASSERT_EQ(atLines.size(), 2U);
    EXPECT_EQ(atLines.at("/dev/hidraw0").value_or(AttemptRecord{}).outcome, "success");
    EXPECT_EQ(atLines.at("/dev/hidraw1").value_or(AttemptRecord{}).outcome, "update_error");

    std::map<std::string, AttemptRecord> records = RecordsByPath();
    ASSERT_EQ(records.size(), 2U);
    for (const auto& [path, record] : records) {
        SCOPED_TRACE(path);
        EXPECT_EQ(record.station, STATION);
        EXPECT_EQ(record.releaseBefore, OLD_RELEASE);
        EXPECT_EQ(record.imageRelease, package.release);
        EXPECT_EQ(record.productCode, DEVICE_PRODUCT_CODE);
        EXPECT_FALSE(record.endedAt.empty());
        EXPECT_LE(record.startedAt, record.endedAt);
        EXPECT_GT(record.durationMs, 0);
        EXPECT_FALSE(record.id.empty());
    }
    const AttemptRecord& success = records.at("/dev/hidraw0");
    EXPECT_EQ(success.serialNumber, "KS-000101");
    EXPECT_EQ(success.port, "1-1.1");
    EXPECT_EQ(success.releaseAfter, package.release);
    EXPECT_EQ(success.checksumTotal,
              std::accumulate(package.checksums.begin(), package.checksums.end(), std::uint32_t{0}));
    EXPECT_FALSE(success.failedBlock);
    EXPECT_TRUE(success.failure.empty());

    const AttemptRecord& failure = records.at("/dev/hidraw1");
    EXPECT_EQ(failure.serialNumber, "KS-000102");
    EXPECT_EQ(failure.port, "1-1.2");
    EXPECT_FALSE(failure.releaseAfter);
    EXPECT_EQ(failure.failedBlock, 63U);
    EXPECT_EQ(failure.failure,
              "block 63: load: write: No such device (error " + std::to_string(ENODEV) + ")");
    EXPECT_EQ(failure.message, "Device Rom Update error!");
}

// watch: a current board is recorded as skipped, one that cannot be opened
// as no_access, each under its port's label and for the run's work order and
// operator, as in its line.
TEST_F(RecordingTest, WatchRecordsSkipsAndBoardsThatCannotBeOpenedUnderTheirLabels)
{
    const auto current = AddBoard("/dev/hidraw0", "KS-000201", "1-1.1", package.release);
    AddBoard("/dev/hidraw1", "KS-000202", "1-1.2");
    bus.SetOpenable("/dev/hidraw1", false);
    context.portNames = {{"1-1.1", "slot 1"}, {"1-1.2", "slot 2"}};
    context.work = {"WO-2026-0017", "Zo\xc3\xab Lee"};
    CliOptions options;
    options.command = Command::Watch;
    int exitCode = -1;
    std::thread watch([&] { exitCode = RunWatch(context, options); });
    const bool reported = m_probe.WaitForReports(2);
    stop.RequestStop();
    watch.join();
    ASSERT_TRUE(reported);
    EXPECT_EQ(exitCode, EXIT_INTERRUPTED);

    EXPECT_EQ(current->State().writeAttempts - current->State().keepAlives, 1U)
        << "only its release was read, beside keep-alives";
    EXPECT_EQ(m_boards.at("/dev/hidraw1")->State().writeAttempts, 0U);
    const std::string text = Human();
    EXPECT_NE(text.find("slot 1: skipped: already at V1.30"), std::string::npos) << text;
    EXPECT_NE(text.find("slot 2: Error: Kestrel found, but it could not be opened"), std::string::npos)
        << text;
    for (const char* serial : {"KS-000201", "KS-000202"}) {
        EXPECT_NE(text.find(std::string("serial ") + serial + "  port "), std::string::npos) << text;
    }
    const std::string work = "  work order WO-2026-0017  operator Zo\xc3\xab Lee";
    EXPECT_NE(text.find("port 1-1.1" + work), std::string::npos) << text;
    EXPECT_NE(text.find("port 1-1.2" + work), std::string::npos) << text;

    std::map<std::string, AttemptRecord> records = RecordsByPath();
    ASSERT_EQ(records.size(), 2U);
    const AttemptRecord& skipped = records.at("/dev/hidraw0");
    EXPECT_EQ(skipped.outcome, "skipped");
    EXPECT_EQ(skipped.label, "slot 1");
    EXPECT_EQ(skipped.serialNumber, "KS-000201");
    EXPECT_EQ(skipped.releaseBefore, package.release);
    EXPECT_EQ(skipped.releaseAfter, package.release);
    EXPECT_FALSE(skipped.checksumTotal);
    EXPECT_FALSE(skipped.endedAt.empty());

    const AttemptRecord& refused = records.at("/dev/hidraw1");
    EXPECT_EQ(refused.outcome, "no_access");
    EXPECT_EQ(refused.label, "slot 2");
    EXPECT_EQ(refused.port, "1-1.2");
    EXPECT_FALSE(refused.releaseBefore);
    EXPECT_NE(refused.failure.find("Permission denied"), std::string::npos) << refused.failure;
    EXPECT_FALSE(refused.endedAt.empty());
    for (const AttemptRecord* record : {&skipped, &refused}) {
        EXPECT_EQ(record->workOrder, "WO-2026-0017");
        EXPECT_EQ(record->operatorName, "Zo\xc3\xab Lee");
    }
}

// Two boards that give one serial number: list, update --all and watch name
// both as such, their records say so, and --serial refuses to choose.
TEST_F(RecordingTest, BoardsSharingASerialNumberAreNamedAndNotChosenBetween)
{
    const auto first = AddBoard("/dev/hidraw0", "K1", "1-2");
    const auto second = AddBoard("/dev/hidraw1", "K1", "1-3");
    AddBoard("/dev/hidraw2", "K2", "1-4", package.release);
    const std::string note = "serial K1 is on two boards: 1-2, 1-3";

    EXPECT_EQ(RunList(context), EXIT_OK);
    for (const char* path : {"/dev/hidraw0", "/dev/hidraw1"}) {
        const std::string text = Human();
        const std::size_t line = text.find(std::string(path) + "  serial K1");
        ASSERT_NE(line, std::string::npos) << text;
        EXPECT_NE(text.substr(line, text.find('\n', line) - line).find("(" + note + ")"), std::string::npos)
            << text;
    }
    EXPECT_EQ(Human().find("K2 is on"), std::string::npos);
    first->ClearLog();
    second->ClearLog();

    CliOptions bySerial;
    bySerial.serialNumber = "K1";
    EXPECT_EQ(Update(bySerial), EXIT_USAGE);
    EXPECT_NE(Human().find(note + ": --serial cannot choose between them"), std::string::npos) << Human();
    EXPECT_EQ(first->State().writeAttempts + second->State().writeAttempts, 0U);
    EXPECT_TRUE(Records().empty());

    bySerial.port = "1-3";
    EXPECT_EQ(Update(bySerial), EXIT_OK) << "--port tells them apart";
    EXPECT_TRUE(HoldsImage(*second));
    EXPECT_EQ(first->State().writeAttempts, 0U);

    context.json = true;
    CliOptions all;
    all.all = true;
    EXPECT_EQ(Update(all), EXIT_OK);
    EXPECT_TRUE(HoldsImage(*first));
    std::map<std::string, nlohmann::json> byPath;
    for (const nlohmann::json& object : JsonLines()) {
        byPath[object["path"]] = object;
    }
    EXPECT_EQ(byPath.at("/dev/hidraw0")["sharedSerial"], note);
    EXPECT_EQ(byPath.at("/dev/hidraw1")["sharedSerial"], note);
    EXPECT_FALSE(byPath.at("/dev/hidraw2").contains("sharedSerial"));
    std::size_t noted = 0;
    for (const AttemptRecord& record : Records()) {
        if (record.serialNumber == "K1") {
            noted += record.message.ends_with("\n" + note) ? 1U : 0U;
        }
    }
    EXPECT_EQ(noted, 3U) << "both boards' records of --all, and the one picked by --port";

    // watch: both arrive, each is named as one of two.
    context.json = false;
    CliOptions watchOptions;
    watchOptions.command = Command::Watch;
    watchOptions.force = true;
    human.str({});
    std::thread watch([&] { RunWatch(context, watchOptions); });
    const bool reported = m_probe.WaitForReports(m_probe.Reports() + 3);
    stop.RequestStop();
    watch.join();
    ASSERT_TRUE(reported);
    const std::string text = Human();
    for (const char* path : {"/dev/hidraw0: OK", "/dev/hidraw1: OK"}) {
        const std::size_t line = text.find(path);
        ASSERT_NE(line, std::string::npos) << text;
        EXPECT_NE(text.substr(line, text.find('\n', line) - line).find("(" + note + ")"), std::string::npos)
            << text;
    }
}

struct HostileCase {
    const char* name;
    std::string text;  // the board's serial number, the station's and the port's name
};

std::ostream& operator<<(std::ostream& out, const HostileCase& c)
{
    return out << c.name;
}

// No control character but the line ends of `allowed`, and valid UTF-8:
// what a terminal or a window may be given.
::testing::AssertionResult IsPlainText(const std::string& text, bool linesAllowed)
{
    if (ValidUtf8(text) != text) {
        return ::testing::AssertionFailure() << "not UTF-8: " << DisplayText(text);
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const bool c1 =
            byte == 0xC2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xE0U) == 0x80;
        if ((byte < 0x20 && !(linesAllowed && byte == '\n')) || byte == 0x7F || c1) {
            return ::testing::AssertionFailure() << "control character at " << i << ": " << DisplayText(text);
        }
    }
    return ::testing::AssertionSuccess();
}

class HostileTextTest : public RecordingTest, public ::testing::WithParamInterface<HostileCase> {};

// A board that fails with "Checksum error!" and whose serial number, port
// label and station name are hostile: every human line, the JSON, the
// record, the history's lines, CSV and JSON, and the windows' access texts
// show it as text; what is kept is valid UTF-8 and otherwise whole.
TEST_P(HostileTextTest, IsShownAsTextEverywhereAndKeptWhole)
{
    const std::string& hostile = GetParam().text;
    const std::string kept = ValidUtf8(hostile);
    AddBoard("/dev/hidraw0", hostile, "1-1.1")->CorruptChecksum(7);
    context.portNames = {{"1-1.1", ValidUtf8("slot " + hostile)}};
    m_log.emplace(*m_pStore, ValidUtf8("line " + hostile), package.release);
    context.attempts = &*m_log;

    EXPECT_EQ(Update({}), 15);
    const std::string text = Human();
    EXPECT_TRUE(IsPlainText(text, true));
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    ASSERT_FALSE(lines.empty());
    // The board's own line, its name shown as text: no line of it reads as
    // another result.
    EXPECT_TRUE(lines.back().starts_with(DisplayText("slot " + kept) + ": Error: Checksum error!")) << text;

    human.str({});
    RunList(context);
    EXPECT_TRUE(IsPlainText(Human(), true));
    EXPECT_NE(Human().find("serial " + DisplayText(kept) + "  port 1-1.1"), std::string::npos) << Human();

    context.json = true;
    out.str({});
    EXPECT_EQ(Update({}), 15);
    const std::vector<nlohmann::json> objects = JsonLines();
    ASSERT_EQ(objects.size(), 1U) << out.str();
    EXPECT_EQ(objects[0]["serialNumber"], kept);
    EXPECT_EQ(objects[0]["label"], ValidUtf8("slot " + hostile));

    const std::vector<AttemptRecord> records = Records();
    ASSERT_EQ(records.size(), 2U);
    for (const AttemptRecord& record : records) {
        EXPECT_EQ(record.serialNumber, kept);
        EXPECT_EQ(record.label, ValidUtf8("slot " + hostile));
        EXPECT_EQ(record.station, ValidUtf8("line " + hostile));
        const std::string line = HistoryLine(record);
        EXPECT_TRUE(IsPlainText(line, false)) << "one record, one line";
        const nlohmann::json json = nlohmann::json::parse(JsonLine(HistoryJson(record)));
        EXPECT_EQ(json["serialNumber"], kept);
        const std::string csv = HistoryCsvRow(record);
        EXPECT_EQ(ValidUtf8(csv), csv);
        if (kept.starts_with("=")) {
            EXPECT_NE(csv.find("\"'" + kept.substr(0, 10)), std::string::npos) << csv;
            EXPECT_EQ(csv.find(",="), std::string::npos) << csv;
            EXPECT_EQ(csv.find(",\"="), std::string::npos) << csv;
        }
    }

    // The windows' Device field and Device Access box, for a node whose name
    // and holder came from outside.
    const HidFailure held = HeldElsewhere("/dev/" + hostile, hostile);
    EXPECT_TRUE(IsPlainText(NoAccessText("/dev/" + hostile, held), false));
    EXPECT_TRUE(IsPlainText(DeviceAccessText({"/dev/" + hostile, held}), true));
}

INSTANTIATE_TEST_SUITE_P(
    Strings, HostileTextTest,
    ::testing::Values(
        HostileCase{"ForgedOkLine", "x\r/dev/hidraw91: OK: Update and Verify OK! CheckSum:0xB28996AE\x1b[2K"},
        HostileCase{"ClearsTheScreenAndSetsTheTitle", "\x1b[2J\x1b[H\x1b]0;owned\x07KS-1"},
        HostileCase{"EightBitCsi", "\xC2\x9B"
                                   "2J\xC2\x9D"
                                   "0;owned\xC2\x9CKS-2"},
        HostileCase{"RawC1Bytes", "\x9B"
                                  "2JKS-3"},
        HostileCase{"NewlineForgesAHistoryLine",
                    "KS-4\n2026-12-15T19:47:36.688Z  line-1  slot 2  KE-0002  V1.20 -> V1.30  success"},
        HostileCase{"NulDelAndInvalidUtf8", std::string("KS\0-5\x7F\xFF\xE2\x82", 9)},
        HostileCase{"Formula", "=HYPERLINK(\"http://x\",\"y\")"},
        HostileCase{"LongAndWide", std::string(40, 'K') + "\xE6\x9D\xBF\xE6\x9D\xBF\xE6\x9D\xBF"}),
    [](const ::testing::TestParamInfo<HostileCase>& tested) { return std::string(tested.param.name); });

struct ForeignCase {
    const char* name;
    Command command;
    bool allowOlder = false;
    bool all = false;
    bool byPath = false;
    bool force = false;
};

std::ostream& operator<<(std::ostream& out, const ForeignCase& c)
{
    return out << c.name;
}

class ForeignProductTest : public RecordingTest, public ::testing::WithParamInterface<ForeignCase> {};

// A board with the Kestrel's USB identity whose read-version answer names
// another product: whatever the options, it hears read-version (and, held
// by watch, keep-alives) and nothing else, ends in its own outcome and status,
// and has its record.
TEST_P(ForeignProductTest, IsNeverErasedOrWritten)
{
    const ForeignCase& c = GetParam();
    const auto foreign = AddBoard("/dev/hidraw0", "KS-000401", "1-1.1", 0x0131);
    foreign->SetProductCode(0x1234);
    CliOptions options;
    options.command = c.command;
    options.allowOlder = c.allowOlder;
    options.all = c.all;
    options.force = c.force;
    if (c.byPath) {
        options.devicePath = "/dev/hidraw0";
    }
    int exitCode = -1;
    if (c.command == Command::Watch) {
        std::thread watch([&] { exitCode = RunWatch(context, options); });
        const bool reported = m_probe.WaitForReports(1);
        stop.RequestStop();
        watch.join();
        ASSERT_TRUE(reported);
        EXPECT_EQ(exitCode, EXIT_INTERRUPTED);
    } else {
        EXPECT_EQ(RunUpdate(context, options), 6);
    }

    for (const Report& written : foreign->State().written) {
        const std::optional<kestrel::Command> command = ParseFrame(written);
        EXPECT_TRUE(command == CMD_READ_VERSION || command == CMD_KEEP_ALIVE)
            << "a report other than read-version or keep-alive went to the board";
    }
    EXPECT_EQ(foreign->State().flash, CVirtualKestrel().State().flash);
    EXPECT_NE(Human().find("/dev/hidraw0: Error: not a Kestrel: product code 0x1234"), std::string::npos)
        << Human();
    const std::vector<AttemptRecord> records = Records();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].outcome, "not_kestrel");
    EXPECT_EQ(records[0].message, "not a Kestrel: product code 0x1234");
    EXPECT_EQ(records[0].productCode, 0x1234U);
    EXPECT_FALSE(records[0].endedAt.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Options, ForeignProductTest,
    ::testing::Values(ForeignCase{"Update", Command::Update},
                      ForeignCase{"AllowOlder", Command::Update, true},
                      ForeignCase{"All", Command::Update, true, true},
                      ForeignCase{"ByPath", Command::Update, true, false, true},
                      ForeignCase{"WatchForced", Command::Watch, true, false, false, true}),
    [](const ::testing::TestParamInfo<ForeignCase>& tested) { return std::string(tested.param.name); });

struct PickCase {
    const char* name;
    std::optional<std::string> serial;
    std::optional<std::string> port;
    const char* picked;
};

std::ostream& operator<<(std::ostream& out, const PickCase& c)
{
    return out << c.name;
}

class RecordingPickTest : public RecordingTest, public ::testing::WithParamInterface<PickCase> {};

// --serial and --port take the one board among two: only it is written and
// recorded, under its label.
TEST_P(RecordingPickTest, OnlyThePickedBoardIsUpdatedAndRecorded)
{
    const PickCase& c = GetParam();
    AddBoard("/dev/hidraw0", "KS-000301", "1-1.1");
    AddBoard("/dev/hidraw1", "KS-000302", "1-1.2");
    context.portNames = {{"1-1.1", "slot 1"}, {"1-1.2", "slot 2"}};
    CliOptions options;
    options.serialNumber = c.serial;
    options.port = c.port;

    EXPECT_EQ(Update(options), EXIT_OK);

    for (const auto& [path, kestrel] : m_boards) {
        if (path == c.picked) {
            EXPECT_TRUE(HoldsImage(*kestrel)) << path;
        } else {
            EXPECT_EQ(kestrel->State().writeAttempts, 0U) << path;
        }
    }
    const std::vector<AttemptRecord> records = Records();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].path, c.picked);
    EXPECT_EQ(records[0].outcome, "success");
    const std::string label = std::string(c.picked) == "/dev/hidraw0" ? "slot 1" : "slot 2";
    EXPECT_EQ(records[0].label, label);
    EXPECT_NE(Human().find(label + ": OK: Update and Verify OK!"), std::string::npos) << Human();
}

INSTANTIATE_TEST_SUITE_P(Picks, RecordingPickTest,
                         ::testing::Values(PickCase{"Serial", "KS-000302", std::nullopt, "/dev/hidraw1"},
                                           PickCase{"Port", std::nullopt, "1-1.1", "/dev/hidraw0"},
                                           PickCase{"Both", "KS-000302", "1-1.2", "/dev/hidraw1"}),
                         [](const ::testing::TestParamInfo<PickCase>& tested) { return tested.param.name; });

struct RefusalCase {
    const char* name;
    // The statement the store refuses: the record's opening or its completion.
    const char* refused;
    bool flashed;
    // How the board's line starts, and how it ends: what it says of the
    // history, the file, and the reason.
    const char* lineStart;
    const char* aboutHistory;
    const char* reason;
    int exitCode;
};

std::ostream& operator<<(std::ostream& out, const RefusalCase& c)
{
    return out << c.name;
}

class RecordingRefusedTest : public RecordingTest, public ::testing::WithParamInterface<RefusalCase> {};

// A store that stops taking writes while the command runs: a board whose
// record cannot be opened is not touched, and the exit status is the
// history's; one whose record cannot be completed was updated, and its
// known result is kept beside the store (the exit status stays the
// board's), as its line says.
TEST_P(RecordingRefusedTest, ExitsWith7AndFlashesOnlyWhatIsRecorded)
{
    const RefusalCase& c = GetParam();
    const auto kestrel = AddBoard("/dev/hidraw0", "KS-000401", "1-1.1");
    const std::vector<std::uint8_t> flashBefore = kestrel->State().flash;
    ExecuteOnStore((std::string("CREATE TRIGGER refuse BEFORE ") + c.refused +
                    " ON attempts BEGIN SELECT RAISE(ABORT, 'refused by the test'); END")
                       .c_str());

    EXPECT_EQ(Update({}), c.exitCode);

    const CVirtualKestrel::Snapshot state = kestrel->State();
    if (c.flashed) {
        EXPECT_TRUE(HoldsImage(*kestrel));
    } else {
        EXPECT_EQ(state.flash, flashBefore);
        EXPECT_EQ(state.writeAttempts, state.keepAlives) << "nothing but keep-alives reached the board";
    }
    // The board's result: its last line.
    std::istringstream lines(Human());
    std::string result;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("/dev/hidraw0: ")) {
            result = line;
        }
    }
    EXPECT_TRUE(result.starts_with(std::string("/dev/hidraw0: ") + c.lineStart)) << Human();
    EXPECT_NE(result.find(c.aboutHistory + m_file.string() + ": " + c.reason), std::string::npos) << result;
    EXPECT_NE(result.find("  serial KS-000401  port 1-1.1"), std::string::npos) << result;
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RecordingRefusedTest,
    ::testing::Values(
        RefusalCase{"Begin", "INSERT", false, "Error: not updated", "the history cannot be written: ",
                    "cannot record the attempt: refused by the test", EXIT_RECORD},
        RefusalCase{"Complete", "UPDATE", true, "OK: Update and Verify OK!", "(not yet in the history: ",
                    "cannot complete the attempt: refused by the test; the result is kept in ", EXIT_OK}),
    [](const ::testing::TestParamInfo<RefusalCase>& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace kestrel::cli::test

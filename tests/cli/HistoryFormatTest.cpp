// How the history and labelled results are written: the CSV is read back
// here as a spreadsheet would read it, so that a field that breaks its row
// shows as a wrong value, not as a different string.
#include "cli/HistoryFormat.h"
#include "cli/ResultFormat.h"
#include "cli/SummaryFormat.h"
#include "cli/TextTable.h"
#include "device/Text.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrel::cli {
namespace {

// RFC 4180 rows: quoted fields may hold commas, doubled quotes and line
// ends; every row ends with CRLF. Throws on anything else, so that a
// malformed row fails the test that reads it.
std::vector<std::vector<std::string>> ReadCsv(const std::string& text)
{
    // i is the one cursor, and each pass of the outer loop takes one field and the comma or CRLF
    // after it, so a pass always begins at the start of a field. Empty text gives no rows.
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    std::size_t i = 0;
    while (i < text.size()) {
        // A quote opens a quoted field only as the field's first character; further in, the
        // unquoted branch rejects it.
        if (text[i] == '"') {
            // The loop has no condition of its own: it ends at the closing quote or throws at the
            // end of the text. The first ++i steps over the opening quote.
            for (++i;; ++i) {
                if (i >= text.size()) {
                    throw std::runtime_error("unterminated quote");
                }
                if (text[i] == '"') {
                    // Two quotes stand for one: this ++i reaches the second and the loop's own ++i
                    // passes it, so "a""b" yields a"b. The bound on i + 1 lets a closing quote be
                    // the last character of the text.
                    if (i + 1 < text.size() && text[i + 1] == '"') {
                        field += '"';
                        ++i;
                        continue;
                    }
                    // Past the closing quote, so that the check below sees what follows it.
                    // Anything but a comma or CRLF there, as in "a"b, throws.
                    ++i;
                    break;
                }
                field += text[i];
            }
        } else {
            // Stops at either half of a line end, so a lone \n or \r ends the field and then fails
            // the CRLF check. An empty field, as between the commas of a,,b, takes no character
            // here and is still pushed below.
            while (i < text.size() && text[i] != ',' && text[i] != '\r' && text[i] != '\n') {
                if (text[i] == '"') {
                    throw std::runtime_error("quote inside an unquoted field");
                }
                field += text[i++];
            }
        }
        row.push_back(std::move(field));
        // A moved-from string holds an unspecified value, so it is emptied before the next field
        // is appended to it.
        field.clear();
        // i may equal text.size() here, when the text stops right after a field. compare() accepts
        // that position and finds an empty string, which differs from CRLF, so the throw below is
        // reached.
        if (i < text.size() && text[i] == ',') {
            ++i;
        } else if (text.compare(i, 2, "\r\n") == 0) {
            i += 2;
            rows.push_back(std::move(row));
            row.clear();
        } else {
            throw std::runtime_error("a row that does not end with CRLF at " + std::to_string(i));
        }
    }
    // The row is emptied at each CRLF, so one still filled here means that the text stopped just
    // after a comma: "a," leaves "a" in it. A text that stops after a field has already thrown in
    // the loop.
    if (!row.empty()) {
        throw std::runtime_error("a last row without CRLF");
    }
    return rows;
}

// Header and one row as name -> value.
std::map<std::string, std::string> ReadCsvRecord(const std::string& header, const std::string& row)
{
    // Joining the two works only if the header brings its own CRLF; without it the last name would
    // run into the first value and one row would come back.
    const auto rows = ReadCsv(header + row);
    // The count is tested first, because rows[0] and rows[1] exist only once it is known to be 2.
    // A line end that escaped its quotes shows here as an extra row or a wrong width.
    if (rows.size() != 2 || rows[0].size() != rows[1].size()) {
        throw std::runtime_error("not a header and a row of its width");
    }
    std::map<std::string, std::string> record;
    for (std::size_t i = 0; i < rows[0].size(); ++i) {
        // A column name used twice would keep only its last value, so the size of the map counts
        // distinct names.
        record[rows[0][i]] = rows[1][i];
    }
    return record;
}

// A finished attempt whose values agree: the end is 41.2 s after the start, as durationMs says,
// the failure names block 63, and the release is the same before and after. The station holds a
// comma and quotes, so even an unchanged record needs quoting. Tests take a copy and alter the
// field they are about.
AttemptRecord FailedAttempt()
{
    AttemptRecord record;
    record.id = "7d7f3f0e-6d55-4c5e-9b1a-2f3c4d5e6f70";
    record.station = "line 2, bench \"A\"";
    record.startedAt = "2026-12-15T19:25:08.123Z";
    record.endedAt = "2026-12-15T19:25:49.323Z";
    record.durationMs = 41200;
    record.port = "1-2.3";
    record.label = "slot 3";
    record.path = "/dev/hidraw3";
    record.serialNumber = "K0042";
    record.productCode = 0x0001;
    record.releaseBefore = 0x0120;
    record.releaseAfter = 0x0120;
    record.imageRelease = 0x0130;
    record.outcome = "checksum_error";
    record.message = "Checksum error!";
    record.failedBlock = 63;
    record.failure = "block 63: verify: read: Broken pipe (error 32)";
    record.checksumTotal = 0x0123ABCD;
    record.programVersion = "0.1.0";
    record.ownerPid = 4242;
    record.ownerStart = "1734290708";
    record.workOrder = "WO-2026-0017";
    // The two escapes are the UTF-8 bytes of one letter. A hex escape runs on through any hex
    // digits after it; the space ends this one.
    record.operatorName = "Zo\xc3\xab Lee";
    return record;
}

// An attempt still open: no end, no release after, nothing known of the board.
AttemptRecord RunningAttempt()
{
    // The fields not set here keep their defaults, and the tests below rely on that: the outcome,
    // for one, is expected to be written as "running".
    AttemptRecord record;
    record.id = "0c1d";
    record.station = "line-2";
    record.startedAt = "2026-12-15T19:26:00.000Z";
    record.imageRelease = 0x0130;
    // The line end is there for the two ways of writing it: CSV and JSON keep it, while the
    // table's cell turns it into a space.
    record.message = "line one\nline two";
    return record;
}

TEST(HistoryCsvTest, HeaderNamesTheColumnsScriptsRelyOn)
{
    // Comparing whole vectors fixes the order and number of the columns as well as their names,
    // for scripts that read by position. The last one is "operator", though the record's field is
    // operatorName.
    const auto rows = ReadCsv(HistoryCsvHeader());
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0],
              (std::vector<std::string>{"id",           "station",       "startedAt",      "endedAt",
                                        "durationMs",   "port",          "label",          "path",
                                        "serialNumber", "productCode",   "releaseBefore",  "releaseAfter",
                                        "imageRelease", "outcome",       "message",        "failedBlock",
                                        "failure",      "checksumTotal", "programVersion", "ownerPid",
                                        "ownerStart",   "workOrder",     "operator"}));
}

TEST(HistoryCsvTest, FieldsWithCommasQuotesAndLineEndsReadBackWhole)
{
    AttemptRecord record = FailedAttempt();
    // Holds a bare \n and a \r\n. Both must come back unchanged, so the writer may not make one
    // kind of line end of them.
    record.message = "Checksum error!\nCheckSum:0x0123ABCD\r\nRelease:0x0120";
    const std::string row = HistoryCsvRow(record);
    // Looks at the raw text as well as the value read back: the whole field is quoted and each
    // quote within it doubled.
    EXPECT_NE(row.find(R"("line 2, bench ""A""")"), std::string::npos) << row;
    const auto read = ReadCsvRecord(HistoryCsvHeader(), row);
    EXPECT_EQ(read.at("station"), record.station);
    EXPECT_EQ(read.at("message"), record.message);
    EXPECT_EQ(read.at("failure"), record.failure);
    EXPECT_EQ(read.at("label"), "slot 3");
    EXPECT_EQ(read.at("durationMs"), "41200");
    // A release is written from its hex digits, the high byte before the point: 0x0120 is V1.20
    // and 0x0130 is V1.30.
    EXPECT_EQ(read.at("releaseBefore"), "V1.20");
    EXPECT_EQ(read.at("imageRelease"), "V1.30");
    EXPECT_EQ(read.at("failedBlock"), "63");
    EXPECT_EQ(read.at("checksumTotal"), "0x0123ABCD");
    EXPECT_EQ(read.at("workOrder"), "WO-2026-0017");
    EXPECT_EQ(read.at("operator"), "Zo\xc3\xab Lee");
}

// A cell a spreadsheet would run as a formula is written as text, led by
// "'"; every other cell is as it was.
TEST(HistoryCsvTest, CellsThatLookLikeFormulasAreLedByAQuote)
{
    // One text for each leading character that is guarded: = + - @, tab and CR. The first also
    // holds a comma and quotes and the last a CR, so the added ' must go inside the quoted field,
    // not in front of it.
    for (const std::string& text :
         {std::string(R"(=HYPERLINK("http://x","y"))"), std::string("+1"), std::string("-2+3"),
          std::string("@SUM(A1)"), std::string("\tx"), std::string("\rx")}) {
        AttemptRecord record = FailedAttempt();
        record.serialNumber = text;
        const auto read = ReadCsvRecord(HistoryCsvHeader(), HistoryCsvRow(record));
        EXPECT_EQ(read.at("serialNumber"), "'" + text);
        // Neighbouring cells show that the mark goes on the cell that needs it and not on the
        // whole row.
        EXPECT_EQ(read.at("path"), "/dev/hidraw3");
        EXPECT_EQ(read.at("durationMs"), "41200");
    }
}

TEST(HistoryCsvTest, WhatARecordLacksIsAnEmptyField)
{
    // ReadCsvRecord throws if the row is narrower than the header, so an absent value must still
    // leave its comma.
    const auto read = ReadCsvRecord(HistoryCsvHeader(), HistoryCsvRow(RunningAttempt()));
    for (const char* absent :
         {"endedAt", "durationMs", "port", "label", "serialNumber", "productCode", "releaseBefore",
          "releaseAfter", "failedBlock", "checksumTotal", "ownerPid", "workOrder", "operator"}) {
        EXPECT_EQ(read.at(absent), "") << absent;
    }
    EXPECT_EQ(read.at("outcome"), "running");
    EXPECT_EQ(read.at("message"), "line one\nline two");
}

TEST(HistoryJsonTest, CarriesEveryFieldWithNullWhereAbsent)
{
    // Counts and durations are JSON numbers, while releases, the product code and the checksum are
    // strings in the same form as in the CSV.
    const nlohmann::json failed = HistoryJson(FailedAttempt());
    EXPECT_EQ(failed.at("label"), "slot 3");
    EXPECT_EQ(failed.at("port"), "1-2.3");
    EXPECT_EQ(failed.at("serialNumber"), "K0042");
    EXPECT_EQ(failed.at("productCode"), "0x0001");
    EXPECT_EQ(failed.at("releaseBefore"), "V1.20");
    EXPECT_EQ(failed.at("releaseAfter"), "V1.20");
    EXPECT_EQ(failed.at("durationMs"), 41200);
    EXPECT_EQ(failed.at("failedBlock"), 63);
    EXPECT_EQ(failed.at("checksumTotal"), "0x0123ABCD");
    EXPECT_EQ(failed.at("ownerPid"), 4242);
    EXPECT_EQ(failed.at("workOrder"), "WO-2026-0017");
    EXPECT_EQ(failed.at("operator"), "Zo\xc3\xab Lee");

    const nlohmann::json running = HistoryJson(RunningAttempt());
    // The same keys whatever the record holds: a script need not test for them.
    std::vector<std::string> failedKeys;
    std::vector<std::string> runningKeys;
    // nlohmann::json keeps an object's keys sorted, so the two lists can be compared directly
    // whatever order the writer added them in.
    for (const auto& [key, value] : failed.items()) {
        failedKeys.push_back(key);
    }
    for (const auto& [key, value] : running.items()) {
        runningKeys.push_back(key);
    }
    EXPECT_EQ(runningKeys, failedKeys);
    for (const char* absent :
         {"endedAt", "durationMs", "port", "label", "serialNumber", "productCode", "releaseBefore",
          "releaseAfter", "failedBlock", "failure", "checksumTotal", "workOrder", "operator"}) {
        // Null, not an empty string as in the CSV. at() throws on a missing key, so leaving the
        // key out fails as well.
        EXPECT_TRUE(running.at(absent).is_null()) << absent;
    }
    EXPECT_EQ(running.at("outcome"), "running");
    EXPECT_EQ(running.at("message"), "line one\nline two");
}

TEST(HistoryCellsTest, NamesTheBoardByLabelElsePortElseUnknown)
{
    AttemptRecord record = FailedAttempt();
    // The last cell joins its parts with two spaces: work order, operator, message, then the
    // failure in brackets.
    const std::string said = "work order WO-2026-0017  operator Zo\xc3\xab Lee  Checksum error! "
                             "(block 63: verify: read: Broken pipe (error 32))";
    EXPECT_EQ(HistoryCells(record),
              (std::vector<std::string>{"2026-12-15T19:25:08.123Z", "line 2, bench \"A\"", "slot 3", "K0042",
                                        "V1.20 -> V1.20", "checksum_error", "41.2 s", said}));
    // Each only where the record has it, and as text whatever another
    // station sent.
    record.workOrder.clear();
    // The ESC byte must come out as the four visible characters \x1b, so that a name cannot steer
    // the terminal. With the work order empty, its words and the spaces after them go too.
    record.operatorName = "Ann\x1b[2J";
    EXPECT_EQ(HistoryCells(record)[7],
              "operator Ann\\x1b[2J  Checksum error! (block 63: verify: read: Broken pipe "
              "(error 32))");
    record.operatorName.clear();
    // Cleared in two steps, to show the port taking over from the label and "unknown" from the
    // port.
    record.label.clear();
    EXPECT_EQ(HistoryCells(record)[2], "1-2.3");
    record.port.clear();
    EXPECT_EQ(HistoryCells(record)[2], "unknown");

    // One line, whatever the message; nothing known shows as "-".
    EXPECT_EQ(HistoryCells(RunningAttempt()),
              (std::vector<std::string>{"2026-12-15T19:26:00.000Z", "line-2", "unknown", "-", "- -> -",
                                        "running", "-", "line one line two"}));
    // The table takes its columns from HistoryCellNames(), so a cell added to one of the two lists
    // needs its partner in the other.
    EXPECT_EQ(HistoryCells(RunningAttempt()).size(), HistoryCellNames().size());
}

// Columns line up on a terminal: by the columns a cell takes there (a wide
// character two, a combining mark none, an escape its letters), the header
// first, the last column never padded.
TEST(TextTableTest, AlignsByTheColumnsCellsTakeOnATerminal)
{
    AttemptRecord wide = FailedAttempt();
    wide.station = "\xE3\x83\xA9\xE3\x82\xA4\xE3\x83\xB3";  // three wide characters, 6 columns
    AttemptRecord escaped = FailedAttempt();
    escaped.station = "a\x1b[2Jb";  // shown as a\x1b[2Jb: 9 columns
    AttemptRecord combining = FailedAttempt();
    combining.station = "e\xCC\x81";  // e and a combining acute: 1 column
    std::ostringstream out;
    CTextTable table(out, HistoryCellNames());
    for (const AttemptRecord& record : {wide, escaped, combining}) {
        table.Add(HistoryCells(record));
    }
    // A column's width depends on its widest cell, which is known only after the last row; Add()
    // therefore writes nothing and Finish() writes the header and all the rows.
    EXPECT_EQ(out.str(), "") << "held until measured";
    table.Finish();
    std::vector<std::string> lines;
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 4U) << out.str();
    // Each column is as wide as its widest cell or heading, plus two spaces. The slot's is 8:
    // "slot 3" takes 6, more than "SLOT" does.
    EXPECT_TRUE(lines[0].starts_with("STARTED                   STATION    SLOT    SERIAL  ")) << lines[0];
    // Where the slot starts, counted in terminal columns, is the same on every line.
    for (const std::string& line : lines) {
        // The address tells the header from the rows, which works because line is a reference into
        // lines; a copy would never match.
        const std::size_t slot = line.find(&line == &lines[0] ? "SLOT" : "slot 3");
        ASSERT_NE(slot, std::string::npos) << line;
        // The start time takes 24 columns and the widest station 9, each with 2 spaces after it:
        // 26 + 11 = 37. Padding by bytes would miss this: the wide station is 9 bytes but 6
        // columns and needs 5 spaces, the combining one 3 bytes but 1 column and needs 10.
        EXPECT_EQ(DisplayWidth(line.substr(0, slot)), 26U + 11U) << line;
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << "escaped, never raw";
        EXPECT_FALSE(line.ends_with(' ')) << line;
    }
}

TEST(TextTableTest, DisplayWidthCountsWideAsTwoAndCombiningAsNone)
{
    struct Case {
        const char* text;
        std::size_t width;
    };
    // A byte that is not valid UTF-8 counts as one column. The last text is split in two because b
    // is a hex digit and would otherwise be read as part of the escape before it; its middle
    // character takes no column, so 1 + 0 + 1 = 2.
    for (const Case& c : {Case{"abc", 3}, Case{"\xE4\xB8\xAD\xE6\x96\x87", 4}, Case{"e\xCC\x81", 1},
                          Case{"\xF0\x9F\x98\x80", 2}, Case{"\xEF\xBC\xA1", 2}, Case{"\xFF", 1},
                          Case{"a\xE2\x80\x8B"
                               "b",
                               2}}) {
        EXPECT_EQ(DisplayWidth(c.text), c.width) << DisplayText(c.text);
    }
}

// The counts add up: 34 updated, 2 skipped and 4 failed make 40 attempts, and the failures come to
// 3 + 1 = 4 both by outcome and by slot. The yields and the retest rate are fractions of 1.
SummaryRow ADay()
{
    SummaryRow row;
    row.day = "2026-12-15";
    row.station = "line-2";
    row.attempts = 40;
    row.updated = 34;
    row.skipped = 2;
    row.failed = 4;
    row.failedByOutcome = {{"checksum_error", 3}, {"erase_error", 1}};
    row.failedBySlot = {{"slot 3", 3}, {"slot=1;x", 1}};
    row.boards = 38;
    row.firstPassYield = 0.925;
    row.finalYield = 0.975;
    row.retestRate = 0.05;
    row.medianMs = 41200;
    row.p95Ms = 44000;
    return row;
}

TEST(SummaryFormatTest, FailuresByOutcomeInEachForm)
{
    const auto read = ReadCsvRecord(SummaryCsvHeader(), SummaryCsvRow(ADay()));
    EXPECT_EQ(read.size(), 14U);
    EXPECT_EQ(read.at("day"), "2026-12-15");
    EXPECT_EQ(read.at("attempts"), "40");
    EXPECT_EQ(read.at("failed"), "4");
    // Most frequent first, as the row has them.
    EXPECT_EQ(read.at("failedByOutcome"), "checksum_error=3;erase_error=1");
    // The CSV and JSON keep the fractions; only the line for people turns them into percentages,
    // 0.925 into 92.5% and 0.05 into 5.0%.
    EXPECT_EQ(read.at("firstPassYield"), "0.925");
    EXPECT_EQ(read.at("finalYield"), "0.975");
    EXPECT_EQ(read.at("retestRate"), "0.05");
    EXPECT_EQ(read.at("boards"), "38");
    EXPECT_EQ(read.at("failedBySlot"), "slot 3=3;slot=1;x=1");
    EXPECT_EQ(read.at("medianMs"), "41200");
    EXPECT_EQ(read.at("p95Ms"), "44000");

    const nlohmann::json json = SummaryJson(ADay());
    // Comparing JSON objects ignores the order of their keys, so "most frequent first" is checked
    // on the CSV and the printed line only.
    EXPECT_EQ(json.at("failedByOutcome"), (nlohmann::json{{"checksum_error", 3}, {"erase_error", 1}}));
    EXPECT_DOUBLE_EQ(json.at("firstPassYield").get<double>(), 0.925);
    EXPECT_EQ(json.at("skipped"), 2);

    EXPECT_EQ(json.at("failedBySlot"), (nlohmann::json{{"slot 3", 3}, {"slot=1;x", 1}}));
    EXPECT_EQ(SummaryLine(ADay()),
              "2026-12-15  line-2  attempts 40  updated 34  skipped 2  failed 4 "
              "(checksum_error 3, erase_error 1)  boards 38  first-pass yield 92.5%  final yield 97.5%  "
              "retest rate 5.0%  median 41.2 s  p95 44.0 s  failed by slot (slot 3 3, slot=1;x 1)");

    // The line's rows: no station, and over all no day; the CSV keeps its columns.
    SummaryRow line = ADay();
    // The row still holds its day and station, so it is the scope that decides they are left out,
    // not whether they are empty.
    line.scope = SummaryScope::Line;
    EXPECT_TRUE(SummaryLine(line).starts_with("all days  all stations  attempts 40")) << SummaryLine(line);
    EXPECT_TRUE(SummaryJson(line).at("day").is_null());
    EXPECT_TRUE(SummaryJson(line).at("station").is_null());
    const auto lineCsv = ReadCsvRecord(SummaryCsvHeader(), SummaryCsvRow(line));
    EXPECT_EQ(lineCsv.at("day"), "");
    EXPECT_EQ(lineCsv.at("attempts"), "40");

    SummaryRow clean = ADay();
    // No failures gives an empty CSV field but an empty JSON object, not null, so a script can go
    // through it without a special case.
    clean.failed = 0;
    clean.failedByOutcome.clear();
    EXPECT_EQ(ReadCsvRecord(SummaryCsvHeader(), SummaryCsvRow(clean)).at("failedByOutcome"), "");
    EXPECT_EQ(SummaryJson(clean).at("failedByOutcome"), nlohmann::json::object());

    // A day of interrupted attempts only: no duration is known, and none is 0.
    SummaryRow unknown = ADay();
    // Each form says "not known" in its own way: "-" on the line, null in JSON and an empty field
    // in CSV.
    unknown.medianMs.reset();
    unknown.p95Ms.reset();
    EXPECT_NE(SummaryLine(unknown).find("  median -  p95 -"), std::string::npos) << SummaryLine(unknown);
    EXPECT_TRUE(SummaryJson(unknown).at("medianMs").is_null());
    EXPECT_TRUE(SummaryJson(unknown).at("p95Ms").is_null());
    EXPECT_EQ(ReadCsvRecord(SummaryCsvHeader(), SummaryCsvRow(unknown)).at("medianMs"), "");
}

// A failed update with no label, work order or operator, so a report line made from it starts with
// the device's path until a test sets more.
DeviceReport ChecksumFailure()
{
    DeviceReport report;
    report.board.id = 1;
    report.board.path = "/dev/hidraw3";
    report.board.port = "1-2.3";
    report.board.serialNumber = "K0042";
    report.result.outcome = UpdateOutcome::ChecksumError;
    report.result.devicePath = "/dev/hidraw3";
    report.result.release = 0x0120;
    return report;
}

TEST(ReportFormatTest, ALabelledBoardIsNamedByItsLabel)
{
    DeviceReport report = ChecksumFailure();
    // The second argument is the running tally; with nullptr the line ends after the board's
    // details, without the counts in brackets.
    EXPECT_EQ(ReportLine(report, nullptr), "/dev/hidraw3: Error: Checksum error!  serial K0042  port 1-2.3");
    EXPECT_TRUE(ReportJson(report, nullptr).at("label").is_null());

    report.label = "slot 3";
    EXPECT_EQ(ReportLine(report, nullptr), "slot 3: Error: Checksum error!  serial K0042  port 1-2.3");
    const nlohmann::json json = ReportJson(report, nullptr);
    EXPECT_EQ(json.at("label"), "slot 3");
    // Scripts still find the board by its path and port.
    EXPECT_EQ(json.at("path"), "/dev/hidraw3");
    EXPECT_EQ(json.at("port"), "1-2.3");

    // A skip runs no update: its result stays as it began.
    report.untouched = AttemptEnd::Skipped;
    // The outcome is an error's on purpose: untouched must win over it, or the skip would be
    // reported as a missing device with a failing exit status. The release is what the message
    // quotes, 0x0130 as V1.30.
    report.result.outcome = UpdateOutcome::NoDevice;
    report.result.release = 0x0130;
    const Tally tally{0, 1, 0};
    EXPECT_EQ(
        ReportLine(report, &tally),
        "slot 3: skipped: already at V1.30 (--force updates it all the same)  serial K0042  port 1-2.3   "
        "[updated 0, skipped 1, failed 0]");
    // Scripts read the same exit status as the program's for it.
    const nlohmann::json skipped = ReportJson(report, &tally);
    // The hint about --force is for people and stays out of the JSON message.
    EXPECT_EQ(skipped.at("outcome"), "skipped");
    EXPECT_EQ(skipped.at("message"), "already at V1.30");
    EXPECT_EQ(skipped.at("exitCode"), 0);
    EXPECT_EQ(ReportExitCode(report), 0);

    // A board the system gives no port or serial number for says so, on the
    // result's line and not after its remedy.
    report = ChecksumFailure();
    report.board.port.clear();
    report.board.serialNumber.clear();
    report.result.outcome = UpdateOutcome::NoAccess;
    // Refused access adds a remedy on further lines, which is what lets the test tell the result's
    // line from the rest.
    report.result.failure.permissionDenied = true;
    const std::string denied = ReportLine(report, nullptr);
    // The position is found in the whole text but used on its first line. If the serial number
    // came after the remedy, it would lie beyond that line's end and substr() would throw.
    EXPECT_EQ(denied.substr(0, denied.find('\n')).substr(denied.find("  serial")),
              "  serial -  port unknown");
    // The two gaps differ in JSON: a missing port is the word "unknown", a missing serial number
    // is null.
    EXPECT_EQ(ReportJson(report, nullptr).at("port"), "unknown");
    EXPECT_TRUE(ReportJson(report, nullptr).at("serialNumber").is_null());
}

// The run's work order and operator follow the board's serial number and
// port on its result's line, each only where given; the JSON carries them
// where given.
TEST(ReportFormatTest, SaysTheWorkOrderAndOperatorWhereGiven)
{
    struct Case {
        WorkAssignment work;
        const char* words;
    };
    const std::vector<Case> cases = {
        {{"", ""}, ""},
        {{"WO-17", ""}, "  work order WO-17"},
        {{"", "Zo\xc3\xab Lee"}, "  operator Zo\xc3\xab Lee"},
        {{"WO-17", "Zo\xc3\xab Lee"}, "  work order WO-17  operator Zo\xc3\xab Lee"},
    };
    for (const Case& c : cases) {
        DeviceReport report = ChecksumFailure();
        report.work = c.work;
        // The whole line is compared, so an absent work order or operator may leave no label or
        // stray spaces behind.
        EXPECT_EQ(ReportLine(report, nullptr),
                  std::string("/dev/hidraw3: Error: Checksum error!  serial K0042  port 1-2.3") + c.words);
        const nlohmann::json json = ReportJson(report, nullptr);
        // Here an absent value has no key at all, unlike the label, which is null, so scripts must
        // test for these two.
        EXPECT_EQ(json.contains("workOrder"), !c.work.workOrder.empty()) << c.words;
        EXPECT_EQ(json.contains("operator"), !c.work.operatorName.empty()) << c.words;
        // at() throws on an absent key, so the value is read only where one was given.
        if (!c.work.operatorName.empty()) {
            EXPECT_EQ(json.at("operator"), c.work.operatorName);
        }
        if (!c.work.workOrder.empty()) {
            EXPECT_EQ(json.at("workOrder"), c.work.workOrder);
        }
    }
    // On the result's own line, before the remedy's lines.
    DeviceReport denied = ChecksumFailure();
    denied.work = {"WO-17", "Ann"};
    denied.result.outcome = UpdateOutcome::NoAccess;
    denied.result.failure.permissionDenied = true;
    const std::string line = ReportLine(denied, nullptr);
    // Without a line end, find() would return npos and the check below would look at the whole
    // text, passing without having shown that anything comes before the remedy.
    ASSERT_NE(line.find('\n'), std::string::npos) << line;
    EXPECT_TRUE(line.substr(0, line.find('\n')).ends_with("port 1-2.3  work order WO-17  operator Ann"))
        << line;
}

}  // namespace
}  // namespace kestrel::cli

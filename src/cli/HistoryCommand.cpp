/*
 * Prints the recorded attempts, or checks the store that holds them. A local store and a record
 * server are both wrapped as a HistorySource, a name and two callbacks, so RunHistory need not
 * know which one it reads. It streams the records into one of four outputs (report file, summary,
 * JSON or CSV rows, table), and all of them share one ending that handles read errors and empty
 * results. Results go to `out`, complaints and notes to `err`.
 */
#include "cli/HistoryCommand.h"

#include "cli/AtomicFile.h"
#include "cli/ExitCodes.h"
#include "cli/HistoryFormat.h"
#include "cli/HistoryReport.h"
#include "cli/OutputText.h"
#include "cli/SummaryFormat.h"
#include "cli/TextTable.h"
#include "device/Text.h"
#include "record/HistorySummary.h"
#include "record/UtcTime.h"

namespace kestrel::cli {
namespace {

// Rows as --json, --csv (with its header row) or human lines, each written
// as it comes.
template <class Row> class CRowWriter {
public:
    // Plain function pointers, one per output form. One may be null if the options given with it
    // can never select that form.
    struct Formats {
        std::string (*csvHeader)();
        std::string (*csvRow)(const Row&);
        nlohmann::json (*json)(const Row&);
        std::string (*line)(const Row&);
    };

    CRowWriter(const Formats& formats, const CliOptions& options, std::ostream& out)
        : m_formats(formats), m_options(options), m_out(out)
    {
        // Written on construction, so CSV output has its header even when no row follows.
        if (options.csv) {
            out << formats.csvHeader();
        }
    }

    void operator()(const Row& row)
    {
        if (m_options.json) {
            m_out << JsonLine(m_formats.json(row)) << '\n';
        } else if (m_options.csv) {
            // No line end is added here, unlike in the other two forms: the CSV text has to bring
            // its own.
            m_out << m_formats.csvRow(row);
        } else {
            m_out << m_formats.line(row) << '\n';
        }
    }

private:
    // A copy, because RunHistory passes a temporary. The options and the stream are held by
    // reference and must outlive the writer.
    const Formats m_formats;
    const CliOptions& m_options;
    std::ostream& m_out;
};

// The filters as the report names them.
ReportOrigin OriginOf(const CliOptions& options, const HistorySource& source)
{
    ReportOrigin origin{source.name, UtcNowIso(), {}};
    const HistoryFilter& filter = options.filter;
    // A filter that was not given is left out; one given as an empty string is still listed.
    const auto add = [&origin](const char* name, const std::optional<std::string>& value) {
        if (value) {
            origin.filters.emplace_back(name, *value);
        }
    };
    add("since", filter.since);
    add("until", filter.until);
    add("serial", filter.serialNumber);
    add("station", filter.station);
    add("outcome", filter.outcome);
    add("work order", filter.workOrder);
    if (filter.limit) {
        origin.filters.emplace_back("limit", std::to_string(*filter.limit));
    }
    return origin;
}

}  // namespace

HistorySource StoreHistory(const CRecordStore& store)
{
    // Both callbacks hold the store by reference, so the source must not be used after the store
    // is gone.
    return {store.Path().string(),
            [&store](const HistoryFilter& filter, const std::function<void(const AttemptRecord&)>& row) {
                return store.ForEach(filter, row);
            },
            [&store] { return store.HasAttempts(); }};
}

HistorySource ServerHistory(const CRecordServer& server, const std::string& shownUrl)
{
    // The server's words, after its address.
    const auto named = [shownUrl](auto result) {
        // Only a failure is reworded: the error "busy" becomes the shown URL, a colon and "busy".
        // The parameter is generic because the two calls below return different result types. The
        // URL is captured by copy, while the server is held by reference and must outlive the
        // source.
        if (!result.Ok()) {
            result.error = shownUrl + ": " + result.error;
        }
        return result;
    };
    return {
        shownUrl,
        [&server, named](const HistoryFilter& filter, const std::function<void(const AttemptRecord&)>& row) {
            return named(server.ForEach(filter, row));
        },
        [&server, named] { return named(server.HasAttempts()); }};
}

int RunHistoryCheck(const CRecordStore& store, std::ostream& out, std::ostream& err)
{
    const std::string file = store.Path().string();
    const StoreResult<std::string> check = store.CheckIntegrity();
    // The check could not be run at all, as opposed to the case below, where it ran and reported
    // problems. Both end with EXIT_RECORD.
    if (!check.Ok()) {
        err << PROGRAM_NAME << ": the history cannot be read: " << check.error << '\n';
        return EXIT_RECORD;
    }
    if (check.value != "ok") {
        err << PROGRAM_NAME << ": " << file << ": damaged (integrity_check: " << check.value << ")\n";
        return EXIT_RECORD;
    }
    out << file << ": no damage found (integrity_check)\n";
    return EXIT_OK;
}

int RunHistory(const CliOptions& options, const HistorySource& source, std::ostream& out, std::ostream& err)
{
    const std::string name = DisplayText(source.name);
    StoreResult<std::size_t> written;
    // The first form that matches wins: a report file goes before a summary, and a summary before
    // plain rows.
    if (options.reportFile) {
        CHistoryReport report(OriginOf(options, source));
        written =
            source.forEach(options.filter, [&report](const AttemptRecord& record) { report.Add(record); });
        if (written.Ok()) {
            // Nothing is put in place unless the whole history was read.
            if (const std::string error = WriteFileAtomically(*options.reportFile, report.Page());
                !error.empty()) {
                // Returns here because the read itself succeeded, so the shared check on `written`
                // further down would not catch this failure.
                err << PROGRAM_NAME << ": the report cannot be written: " << DisplayText(*options.reportFile)
                    << ": " << DisplayText(error) << '\n';
                return EXIT_RECORD;
            }
            out << "Report of " << written.value << " attempt(s) written to "
                << DisplayText(*options.reportFile) << '\n';
        }
    } else if (options.summary) {
        CRowWriter<SummaryRow> write({SummaryCsvHeader, SummaryCsvRow, SummaryJson, SummaryLine}, options,
                                     out);
        CHistorySummary summary(write);
        written =
            source.forEach(options.filter, [&summary](const AttemptRecord& record) { summary.Add(record); });
        summary.Finish();
    } else if (options.json || options.csv) {
        // The line format may be null: this branch needs json or csv set, and the writer turns to
        // `line` only when neither is.
        CRowWriter<AttemptRecord> write({HistoryCsvHeader, HistoryCsvRow, HistoryJson, nullptr}, options,
                                        out);
        written = source.forEach(options.filter, write);
    } else {
        CTextTable table(out, HistoryCellNames());
        written = source.forEach(options.filter,
                                 [&table](const AttemptRecord& record) { table.Add(HistoryCells(record)); });
        table.Finish();
    }
    // Flushed before anything goes to `err`, so that on a shared terminal the messages come after
    // the rows.
    out << std::flush;
    // JSON and CSV rows read before a failure are already out by now, so only the exit status
    // tells a caller that the output is incomplete.
    if (!written.Ok()) {
        err << PROGRAM_NAME << ": the history cannot be read: " << DisplayText(written.error) << '\n';
        return EXIT_RECORD;
    }
    // The second query runs only when nothing came back, to tell filters that matched nothing from
    // a history that is empty. Either way the command still ends with EXIT_OK; only a failed query
    // is an error.
    if (written.value == 0) {
        // Said beside the rows, so that scripts still read only rows.
        const StoreResult<bool> any = source.hasAttempts();
        if (!any.Ok()) {
            err << PROGRAM_NAME << ": the history cannot be read: " << DisplayText(any.error) << '\n';
            return EXIT_RECORD;
        }
        err << PROGRAM_NAME << ": "
            << (any.value ? "no attempt in " + name + " matches" : "no attempts recorded in " + name) << '\n';
    }
    return EXIT_OK;
}

}  // namespace kestrel::cli

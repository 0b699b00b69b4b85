#pragma once
// The history as one self-contained HTML page with pictures: boards per hour
// and station, yield per day, failures by outcome and by slot, and the
// spread of update durations, each chart drawn here as inline SVG with its
// numbers in a table beside it, and the filters that chose the records. No
// script, no font, nothing fetched: the page reads the same on a phone with
// no network. Every text that came from a record, a file or an option is
// escaped for HTML.

#include "record/AttemptRecord.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kestrel::cli {

// Where the records came from and how they were chosen, as the page names
// them ("since" -> "2026-12-15T00:00:00.000Z", ...).
struct ReportOrigin {
    std::string source;  // the store's path, or the server's address as shown
    std::string madeAt;  // UTC, ISO 8601
    std::vector<std::pair<std::string, std::string>> filters;
};

class CHistoryReport {
public:
    explicit CHistoryReport(ReportOrigin origin);
    ~CHistoryReport();
    CHistoryReport(const CHistoryReport&) = delete;
    CHistoryReport& operator=(const CHistoryReport&) = delete;

    // The next record, in the order of their start.
    void Add(const AttemptRecord& record);
    // The page, once every record is in.
    std::string Page();

private:
    struct Figures;
    std::unique_ptr<Figures> m_pFigures;
};

// Text for HTML: & < > " ' as references, after DisplayText (controls and
// bytes that are not UTF-8 as escapes).
std::string HtmlText(const std::string& text);

}  // namespace kestrel::cli

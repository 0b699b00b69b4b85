#include "cli/HistoryReport.h"

#include "cli/OutputText.h"
#include "device/Text.h"
#include "record/HistorySummary.h"
#include "update/AttemptEnd.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <set>
#include <unordered_set>

namespace kestrel::cli {
namespace {

// One colour per station, in the order of their names; they repeat past
// the eighth.
constexpr std::array<const char*, 8> PALETTE{"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728",
                                             "#9467bd", "#8c564b", "#e377c2", "#7f7f7f"};
constexpr const char* PASS_COLOUR = "#2ca02c";
constexpr const char* FAIL_COLOUR = "#d62728";
constexpr const char* FIRST_COLOUR = "#1f77b4";

// The spread of durations is counted in steps of this many milliseconds,
// and drawn in at most MAX_DURATION_BARS bars.
constexpr std::int64_t DURATION_STEP_MS = 500;
constexpr std::size_t MAX_DURATION_BARS = 30;
// Boards are drawn per hour up to this many hours with attempts, else per day.
constexpr std::size_t MAX_HOURS = 72;

// The charts' drawing area, in the SVG's own units; the page scales it to
// the screen's width.
constexpr int CHART_WIDTH = 400;
constexpr int CHART_HEIGHT = 170;
constexpr int AXIS_LEFT = 40;
constexpr int AXIS_BOTTOM = 26;

std::string Number(double value, const char* format)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string Percent(double share)
{
    return Number(share * 100.0, "%.1f%%");
}

std::string Coordinate(double value)
{
    return Number(value, "%.1f");
}

// The page's CSS: a narrow column that a phone shows without zooming, the
// system's own fonts.
constexpr const char* STYLE = R"css(
body{font-family:system-ui,sans-serif;margin:0 auto;padding:0.75rem;max-width:44rem;color:#222;line-height:1.35}
h1{font-size:1.3rem;margin:0.2rem 0}
h2{font-size:1.05rem;margin:1.2rem 0 0.4rem;border-bottom:1px solid #ccc}
p.origin{font-size:0.85rem;color:#555;margin:0.2rem 0;overflow-wrap:anywhere}
svg{width:100%;height:auto;display:block}
svg text{font-size:12px;fill:#333}
table{border-collapse:collapse;font-size:0.85rem;margin:0.4rem 0;max-width:100%}
th,td{padding:0.15rem 0.5rem;text-align:left;border-bottom:1px solid #eee}
td{overflow-wrap:anywhere}
td.n{text-align:right;font-variant-numeric:tabular-nums}
.key span{display:inline-block;width:0.8rem;height:0.8rem;margin:0 0.25rem 0 0.6rem;vertical-align:-0.1rem}
p.none{color:#777;font-style:italic}
)css";

// A bar chart of one or more series side by side (or stacked) over
// categories, as inline SVG.
struct BarSeries {
    std::string name;
    std::string colour;
    std::vector<double> values;  // one per category
};

std::string BarChart(const std::string& title, const std::vector<std::string>& categories,
                     const std::vector<BarSeries>& series, bool stacked, double maximum,
                     const std::string& unit)
{
    const int plotWidth = CHART_WIDTH - AXIS_LEFT - 8;
    const int plotHeight = CHART_HEIGHT - AXIS_BOTTOM - 8;
    if (maximum <= 0) {
        maximum = 1;
    }
    std::string svg = "<svg viewBox='0 0 " + std::to_string(CHART_WIDTH) + " " +
                      std::to_string(CHART_HEIGHT) + "' role='img' aria-label='" + HtmlText(title) + "'>";
    // The axis, with the top value marked.
    svg += "<line x1='" + std::to_string(AXIS_LEFT) + "' y1='8' x2='" + std::to_string(AXIS_LEFT) + "' y2='" +
           std::to_string(8 + plotHeight) + "' stroke='#999'/>";
    svg += "<line x1='" + std::to_string(AXIS_LEFT) + "' y1='" + std::to_string(8 + plotHeight) + "' x2='" +
           std::to_string(AXIS_LEFT + plotWidth) + "' y2='" + std::to_string(8 + plotHeight) +
           "' stroke='#999'/>";
    const std::string top = unit == "%" ? Number(maximum, "%.0f%%") : Number(maximum, "%.0f");
    svg += "<text x='" + std::to_string(AXIS_LEFT - 4) + "' y='16' text-anchor='end'>" + HtmlText(top) +
           "</text><text x='" + std::to_string(AXIS_LEFT - 4) + "' y='" + std::to_string(8 + plotHeight) +
           "' text-anchor='end'>0</text>";
    const std::size_t count = std::max<std::size_t>(categories.size(), 1);
    const double slot = static_cast<double>(plotWidth) / static_cast<double>(count);
    const std::size_t lanes = stacked ? 1 : std::max<std::size_t>(series.size(), 1);
    const double barWidth = std::max(1.0, slot * 0.8 / static_cast<double>(lanes));
    // Labels under at most 8 of the categories, evenly spread.
    const std::size_t labelEvery = std::max<std::size_t>(1, (categories.size() + 7) / 8);
    for (std::size_t c = 0; c < categories.size(); ++c) {
        double base = 0;
        for (std::size_t s = 0; s < series.size(); ++s) {
            const double value = c < series[s].values.size() ? series[s].values[c] : 0.0;
            const double height = value / maximum * plotHeight;
            const double x = AXIS_LEFT + slot * static_cast<double>(c) + slot * 0.1 +
                             (stacked ? 0.0 : barWidth * static_cast<double>(s));
            const double y = 8 + plotHeight - height - (stacked ? base : 0.0);
            if (value > 0) {
                svg += "<rect x='" + Coordinate(x) + "' y='" + Coordinate(y) + "' width='" +
                       Coordinate(barWidth) + "' height='" + Coordinate(height) + "' fill='" +
                       series[s].colour + "'/>";
            }
            base += stacked ? height : 0.0;
        }
        if (c % labelEvery == 0) {
            const double x = AXIS_LEFT + slot * (static_cast<double>(c) + 0.5);
            svg += "<text x='" + Coordinate(x) + "' y='" + std::to_string(8 + plotHeight + 14) +
                   "' text-anchor='middle'>" + HtmlText(categories[c]) + "</text>";
        }
    }
    return svg + "</svg>";
}

// Named counts as horizontal bars, the largest first, as inline SVG.
std::string CountBars(const std::string& title, const std::vector<std::pair<std::string, unsigned>>& counts,
                      const char* colour)
{
    constexpr int ROW = 22;
    constexpr int LABEL = 150;
    const int height = ROW * static_cast<int>(counts.size()) + 8;
    unsigned maximum = 1;
    for (const auto& [name, count] : counts) {
        maximum = std::max(maximum, count);
    }
    std::string svg = "<svg viewBox='0 0 " + std::to_string(CHART_WIDTH) + " " + std::to_string(height) +
                      "' role='img' aria-label='" + HtmlText(title) + "'>";
    for (std::size_t i = 0; i < counts.size(); ++i) {
        const int y = 4 + ROW * static_cast<int>(i);
        const double width = static_cast<double>(counts[i].second) / maximum * (CHART_WIDTH - LABEL - 50);
        // Long names are cut for the picture; the table beside has them whole.
        std::string name = std::string(CutAtCharacter(counts[i].first, 20));
        if (name.size() < counts[i].first.size()) {
            name += "\u2026";
        }
        svg += "<text x='" + std::to_string(LABEL - 6) + "' y='" + std::to_string(y + 15) +
               "' text-anchor='end'>" + HtmlText(name) + "</text><rect x='" + std::to_string(LABEL) +
               "' y='" + std::to_string(y + 3) + "' width='" + Coordinate(width) + "' height='" +
               std::to_string(ROW - 6) + "' fill='" + colour + "'/><text x='" +
               Coordinate(LABEL + width + 4) + "' y='" + std::to_string(y + 15) + "'>" +
               std::to_string(counts[i].second) + "</text>";
    }
    return svg + "</svg>";
}

std::string Row(const std::vector<std::string>& cells, const std::vector<bool>& numeric)
{
    std::string row = "<tr>";
    for (std::size_t i = 0; i < cells.size(); ++i) {
        row += (i < numeric.size() && numeric[i]) ? "<td class='n'>" : "<td>";
        row += cells[i] + "</td>";
    }
    return row + "</tr>";
}

std::string Head(const std::vector<std::string>& names)
{
    std::string row = "<tr>";
    for (const std::string& name : names) {
        row += "<th scope='col'>" + name + "</th>";
    }
    return row + "</tr>";
}

std::string Section(const std::string& id, const std::string& title, const std::string& body)
{
    return "<section id='" + id + "'><h2>" + title + "</h2>" + body + "</section>\n";
}

}  // namespace

std::string HtmlText(const std::string& text)
{
    std::string html;
    for (const char c : DisplayText(text)) {
        switch (c) {
        case '&':
            html += "&amp;";
            break;
        case '<':
            html += "&lt;";
            break;
        case '>':
            html += "&gt;";
            break;
        case '"':
            html += "&quot;";
            break;
        case '\'':
            html += "&#39;";
            break;
        default:
            html += c;
        }
    }
    return html;
}

struct CHistoryReport::Figures {
    ReportOrigin origin;
    std::vector<SummaryRow> days;  // the line's row of each day
    SummaryRow line;
    // Boards of each day by station.
    std::vector<std::pair<std::string, std::map<std::string, unsigned>>> stationDays;
    CHistorySummary summary{[this](const SummaryRow& row) {
        if (row.scope == SummaryScope::StationDay) {
            if (stationDays.empty() || stationDays.back().first != row.day) {
                stationDays.emplace_back(row.day, std::map<std::string, unsigned>{});
            }
            stationDays.back().second[row.station] = row.boards;
        } else if (row.scope == SummaryScope::LineDay) {
            days.push_back(row);
        } else if (row.scope == SummaryScope::Line) {
            line = row;
        }
    }};
    std::set<std::string> stations;
    // Boards per hour and station: the hours done, and the boards of the
    // hour under way (records come in the order of their start).
    std::vector<std::pair<std::string, std::map<std::string, unsigned>>> hours;
    std::string hour;
    std::map<std::string, std::unordered_set<std::string>> hourBoards;
    std::map<std::string, unsigned> hourUnnamed;
    // Durations of the updates that ended (skipped attempts wrote nothing),
    // by DURATION_STEP_MS.
    std::map<std::int64_t, unsigned> durations;
    unsigned attempts = 0;

    void EndHour()
    {
        if (hour.empty()) {
            return;
        }
        std::map<std::string, unsigned> boards = hourUnnamed;
        for (const auto& [station, serials] : hourBoards) {
            boards[station] += static_cast<unsigned>(serials.size());
        }
        hours.emplace_back(hour, std::move(boards));
        hourBoards.clear();
        hourUnnamed.clear();
    }

    std::string Totals() const;
    std::string PerHour() const;
    std::string PerDay() const;
    std::string Failures(const std::string& id, const std::string& title, const std::string& what,
                         const std::vector<std::pair<std::string, unsigned>>& counts) const;
    std::string Durations() const;
};

CHistoryReport::CHistoryReport(ReportOrigin origin) : m_pFigures(std::make_unique<Figures>())
{
    m_pFigures->origin = std::move(origin);
}

CHistoryReport::~CHistoryReport() = default;

void CHistoryReport::Add(const AttemptRecord& record)
{
    Figures& f = *m_pFigures;
    ++f.attempts;
    f.summary.Add(record);
    f.stations.insert(record.station);
    const std::string hour = record.startedAt.substr(0, 13);
    if (hour != f.hour) {
        f.EndHour();
        f.hour = hour;
    }
    if (record.serialNumber.empty()) {
        ++f.hourUnnamed[record.station];
    } else {
        f.hourBoards[record.station].insert(record.serialNumber);
    }
    if (!record.endedAt.empty() && record.outcome != EndName(AttemptEnd::Skipped)) {
        ++f.durations[std::max<std::int64_t>(record.durationMs, 0) / DURATION_STEP_MS];
    }
}

std::string CHistoryReport::Figures::Totals() const
{
    const auto duration = [](const std::optional<std::int64_t>& ms) {
        return ms ? HtmlText(SecondsText(*ms)) : std::string("-");
    };
    const std::vector<std::pair<const char*, std::string>> rows{
        {"attempts", std::to_string(line.attempts)},  {"boards", std::to_string(line.boards)},
        {"updated", std::to_string(line.updated)},    {"skipped", std::to_string(line.skipped)},
        {"failed", std::to_string(line.failed)},      {"first-pass yield", Percent(line.firstPassYield)},
        {"final yield", Percent(line.finalYield)},    {"retest rate", Percent(line.retestRate)},
        {"median duration", duration(line.medianMs)}, {"95th percentile duration", duration(line.p95Ms)},
    };
    std::string table = "<table id='totals-table'>";
    for (const auto& [name, value] : rows) {
        table += "<tr><th scope='row'>" + std::string(name) + "</th><td class='n'>" + value + "</td></tr>";
    }
    return Section("totals", "The line over all", table + "</table>");
}

std::string CHistoryReport::Figures::PerHour() const
{
    // Over more hours than a chart can show, the boards of each day (the
    // summary's count of them) in their place.
    const bool byDay = hours.size() > MAX_HOURS;
    const auto& periods = byDay ? stationDays : hours;
    std::vector<std::string> categories;
    std::vector<BarSeries> series;
    std::size_t colour = 0;
    for (const std::string& station : stations) {
        series.push_back({station, PALETTE[colour++ % PALETTE.size()], {}});
    }
    double maximum = 0;
    const std::string id = byDay ? "boards-per-day" : "boards-per-hour";
    std::string table =
        "<table id='" + id + "'>" + Head({byDay ? "day (UTC)" : "hour (UTC)", "station", "boards"});
    for (const auto& [key, boards] : periods) {
        // "2026-12-15T10" -> "10h"; "2026-12-15" -> "12-15"
        categories.push_back(byDay ? key.substr(5) : key.substr(11, 2) + "h");
        const std::string shown = byDay ? key : key.substr(0, 10) + " " + key.substr(11, 2) + ":00";
        double total = 0;
        for (BarSeries& s : series) {
            const auto found = boards.find(s.name);
            const unsigned count = found == boards.end() ? 0 : found->second;
            s.values.push_back(count);
            total += count;
            if (count > 0) {
                table +=
                    Row({HtmlText(shown), HtmlText(s.name), std::to_string(count)}, {false, false, true});
            }
        }
        maximum = std::max(maximum, total);
    }
    std::string key = "<p class='key'>";
    for (const BarSeries& s : series) {
        key += "<span style='background:" + s.colour + "'></span>" + HtmlText(s.name);
    }
    key += "</p>";
    const std::string title = byDay ? "Boards per day and station" : "Boards per hour and station";
    const std::string chart = BarChart(title, categories, series, true, maximum, "");
    return Section(id, title, chart + key + table + "</table>");
}

std::string CHistoryReport::Figures::PerDay() const
{
    std::vector<std::string> categories;
    BarSeries first{"first-pass yield", FIRST_COLOUR, {}};
    BarSeries final{"final yield", PASS_COLOUR, {}};
    std::string table = "<table id='yield-per-day'>" +
                        Head({"day (UTC)", "boards", "first-pass yield", "final yield", "retest rate"});
    for (const SummaryRow& day : days) {
        categories.push_back(day.day.size() >= 10 ? day.day.substr(5) : day.day);
        first.values.push_back(day.firstPassYield * 100.0);
        final.values.push_back(day.finalYield * 100.0);
        table += Row({HtmlText(day.day), std::to_string(day.boards), Percent(day.firstPassYield),
                      Percent(day.finalYield), Percent(day.retestRate)},
                     {false, true, true, true, true});
    }
    const std::string key = "<p class='key'><span style='background:" + std::string(FIRST_COLOUR) +
                            "'></span>first-pass yield<span style='background:" + PASS_COLOUR +
                            "'></span>final yield</p>";
    const std::string chart = BarChart("yield per day", categories, {first, final}, false, 100.0, "%");
    return Section("per-day", "Yield per day", chart + key + table + "</table>");
}

std::string
CHistoryReport::Figures::Failures(const std::string& id, const std::string& title, const std::string& what,
                                  const std::vector<std::pair<std::string, unsigned>>& counts) const
{
    if (counts.empty()) {
        return Section(id, title, "<p class='none'>No failures.</p><table id='" + id + "-table'></table>");
    }
    std::string table = "<table id='" + id + "-table'>" + Head({what, "failures"});
    for (const auto& [name, count] : counts) {
        table += Row({HtmlText(name), std::to_string(count)}, {false, true});
    }
    return Section(id, title, CountBars(title, counts, FAIL_COLOUR) + table + "</table>");
}

std::string CHistoryReport::Figures::Durations() const
{
    if (durations.empty()) {
        return Section("durations", "Spread of update durations",
                       "<p class='none'>No update has ended.</p><table id='durations-table'></table>");
    }
    // Steps merged so that the bars are few enough to read.
    const std::int64_t low = durations.begin()->first;
    const std::int64_t high = durations.rbegin()->first;
    const std::int64_t merge =
        std::max<std::int64_t>(1, (high - low + static_cast<std::int64_t>(MAX_DURATION_BARS)) /
                                      static_cast<std::int64_t>(MAX_DURATION_BARS));
    std::vector<std::string> categories;
    BarSeries bars{"updates", FIRST_COLOUR, {}};
    double maximum = 0;
    std::string table = "<table id='durations-table'>" + Head({"duration from", "to (before)", "updates"});
    for (std::int64_t from = low; from <= high; from += merge) {
        unsigned count = 0;
        for (auto step = durations.lower_bound(from); step != durations.end() && step->first < from + merge;
             ++step) {
            count += step->second;
        }
        const std::string start = SecondsText(from * DURATION_STEP_MS);
        categories.push_back(start);
        bars.values.push_back(count);
        maximum = std::max(maximum, static_cast<double>(count));
        if (count > 0) {
            table += Row({HtmlText(start), HtmlText(SecondsText((from + merge) * DURATION_STEP_MS)),
                          std::to_string(count)},
                         {true, true, true});
        }
    }
    const std::string chart = BarChart("spread of update durations", categories, {bars}, false, maximum, "");
    return Section("durations", "Spread of update durations",
                   chart +
                       "<p class='origin'>Attempts that wrote to the board and ended; skipped ones "
                       "are left out.</p>" +
                       table + "</table>");
}

std::string CHistoryReport::Page()
{
    Figures& f = *m_pFigures;
    f.EndHour();
    f.summary.Finish();
    std::string filters;
    for (const auto& [name, value] : f.origin.filters) {
        filters += (filters.empty() ? "" : ", ") + HtmlText(name) + " " + HtmlText(value);
    }
    std::string page = "<!DOCTYPE html>\n<html lang='en'><head><meta charset='utf-8'>"
                       "<meta name='viewport' content='width=device-width, initial-scale=1'>"
                       "<title>Kestrel Update: line report</title><style>";
    page += STYLE;
    page += "</style></head><body>\n<h1>Kestrel Update: line report</h1>\n<p class='origin' id='source'>" +
            std::to_string(f.attempts) + " attempt(s) from " + HtmlText(f.origin.source) + ", made " +
            HtmlText(f.origin.madeAt) + "</p>\n<p class='origin' id='filters'>Filters: " +
            (filters.empty() ? std::string("none (every attempt)") : filters) + "</p>\n";
    if (f.attempts == 0) {
        return page + "<p class='none'>No attempt matches.</p></body></html>\n";
    }
    page += f.Totals();
    page += f.PerHour();
    page += f.PerDay();
    page += f.Failures("by-outcome", "Failures by outcome", "outcome", f.line.failedByOutcome);
    page += f.Failures("by-slot", "Failures by slot", "station: slot", f.line.failedBySlot);
    page += f.Durations();
    return page + "</body></html>\n";
}

}  // namespace kestrel::cli

/*
 * Turns benchmark runs into one-line figures judged against a goal. AddTimedFigure stores the
 * label and goal under the benchmark's name, ReportRuns collects the aggregates under the same
 * name while the library runs, and PrintTimedFigures joins the two. Registration therefore has to
 * come before the run, and printing after it on the same reporter.
 */
#include "Figures.h"

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace kestrel::bench {
namespace {

struct TimedFigure {
    std::string benchmark;
    std::string label;
    double goalMs;
};

// A function-local static is built on first use, so registering works however early it happens,
// and the vector keeps the registration order for printing.
std::vector<TimedFigure>& TimedFigures()
{
    static std::vector<TimedFigure> figures;
    return figures;
}

double ToMs(double value, benchmark::TimeUnit unit)
{
    switch (unit) {
    case benchmark::kNanosecond:
        return value / 1e6;
    case benchmark::kMicrosecond:
        return value / 1e3;
    case benchmark::kMillisecond:
        return value;
    case benchmark::kSecond:
        return value * 1e3;
    }
    return value;
}

std::string Ms(double value)
{
    char text[32];
    // Three decimals below 10 and one from there on: 9.5 prints as 9.500 ms, 19 as 19.0 ms.
    std::snprintf(text, sizeof text, value < 10 ? "%.3f ms" : "%.1f ms", value);
    return text;
}

}  // namespace

benchmark::internal::Benchmark* AddTimedFigure(const char* name, BenchmarkFunction function,
                                               std::string label, double goalMs, int repetitions)
{
    TimedFigures().push_back({name, std::move(label), goalMs});
    return benchmark::RegisterBenchmark(name, function)
        ->Repetitions(repetitions)
        ->ReportAggregatesOnly(true)
        ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::ranges::min_element(v); })
        ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::ranges::max_element(v); })
        ->Unit(benchmark::kMillisecond);
}

// Colours only on a terminal, so a saved log reads clean.
CFigureReporter::CFigureReporter() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_Defaults : OO_Tabular) {}

void CFigureReporter::ReportRuns(const std::vector<Run>& reports)
{
    for (const Run& run : reports) {
        // function_name leaves out suffixes such as the iteration count, so it equals the name
        // given to AddTimedFigure. The entry is created for a failed run too, which lets
        // PrintTimedFigures tell a failure from a benchmark that was filtered out.
        Aggregates& result = m_results[run.run_name.function_name];
        if (run.error_occurred) {
            result.error = run.error_message;
        } else if (run.run_type == Run::RT_Aggregate && run.aggregate_unit == benchmark::kTime) {
            // Only time aggregates get here; a ratio such as the coefficient of variation would
            // make no sense in milliseconds.
            result.valuesMs[run.aggregate_name] = ToMs(run.GetAdjustedRealTime(), run.time_unit);
            result.repetitions = run.repetitions;
        }
    }
    ConsoleReporter::ReportRuns(reports);
}

void CFigureReporter::PrintTimedFigures() const
{
    for (const TimedFigure& figure : TimedFigures()) {
        const auto it = m_results.find(figure.benchmark);
        if (it == m_results.end()) {
            continue;  // filtered out
        }
        const Aggregates& result = it->second;
        const std::string goal = "< " + Ms(figure.goalMs);
        if (!result.error.empty() || !result.valuesMs.contains("median")) {
            PrintFigure(figure.label, "FAILED: " + result.error, goal);
            continue;
        }
        const auto value = [&](const char* name) {
            const auto found = result.valuesMs.find(name);
            return found == result.valuesMs.end() ? 0.0 : found->second;
        };
        // A median equal to the goal already counts as above it.
        const double median = value("median");
        char text[160];
        std::snprintf(text, sizeof text, "median %s, stddev %s, min %s, max %s over %lld runs%s",
                      Ms(median).c_str(), Ms(value("stddev")).c_str(), Ms(value("min")).c_str(),
                      Ms(value("max")).c_str(), result.repetitions,
                      median < figure.goalMs ? "" : " -- ABOVE GOAL");
        PrintFigure(figure.label, text, goal);
    }
}

void PrintFigure(const std::string& label, const std::string& value, const std::string& goal)
{
    std::printf("%s: %s (goal: %s)\n", label.c_str(), value.c_str(), goal.c_str());
    std::fflush(stdout);
}

}  // namespace kestrel::bench

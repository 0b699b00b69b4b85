#pragma once
// Figures of the benchmark program: every measurement ends as one line
// "figure: value (goal: ...)". Google Benchmark's repetitions give the
// median and spread of the timed runs; the reporter collects them while the
// usual table is printed.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace kestrel::bench {

// Registers a benchmark whose median is a figure, with the repetitions and
// statistics the figure line needs. The caller picks the clock (real or
// manual time); the figure is that time per iteration.
using BenchmarkFunction = void (*)(benchmark::State&);
benchmark::internal::Benchmark* AddTimedFigure(const char* name, BenchmarkFunction function,
                                               std::string label, double goalMs, int repetitions = 15);

class CFigureReporter final : public benchmark::ConsoleReporter {
public:
    CFigureReporter();
    void ReportRuns(const std::vector<Run>& reports) override;

    // One line per timed figure measured in this run, in registration order.
    void PrintTimedFigures() const;

private:
    struct Aggregates {
        std::map<std::string, double> valuesMs;  // median, stddev, min, max
        long long repetitions = 0;
        std::string error;
    };
    std::map<std::string, Aggregates> m_results;
};

// Prints "label: value (goal: goal)" and flushes, so figures interleave
// correctly with other output.
void PrintFigure(const std::string& label, const std::string& value, const std::string& goal);

}  // namespace kestrel::bench

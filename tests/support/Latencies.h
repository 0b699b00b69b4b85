#pragma once
// The figures of a set of measured latencies, the same in the benchmarks
// and in the end-to-end machine: median, 95th percentile, worst, how many.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace kestrel::test {

// The middle value (the mean of the two middle ones for an even count); 0
// for none.
inline double Median(std::vector<double> values)
{
    if (values.empty()) {
        return 0.0;
    }
    std::ranges::sort(values);
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

// The ceil(fraction * n)-th smallest (nearest rank); 0 for none.
inline double NearestRank(std::vector<double> values, double fraction)
{
    if (values.empty()) {
        return 0.0;
    }
    std::ranges::sort(values);
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

struct LatencyFigures {
    double medianMs = 0.0;
    double p95Ms = 0.0;
    double worstMs = 0.0;
    std::size_t count = 0;

    explicit LatencyFigures(const std::vector<double>& latenciesMs)
        : medianMs(Median(latenciesMs)), p95Ms(NearestRank(latenciesMs, 0.95)),
          worstMs(NearestRank(latenciesMs, 1.0)), count(latenciesMs.size())
    {
    }

    // "median 12.3 ms, p95 30.1 ms, worst 41.0 ms over 40 plug-ins"
    std::string Describe(const char* what) const
    {
        char text[160];
        std::snprintf(text, sizeof text, "median %.1f ms, p95 %.1f ms, worst %.1f ms over %zu %s", medianMs,
                      p95Ms, worstMs, count, what);
        return text;
    }
};

}  // namespace kestrel::test

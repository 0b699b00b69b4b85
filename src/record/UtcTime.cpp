/*
 * Takes one clock reading and derives both the calendar fields and the milliseconds from it, so
 * the two cannot disagree.
 */
#include "record/UtcTime.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace kestrel {

std::string UtcNowIso()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    // Rounds down even before 1970, keeping millis in 0 to 999: -0.25 s gives second -1 and 750
    // ms.
    const auto seconds = floor<std::chrono::seconds>(now);
    const auto millis = duration_cast<milliseconds>(now - seconds).count();
    const std::time_t time = system_clock::to_time_t(seconds);
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &time);
#else
    gmtime_r(&time, &utc);
#endif
    std::array<char, 64> text{};
    // tm_year counts from 1900 and tm_mon from 0: 126 and 11 print as 2026-12.
    std::snprintf(text.data(), text.size(), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
    return text.data();
}

}  // namespace kestrel

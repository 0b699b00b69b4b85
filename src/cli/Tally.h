#pragma once
// How many boards a watch has seen to their end, and how.

#include "cli/CliContext.h"

#include <string>

namespace kestrel::cli {

struct Tally {
    unsigned updated = 0;
    unsigned skipped = 0;
    unsigned failed = 0;

    void Count(const DeviceReport& report) noexcept;
};

// "updated 2, skipped 1, failed 0"
std::string TallyText(const Tally& tally);

}  // namespace kestrel::cli

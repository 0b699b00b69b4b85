#include "cli/Tally.h"

namespace kestrel::cli {

void Tally::Count(const DeviceReport& report) noexcept
{
    // A board left untouched because its attempt could not be recorded has
    // not been updated: it failed.
    if (report.skipped && !report.recordBlocked) {
        ++skipped;
    } else if (report.result.Succeeded() && !report.recordBlocked) {
        ++updated;
    } else {
        ++failed;
    }
}

std::string TallyText(const Tally& tally)
{
    return "updated " + std::to_string(tally.updated) + ", skipped " + std::to_string(tally.skipped) +
           ", failed " + std::to_string(tally.failed);
}

}  // namespace kestrel::cli

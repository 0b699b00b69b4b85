#include "cli/Tally.h"

namespace kestrel::cli {

void Tally::Count(const DeviceReport& report) noexcept
{
    switch (RowOf(report.End()).column) {
    case TallyColumn::Updated:
        ++updated;
        break;
    case TallyColumn::Skipped:
        ++skipped;
        break;
    case TallyColumn::Failed:
        ++failed;
        break;
    case TallyColumn::Uncounted:
        break;
    }
}

std::string TallyText(const Tally& tally)
{
    return "updated " + std::to_string(tally.updated) + ", skipped " + std::to_string(tally.skipped) +
           ", failed " + std::to_string(tally.failed);
}

}  // namespace kestrel::cli

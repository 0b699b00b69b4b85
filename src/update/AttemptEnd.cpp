#include "update/AttemptEnd.h"

#include "device/Release.h"

#include <array>
#include <cstddef>

namespace kestrel {
namespace {

using Column = TallyColumn;

// The one place where every end's exit status, column and pass stand, and
// the names and words of the ends that are not the update's.
constexpr std::array ENDS{
    EndRow{AttemptEnd::Success, nullptr, nullptr, EXIT_OK, Column::Updated, true},
    EndRow{AttemptEnd::VersionReadError, nullptr, nullptr, 10, Column::Failed},
    EndRow{AttemptEnd::DowngradeRefused, nullptr, nullptr, 4, Column::Failed},
    EndRow{AttemptEnd::NotKestrel, nullptr, nullptr, 6, Column::Failed},
    EndRow{AttemptEnd::EraseError, nullptr, nullptr, 11, Column::Failed},
    EndRow{AttemptEnd::LoadError, nullptr, nullptr, 12, Column::Failed},
    EndRow{AttemptEnd::ProgramError, nullptr, nullptr, 13, Column::Failed},
    EndRow{AttemptEnd::ChecksumReadError, nullptr, nullptr, 14, Column::Failed},
    EndRow{AttemptEnd::ChecksumError, nullptr, nullptr, 15, Column::Failed},
    EndRow{AttemptEnd::FirmwareVersionError, nullptr, nullptr, 16, Column::Failed},
    EndRow{AttemptEnd::NoDevice, nullptr, nullptr, EXIT_NO_DEVICE, Column::Failed},
    EndRow{AttemptEnd::NoAccess, nullptr, nullptr, 5, Column::Failed},
    EndRow{AttemptEnd::Skipped, "skipped", "already at", EXIT_OK, Column::Skipped, true},
    EndRow{AttemptEnd::RecordBlocked, "record_error", "not updated: the history cannot be written",
           EXIT_RECORD, Column::Failed, false, false},
    // No board's report ends so, only a record: no exit status of their own.
    EndRow{AttemptEnd::Running, OUTCOME_RUNNING, "", EXIT_UNKNOWN, Column::Uncounted},
    EndRow{AttemptEnd::Interrupted, OUTCOME_INTERRUPTED, "the program ended before the attempt finished",
           EXIT_UNKNOWN, Column::Failed},
};

// Row i is enumerator i, and the update's outcomes come first with their
// own values, so a lookup is an index and no end lacks a row or has two.
constexpr bool InEnumerationOrder()
{
    for (std::size_t i = 0; i < ENDS.size(); ++i) {
        if (static_cast<std::size_t>(ENDS[i].end) != i) {
            return false;
        }
    }
    return static_cast<std::size_t>(AttemptEnd::Interrupted) + 1 == ENDS.size() &&
           static_cast<std::size_t>(AttemptEnd::NoAccess) ==
               static_cast<std::size_t>(UpdateOutcome::NoAccess);
}
static_assert(InEnumerationOrder());

constexpr auto OUTCOME_COUNT = static_cast<std::size_t>(UpdateOutcome::NoAccess) + 1;

}  // namespace

std::span<const EndRow> EndTable() noexcept
{
    return ENDS;
}

const EndRow& RowOf(AttemptEnd end) noexcept
{
    const auto index = static_cast<std::size_t>(end);
    if (index < ENDS.size()) {
        return ENDS[index];
    }
    // A value from nowhere is still not a pass.
    static constexpr EndRow UNKNOWN{AttemptEnd::NoDevice, "unknown", "Error", EXIT_UNKNOWN, Column::Failed};
    return UNKNOWN;
}

AttemptEnd EndOf(UpdateOutcome outcome) noexcept
{
    // An outcome from nowhere is no end of the table either.
    return static_cast<std::size_t>(outcome) < OUTCOME_COUNT ? static_cast<AttemptEnd>(outcome)
                                                             : static_cast<AttemptEnd>(0xFF);
}

std::optional<UpdateOutcome> OutcomeOf(AttemptEnd end) noexcept
{
    if (static_cast<std::size_t>(end) < OUTCOME_COUNT) {
        return static_cast<UpdateOutcome>(end);
    }
    return std::nullopt;
}

std::optional<AttemptEnd> EndNamed(std::string_view name) noexcept
{
    for (const EndRow& row : ENDS) {
        if (name == EndName(row.end)) {
            return row.end;
        }
    }
    return std::nullopt;
}

const char* EndName(AttemptEnd end) noexcept
{
    const std::optional<UpdateOutcome> outcome = OutcomeOf(end);
    return outcome ? OutcomeName(*outcome) : RowOf(end).name;
}

std::string EndText(AttemptEnd end, const UpdateResult& result)
{
    if (OutcomeOf(end)) {
        return OutcomeText(result);
    }
    if (end == AttemptEnd::Skipped) {
        return std::string(RowOf(end).words) + " " + FormatVersionText(result.release);
    }
    return RowOf(end).words;
}

}  // namespace kestrel

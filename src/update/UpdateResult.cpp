#include "update/UpdateResult.h"

#include <array>
#include <cstddef>
#include <cstdio>

namespace kestrel {
namespace {

using Detail = OutcomeDetail;
using Stage = UpdateStage;

// The one place where the words and names of every outcome stand.
constexpr std::array OUTCOMES{
    OutcomeRow{UpdateOutcome::Success, "success", "Update and Verify OK!", Detail::ChecksumAndRelease, true,
               std::nullopt},
    OutcomeRow{UpdateOutcome::VersionReadError, "version_read_error", "Device version Read Error!",
               Detail::None, true, Stage::CheckRelease},
    OutcomeRow{UpdateOutcome::DowngradeRefused, "downgrade_refused",
               "Device version is higher than File version\nCan't be Updated!", Detail::None, true,
               Stage::CheckRelease},
    OutcomeRow{UpdateOutcome::NotKestrel, "not_kestrel", "not a Kestrel", Detail::ProductCode, true,
               Stage::CheckRelease},
    OutcomeRow{UpdateOutcome::EraseError, "erase_error", "Device Rom Erase error!", Detail::None, true,
               Stage::Erase},
    OutcomeRow{UpdateOutcome::LoadError, "update_error", "Device Rom Update error!", Detail::None, true,
               Stage::Load},
    OutcomeRow{UpdateOutcome::ProgramError, "write_error", "Device Rom Write error!", Detail::None, true,
               Stage::Program},
    OutcomeRow{UpdateOutcome::ChecksumReadError, "checksum_read_error", "Device Checksum Read error!",
               Detail::None, true, Stage::Verify},
    OutcomeRow{UpdateOutcome::ChecksumError, "checksum_error", "Checksum error!", Detail::None, true,
               Stage::Verify},
    OutcomeRow{UpdateOutcome::FirmwareVersionError, "firmware_version_error", "Firmware version error!",
               Detail::None, true, Stage::Finish},
    OutcomeRow{UpdateOutcome::NoDevice, "no_device", "No Kestrel found.", Detail::None, false, std::nullopt},
    OutcomeRow{UpdateOutcome::NoAccess, "no_access", "Kestrel found, but it could not be opened",
               Detail::SystemWords, false, std::nullopt},
};

// Row i is enumerator i, so a lookup is an index and no enumerator lacks a
// row or has two.
constexpr bool InEnumerationOrder()
{
    for (std::size_t i = 0; i < OUTCOMES.size(); ++i) {
        if (static_cast<std::size_t>(OUTCOMES[i].outcome) != i) {
            return false;
        }
    }
    // The loop alone would accept a table that stops early. NoAccess is the last enumerator, with
    // value 10, so the table must have 11 rows; an enumerator added after it has to take its place
    // here.
    return static_cast<std::size_t>(UpdateOutcome::NoAccess) + 1 == OUTCOMES.size();
}
static_assert(InEnumerationOrder());

}  // namespace

std::span<const OutcomeRow> OutcomeTable() noexcept
{
    return OUTCOMES;
}

const OutcomeRow& RowOf(UpdateOutcome outcome) noexcept
{
    const auto index = static_cast<std::size_t>(outcome);
    // The enumeration is stored in a byte, so a cast can yield 11 to 255, which would index past
    // the table.
    if (index < OUTCOMES.size()) {
        return OUTCOMES[index];
    }
    // A value from nowhere is still not a success, and not a run that
    // touched the device.
    static constexpr OutcomeRow UNKNOWN{
        UpdateOutcome::NoDevice, "unknown", "Error", Detail::None, false, std::nullopt};
    // The row's own outcome reads NoDevice whatever value was asked for. Static storage keeps the
    // returned reference valid.
    return UNKNOWN;
}

const char* OutcomeName(UpdateOutcome outcome) noexcept
{
    return RowOf(outcome).name;
}

bool ReachedDevice(UpdateOutcome outcome) noexcept
{
    return RowOf(outcome).reachedDevice;
}

const char* OutcomeCaption(UpdateOutcome outcome) noexcept
{
    return outcome == UpdateOutcome::Success ? CAPTION_OK : CAPTION_ERROR;
}

bool HasMessageBox(UpdateOutcome outcome) noexcept
{
    return ReachedDevice(outcome);
}

std::string OutcomeText(const UpdateResult& result)
{
    const OutcomeRow& row = RowOf(result.outcome);
    std::string text = row.words;
    switch (row.detail) {
    case Detail::None:
        break;
    case Detail::ChecksumAndRelease: {
        char detail[48];
        std::snprintf(detail, sizeof detail, "\nCheckSum:0x%08X\nRelease:0x%04X",
                      static_cast<unsigned>(result.checksumTotal), static_cast<unsigned>(result.release));
        text += detail;
        break;
    }
    case Detail::SystemWords:
        text += ": " + result.failure.Describe();
        break;
    case Detail::ProductCode: {
        char detail[32];
        std::snprintf(detail, sizeof detail, ": product code 0x%04X",
                      static_cast<unsigned>(result.identityBefore ? result.identityBefore->productCode : 0));
        text += detail;
        break;
    }
    }
    return text;
}

const char* StageWord(UpdateStage stage) noexcept
{
    switch (stage) {
    case UpdateStage::CheckRelease:
        return "read-version";
    case UpdateStage::Erase:
        return "erase";
    case UpdateStage::Load:
        return "load";
    case UpdateStage::Program:
        return "program";
    case UpdateStage::Verify:
        return "verify";
    case UpdateStage::Finish:
        return "finish";
    }
    // Reached only by a value outside the enumeration. Without a default case a compiler can warn
    // about a stage that has no word.
    return "?";
}

std::string FailureContext(const UpdateResult& result)
{
    std::string context;
    const auto add = [&context](const std::string& part) {
        if (!context.empty()) {
            context += ": ";
        }
        context += part;
    };
    // Tests whether a block is present, not its number, so block 0 is still named.
    if (result.block) {
        add("block " + std::to_string(*result.block));
    }
    if (result.stage) {
        add(StageWord(*result.stage));
    }
    // An empty operation marks a result with no system failure recorded.
    if (!result.failure.operation.empty()) {
        add(result.failure.Describe());
    }
    return context;
}

std::string OutcomeReport(const UpdateResult& result)
{
    std::string report = OutcomeText(result);
    // SystemWords outcomes already carry the failure in their text, so adding it again would
    // repeat it. A checksum mismatch ends without a recorded failure and gets no parentheses,
    // though its block and step are known.
    if (!result.failure.operation.empty() && RowOf(result.outcome).detail != Detail::SystemWords) {
        report += " (" + FailureContext(result) + ")";
    }
    return report;
}

}  // namespace kestrel

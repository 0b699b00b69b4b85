// The table of outcomes: every enumerator has its row, and the names scripts
// match on cannot collide.
#include "update/UpdateResult.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kestrel {
namespace {

TEST(OutcomeTableTest, EveryOutcomeHasOneRowWithItsOwnName)
{
    // Listed by hand: a new enumerator must be added here, and then to the
    // table, or this fails.
    const UpdateOutcome every[]{UpdateOutcome::Success,          UpdateOutcome::VersionReadError,
                                UpdateOutcome::DowngradeRefused, UpdateOutcome::NotKestrel,
                                UpdateOutcome::EraseError,       UpdateOutcome::LoadError,
                                UpdateOutcome::ProgramError,     UpdateOutcome::ChecksumReadError,
                                UpdateOutcome::ChecksumError,    UpdateOutcome::FirmwareVersionError,
                                UpdateOutcome::NoDevice,         UpdateOutcome::NoAccess};
    std::set<std::string> names;
    std::set<std::string> texts;
    for (const UpdateOutcome outcome : every) {
        const OutcomeRow& row = RowOf(outcome);
        EXPECT_EQ(row.outcome, outcome) << row.name;
        const std::string name = row.name;
        EXPECT_TRUE(names.insert(name).second) << name;
        EXPECT_FALSE(name.empty());
        EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string::npos) << name;
        // No two outcomes read alike to the user either.
        UpdateResult result;
        result.outcome = outcome;
        EXPECT_TRUE(texts.insert(OutcomeText(result)).second) << OutcomeText(result);
    }
    EXPECT_EQ(OutcomeTable().size(), std::size(every));
    EXPECT_STREQ(RowOf(static_cast<UpdateOutcome>(200)).name, "unknown");
    EXPECT_FALSE(ReachedDevice(static_cast<UpdateOutcome>(200)));
}

}  // namespace
}  // namespace kestrel

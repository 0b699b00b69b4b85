// The tables of outcomes and of ends: every enumerator has its row, and the
// names scripts and records match on cannot collide.
#include "update/UpdateResult.h"
#include "update/AttemptEnd.h"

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

TEST(EndTableTest, EveryEndHasOneRowAndANameThatFindsIt)
{
    std::set<std::string> names;
    for (const EndRow& row : EndTable()) {
        const std::string name = EndName(row.end);
        EXPECT_TRUE(names.insert(name).second) << name;
        EXPECT_EQ(EndNamed(name), row.end) << name;
    }
    for (const OutcomeRow& row : OutcomeTable()) {
        EXPECT_EQ(OutcomeOf(EndOf(row.outcome)), row.outcome) << row.name;
        EXPECT_STREQ(EndName(EndOf(row.outcome)), row.name);
    }
    EXPECT_FALSE(EndNamed("unknown"));
    // An outcome from nowhere is no end of the table: not a skip, not a pass.
    const EndRow& nowhere = RowOf(EndOf(static_cast<UpdateOutcome>(OutcomeTable().size())));
    EXPECT_EQ(nowhere.exitCode, EXIT_UNKNOWN);
    EXPECT_FALSE(nowhere.passed);
    EXPECT_EQ(nowhere.column, TallyColumn::Failed);
}

}  // namespace
}  // namespace kestrel

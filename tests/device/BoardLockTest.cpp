// One board, one program: the claim is the kernel's (an flock on the node),
// so it is tried here between real processes on a real file, the holder
// named from the kernel's table of locks.
#include "device/BoardLock.h"

#include "ChildProcess.h"
#include "TempFolder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>

namespace kestrel {
namespace {

class BoardLockTest : public ::testing::Test {
protected:
    BoardLockTest() { std::ofstream(m_strNode) << ""; }

    test::CTempFolder m_folder;
    const std::string m_strNode = (m_folder.Path() / "hidraw7").string();
};

TEST_F(BoardLockTest, ASecondProgramIsRefusedAndToldWhoHoldsItUntilTheHolderEnds)
{
    test::CChildProcess holder(BOARD_LOCK_HOLDER, {m_strNode});
    ASSERT_TRUE(holder.ReadUntil("locked\n")) << holder.Out() << holder.Err();

    const BoardLockResult refused = CBoardLock::Take(m_strNode);
    EXPECT_FALSE(refused.lock);
    EXPECT_TRUE(refused.held);
    EXPECT_TRUE(refused.failure.heldElsewhere);
    const std::string who = "board_lock_holder, pid " + std::to_string(holder.Pid());
    EXPECT_EQ(refused.failure.holder, who);
    EXPECT_EQ(refused.failure.Describe(), "open " + m_strNode + ": held by another program (" + who + ")");

    // And the other way round: a holder here refuses a program started later.
    holder.Signal(SIGKILL);
    holder.Finish();
    const BoardLockResult taken = CBoardLock::Take(m_strNode);
    ASSERT_TRUE(taken.lock) << "the kernel lets go with the process, however it ended";
    test::CChildProcess second(BOARD_LOCK_HOLDER, {m_strNode});
    EXPECT_EQ(second.Finish(), 1);
    EXPECT_NE(second.Out().find("refused: open " + m_strNode + ": held by another program ("),
              std::string::npos)
        << second.Out();
}

TEST_F(BoardLockTest, OneProgramHoldsABoardOnceAndLetsGoWithTheClaim)
{
    std::optional<BoardLockResult> first = CBoardLock::Take(m_strNode);
    ASSERT_TRUE(first->lock);
    EXPECT_TRUE(CBoardLock::Take(m_strNode).held) << "a second open of ours, in the same program";
    first.reset();
    EXPECT_TRUE(CBoardLock::Take(m_strNode).lock);
}

// A node that cannot be opened has no claim to take: the open that follows
// gives the system's reason, not this.
TEST_F(BoardLockTest, ANodeThatCannotBeOpenedIsNotHeld)
{
    const BoardLockResult missing = CBoardLock::Take(m_strNode + "-gone");
    EXPECT_FALSE(missing.lock);
    EXPECT_FALSE(missing.held);
}

}  // namespace
}  // namespace kestrel

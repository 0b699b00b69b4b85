// The reference counting of the sleep inhibitor, against a fake lock that
// records every call and flags any that breaks the backend's contract.
#include "update/SleepInhibitor.h"

#include "FakeSleepBackend.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kestrel {
namespace {

using test::CFakeBackend;
using test::CFakeLock;

// Drives the inhibitor through overlapping, moved, refused, outliving and concurrent holds,
// checking along the way whether the fake lock is held and how often it was taken and dropped. The
// fixture shares one lock object with the backend it gives to the inhibitor, so a test can still
// read the lock's state after the inhibitor is gone. Each test also ends with a check that the
// fake counted no misuse.
class SleepInhibitorTest : public ::testing::Test {
protected:
    std::shared_ptr<CFakeLock> m_pLock = std::make_shared<CFakeLock>();
    // Must stay declared after m_pLock: members initialise in declaration order, and this
    // initialiser copies that pointer.
    std::unique_ptr<CSleepInhibitor> m_pInhibitor =
        std::make_unique<CSleepInhibitor>(std::make_unique<CFakeBackend>(m_pLock));

    void TearDown() override { EXPECT_EQ(m_pLock->m_nMisuses, 0); }
};

TEST_F(SleepInhibitorTest, OverlappingHoldsTakeTheLockOnceAndTheLastOneDropsIt)
{
    auto first = m_pInhibitor->Hold();
    auto second = m_pInhibitor->Hold();
    EXPECT_EQ(m_pLock->m_nAcquires, 1);
    EXPECT_TRUE(m_pLock->IsHeld());

    first.Release();
    EXPECT_TRUE(m_pLock->IsHeld()) << "dropped while an update still runs";
    first.Release();  // a second release of the same hold changes nothing
    EXPECT_TRUE(m_pLock->IsHeld());

    // The temporary is an empty hold, so the count goes from one to zero here.
    second = CSleepInhibitor::CHold();  // assigning over a hold ends it
    EXPECT_FALSE(m_pLock->IsHeld());
    EXPECT_EQ(m_pLock->m_nReleases, 1);

    // The next update takes it afresh.
    {
        const auto third = m_pInhibitor->Hold();
        EXPECT_TRUE(m_pLock->IsHeld());
    }
    EXPECT_EQ(m_pLock->m_nAcquires, 2);
    EXPECT_EQ(m_pLock->m_nReleases, 2);
}

TEST_F(SleepInhibitorTest, AMovedHoldIsReleasedOnceByItsLastOwner)
{
    std::vector<CSleepInhibitor::CHold> holds;
    {
        auto hold = m_pInhibitor->Hold();
        holds.push_back(std::move(hold));
        EXPECT_FALSE(hold.IsActive());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    }
    EXPECT_TRUE(m_pLock->IsHeld()) << "the moved-from hold released the lock";
    holds.push_back(m_pInhibitor->Hold());
    holds.reserve(64);  // moves both holds again
    // Erasing the front move-assigns the second hold over the first, then destroys the emptied
    // tail. The count must go from two to one, not to zero.
    holds.erase(holds.begin());
    EXPECT_TRUE(m_pLock->IsHeld());
    holds.clear();
    EXPECT_FALSE(m_pLock->IsHeld());
    EXPECT_EQ(m_pLock->m_nReleases, 1);
}

TEST_F(SleepInhibitorTest, ARefusedLockLeavesTheHoldsWorkingAndIsTriedAgainByTheNextHold)
{
    // One answer for each attempt: the first Hold is refused, the second granted.
    m_pLock->m_answers = {false, true};
    auto refused = m_pInhibitor->Hold();
    EXPECT_TRUE(refused.IsActive());
    EXPECT_FALSE(m_pLock->IsHeld());

    auto granted = m_pInhibitor->Hold();
    EXPECT_EQ(m_pLock->m_nAcquires, 2);
    EXPECT_TRUE(m_pLock->IsHeld());

    // The refused hold still counts: its end must not drop the other's lock.
    refused.Release();
    EXPECT_TRUE(m_pLock->IsHeld());
    granted.Release();
    EXPECT_FALSE(m_pLock->IsHeld());
    // Two attempts but one release, since the refused one left nothing to drop.
    EXPECT_EQ(m_pLock->m_nReleases, 1);
}

TEST_F(SleepInhibitorTest, AHoldOutlivesTheInhibitorThatGaveIt)
{
    auto hold = m_pInhibitor->Hold();
    m_pInhibitor.reset();
    EXPECT_TRUE(m_pLock->IsHeld());
    hold.Release();
    EXPECT_FALSE(m_pLock->IsHeld());
}

TEST_F(SleepInhibitorTest, HoldsFromManyThreadsKeepTheLockWhileAnyIsActive)
{
    constexpr int THREADS = 6;
    constexpr int ROUNDS = 300;
    std::mutex resultMutex;
    int nUnheld = 0;
    {
        // The jthreads join when this block ends, so the checks below read nUnheld without the
        // mutex and after every hold has ended.
        std::vector<std::jthread> threads;
        threads.reserve(THREADS);
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&] {
                // Counted locally so that the result mutex does not serialise the rounds.
                int nLocalUnheld = 0;
                for (int i = 0; i < ROUNDS; ++i) {
                    const auto hold = m_pInhibitor->Hold();
                    nLocalUnheld += m_pLock->IsHeld() ? 0 : 1;
                }
                const std::lock_guard lock(resultMutex);
                nUnheld += nLocalUnheld;
            });
        }
    }
    EXPECT_EQ(nUnheld, 0) << "an update ran while the lock was down";
    EXPECT_FALSE(m_pLock->IsHeld());
    EXPECT_GE(m_pLock->m_nAcquires, 1);
    // The number of acquires depends on how the holds overlap, from 1 up to 6 * 300 = 1800, so
    // only the balance is exact.
    EXPECT_EQ(m_pLock->m_nAcquires, m_pLock->m_nReleases);
}

}  // namespace
}  // namespace kestrel

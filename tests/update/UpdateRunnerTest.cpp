// The update runner: a run on its own worker, every report handed to the
// front end's thread through the post function, exactly one end, the link's
// other user kept aside until the end has been taken.
#include "update/UpdateRunner.h"

#include "device/virtual/VirtualHidBus.h"
#include "update/FirmwareRelease.h"

#include "FakeSleepBackend.h"
#include "FlashChecks.h"
#include "RecordingObserver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrel {
namespace {

using namespace std::chrono_literals;

constexpr auto LINK_TIMEOUT = 50ms;

// The front end's thread: posted calls queue up until the test runs them.
class CPostQueue {
public:
    PostFn Post()
    {
        return [this](std::function<void()> call) {
            {
                const std::scoped_lock lock(m_mutex);
                m_calls.push_back(std::move(call));
                m_threadsPosting.push_back(std::this_thread::get_id());
            }
            m_posted.notify_all();
        };
    }
    // Runs posted calls until `done` holds; false if nothing came for a while.
    bool RunUntil(const std::function<bool()>& done)
    {
        while (!done()) {
            std::function<void()> call;
            {
                std::unique_lock lock(m_mutex);
                if (!m_posted.wait_for(lock, 30s, [&] { return !m_calls.empty(); })) {
                    return false;
                }
                call = std::move(m_calls.front());
                m_calls.pop_front();
            }
            call();
        }
        return true;
    }
    std::vector<std::thread::id> ThreadsPosting() const
    {
        const std::scoped_lock lock(m_mutex);
        return m_threadsPosting;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_posted;
    std::deque<std::function<void()>> m_calls;
    std::vector<std::thread::id> m_threadsPosting;
};

class CKeeper final : public ILinkKeeper {
public:
    void SetBusy(bool busy) noexcept override { m_busy.push_back(busy); }
    void ShowDeviceLost() override { ++m_nLost; }

    std::vector<bool> m_busy;  // the worker's, read by the test after Wait()
    int m_nLost = 0;
};

// Records, besides what it is told, whether the keeper was still aside when
// the end arrived.
class CEndObserver final : public test::CRecordingObserver {
public:
    CEndObserver(const CKeeper& keeper, test::CFakeLock& sleepLock) : m_keeper(keeper), m_sleepLock(sleepLock)
    {
    }
    void OnRunStarted() override
    {
        m_bAwakeAtStart = m_sleepLock.IsHeld();
        test::CRecordingObserver::OnRunStarted();
    }
    void OnRunEnded(const UpdateResult& result) override
    {
        m_bAwakeAtEnd = m_sleepLock.IsHeld();
        m_bBusyAtEnd = !m_keeper.m_busy.empty() && m_keeper.m_busy.back();
        m_endThread = std::this_thread::get_id();
        test::CRecordingObserver::OnRunEnded(result);
    }
    const CKeeper& m_keeper;
    test::CFakeLock& m_sleepLock;
    bool m_bAwakeAtStart = false;
    bool m_bAwakeAtEnd = false;
    bool m_bBusyAtEnd = false;
    std::thread::id m_endThread;
};

class UpdateRunnerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kestrel->SetRelease(0x0120);
        kestrel->SetReleaseAfterUpdate(FILE_RELEASE);
        bus.Add("/dev/hidraw0", kestrel);
    }

    std::shared_ptr<CVirtualKestrel> kestrel = std::make_shared<CVirtualKestrel>();
    CVirtualHidBus bus;
    CDeviceLink link{bus, LINK_TIMEOUT};
    CPostQueue queue;
    CKeeper keeper;
    std::shared_ptr<test::CFakeLock> sleepLock = std::make_shared<test::CFakeLock>();
    CSleepInhibitor inhibitor{std::make_unique<test::CFakeBackend>(sleepLock)};
    CEndObserver observer{keeper, *sleepLock};
};

TEST_F(UpdateRunnerTest, EveryReportArrivesOnTheFrontEndsThreadAndTheEndOnce)
{
    CUpdateRunner runner(link, EmbeddedFirmware(), queue.Post(), {&keeper, 1ms, &inhibitor});
    ASSERT_TRUE(runner.Start({}, observer));
    EXPECT_FALSE(runner.Start({}, observer)) << "a second run while one runs";

    ASSERT_TRUE(queue.RunUntil([&] { return !observer.Recorded().results.empty(); }));
    runner.Wait();

    const auto seen = observer.Recorded();
    ASSERT_EQ(seen.results.size(), 1U);
    EXPECT_EQ(seen.results[0].outcome, UpdateOutcome::Success);
    EXPECT_EQ(seen.started, 1U);
    EXPECT_EQ(seen.done, 137U);
    EXPECT_EQ(seen.deviceRelease, FILE_RELEASE);
    EXPECT_TRUE(test::FlashHoldsImage(*kestrel));
    // Everything was posted from the worker, and the end ran on this thread.
    for (const std::thread::id poster : queue.ThreadsPosting()) {
        EXPECT_NE(poster, std::this_thread::get_id());
    }
    EXPECT_EQ(observer.m_endThread, std::this_thread::get_id());
    // The keeper stood aside from before the first report until the end had
    // been taken, and only then came back.
    EXPECT_TRUE(observer.m_bBusyAtEnd);
    EXPECT_EQ(keeper.m_busy, (std::vector<bool>{true, false}));
    // The machine was kept awake from before the first report until the end
    // had been taken, and is let go after.
    EXPECT_TRUE(observer.m_bAwakeAtStart);
    EXPECT_TRUE(observer.m_bAwakeAtEnd);
    EXPECT_FALSE(sleepLock->IsHeld());
    EXPECT_EQ(sleepLock->m_nAcquires, 1);

    // The runner takes the next run.
    observer.Reset();
    ASSERT_TRUE(runner.Start({}, observer));
    ASSERT_TRUE(queue.RunUntil([&] { return !observer.Recorded().results.empty(); }));
    EXPECT_EQ(observer.Recorded().results[0].outcome, UpdateOutcome::Success);
}

// At the wire's pace the bar still moves, but the front end's thread is
// woken for progress at most once per period, plus the final progress,
// handed over before the release and the end.
TEST_F(UpdateRunnerTest, ProgressWakesTheFrontEndAtMostOncePerPeriod)
{
    kestrel->SetPacing(300us, 0us);
    CUpdateRunner runner(link, EmbeddedFirmware(), queue.Post(), {&keeper, 0ms, &inhibitor});
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(runner.Start({}, observer));
    ASSERT_TRUE(queue.RunUntil([&] { return !observer.Recorded().results.empty(); }));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    runner.Wait();

    const auto seen = observer.Recorded();
    ASSERT_EQ(seen.results.size(), 1U);
    EXPECT_EQ(seen.results[0].outcome, UpdateOutcome::Success);
    EXPECT_EQ(seen.done, PROGRESS_STEPS);
    EXPECT_GE(seen.progressCalls, 3U) << "the bar did not move during the run";
    const auto periods = static_cast<unsigned>(elapsed / HAND_OVER_PERIOD);
    EXPECT_LE(seen.progressCalls, periods + 3U) << "over " << periods << " periods";
}

TEST_F(UpdateRunnerTest, TheRequestReachesTheUpdate)
{
    kestrel->SetRelease(0x0131);
    const auto other = std::make_shared<CVirtualKestrel>();
    other->SetRelease(0x0131);
    bus.Add("/dev/hidraw1", other);

    // Without allowOlder the first Kestrel is refused; with it and a path,
    // the second one is updated and the first is left alone.
    UpdateResult refused = RunUpdate(link, EmbeddedFirmware(), {}, observer, {nullptr, 0ms, &inhibitor});
    EXPECT_EQ(refused.outcome, UpdateOutcome::DowngradeRefused);
    EXPECT_EQ(refused.devicePath, "/dev/hidraw0");

    kestrel->ClearLog();
    const UpdateResult updated =
        RunUpdate(link, EmbeddedFirmware(), UpdateRequest{true, std::string("/dev/hidraw1"), false}, observer,
                  {nullptr, 0ms, &inhibitor});
    EXPECT_EQ(updated.outcome, UpdateOutcome::Success);
    EXPECT_EQ(updated.devicePath, "/dev/hidraw1");
    EXPECT_TRUE(test::FlashHoldsImage(*other));
    EXPECT_EQ(kestrel->State().writeAttempts, 0U);
}

TEST_F(UpdateRunnerTest, NoKestrelAndNoAccessEndWithoutTouchingAnything)
{
    kestrel->Unplug();
    const UpdateResult none = RunUpdate(link, EmbeddedFirmware(), {}, observer, {&keeper, 0ms, &inhibitor});
    EXPECT_EQ(none.outcome, UpdateOutcome::NoDevice);
    EXPECT_FALSE(HasMessageBox(none.outcome));
    EXPECT_EQ(keeper.m_nLost, 1);

    kestrel->Plug();
    bus.SetOpenable("/dev/hidraw0", false);
    const UpdateResult denied = RunUpdate(link, EmbeddedFirmware(), {}, observer, {&keeper, 0ms, &inhibitor});
    EXPECT_EQ(denied.outcome, UpdateOutcome::NoAccess);
    EXPECT_TRUE(denied.failure.permissionDenied);
    EXPECT_EQ(denied.devicePath, "/dev/hidraw0");
    EXPECT_EQ(OutcomeText(denied),
              "Kestrel found, but it could not be opened: open /dev/hidraw0: Permission denied "
              "(error 13)");
    EXPECT_EQ(kestrel->State().writeAttempts, 0U);
    EXPECT_EQ(observer.Recorded().results.size(), 2U);
    EXPECT_EQ(keeper.m_busy, (std::vector<bool>{true, false, true, false}));
}

// A front end that goes away while the run's end is still to be delivered
// neither hangs nor cuts the update short.
TEST_F(UpdateRunnerTest, ShutdownWithTheEndUndeliveredLetsTheRunFinish)
{
    {
        CUpdateRunner runner(link, EmbeddedFirmware(), [](const std::function<void()>&) {},
                             {&keeper, 0ms, &inhibitor});
        ASSERT_TRUE(runner.Start({}, observer));
        // Nothing posted is ever run; the destructor must still return.
    }
    EXPECT_TRUE(test::FlashHoldsImage(*kestrel));
    EXPECT_EQ(kestrel->State().finishes, 1U);
    EXPECT_TRUE(observer.Recorded().results.empty());
    EXPECT_EQ(keeper.m_busy, (std::vector<bool>{true, false}));
}

// A failed run lets the machine sleep again just as a good one does.
TEST_F(UpdateRunnerTest, AFailedRunReleasesTheSleepLock)
{
    kestrel->CorruptChecksum(3);
    const UpdateResult failed = RunUpdate(link, EmbeddedFirmware(), {}, observer, {&keeper, 0ms, &inhibitor});
    EXPECT_EQ(failed.outcome, UpdateOutcome::ChecksumError);
    EXPECT_TRUE(observer.m_bAwakeAtEnd);
    EXPECT_FALSE(sleepLock->IsHeld());
    EXPECT_EQ(sleepLock->m_nAcquires, 1);
    EXPECT_EQ(sleepLock->m_nReleases, 1);
    EXPECT_EQ(sleepLock->m_nMisuses, 0);
}

}  // namespace
}  // namespace kestrel

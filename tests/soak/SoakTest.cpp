// A thousand plug and unplug cycles of the virtual Kestrel under the window's
// own controller (its monitor and its runner), with Update clicks at random
// points of the cycle: before the monitor has identified the device, after
// it, with the device pulled at a random report of the run, and after the
// device is gone. Every cycle must end with the window in the state the
// cycle calls for, exactly one message per update, the desktop's indicator
// started once per run and cleared, no handle open once the device is gone,
// and memory in use must not grow from cycle to cycle.
//
// The random plan is seeded, so a failing cycle repeats; KESTREL_SOAK_SEED
// and KESTREL_SOAK_CYCLES change seed and length.

#include "FlashChecks.h"
#include "SoakView.h"
#include "UpdateTraffic.h"

#include "device/Release.h"
#include "device/virtual/VirtualHidBus.h"
#include "device/virtual/VirtualKestrel.h"
#include "frontend/UpdateFirmwareController.h"
#include "frontend/WindowTexts.h"
#include "update/FirmwarePackage.h"
#include "update/FirmwareRelease.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <malloc.h>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTREL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KESTREL_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define KESTREL_THREAD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KESTREL_THREAD_SANITIZED 1
#endif
#endif

#ifdef KESTREL_SANITIZED
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace kestrel::soak {
namespace {

// Fast passes keep a thousand cycles within seconds; nothing in the
// monitor's logic depends on the length of its sleeps.
constexpr MonitorTimings FAST_TIMINGS{std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
#ifdef KESTREL_THREAD_SANITIZED
// ThreadSanitizer makes every lock of a whole update some ten times dearer;
// the interleavings it watches for come from the cycles' plugs, unplugs and
// clicks, which fewer cycles still run through many times over.
constexpr std::size_t DEFAULT_CYCLES = 400;
#else
constexpr std::size_t DEFAULT_CYCLES = 1000;
#endif
constexpr std::size_t WARM_UP_CYCLES = 50;
// Allowed drift of the bytes in use between the end of warm-up and the end:
// far below what one cycle allocating for good would add over the rest.
constexpr std::size_t MEMORY_TOLERANCE = std::size_t{64} * 1024;
constexpr std::uint16_t OLD_RELEASE = 0x0120;
constexpr std::uint16_t NEWER_RELEASE = FILE_RELEASE + 1;

std::size_t EnvOr(const char* name, std::size_t fallback)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : fallback;
}

// Heap bytes the program holds now (the sanitizers' allocator replaces
// malloc's, so it is asked instead).
std::size_t BytesInUse()
{
#ifdef KESTREL_SANITIZED
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

enum class Click { NONE, BEFORE_IDENTIFICATION, WHILE_HELD, UNPLUG_DURING_UPDATE, AFTER_LOSS };

// The bus the controller is given: the virtual one, with a look at every
// report before the device takes it.
class CHookedBus final : public IHidBus {
public:
    // True from the hook: done with, removed.
    using WriteHook = std::function<bool(const Report& report)>;

    explicit CHookedBus(IHidBus& inner) : m_inner(inner) {}

    void SetWriteHook(WriteHook hook)
    {
        const std::scoped_lock lock(m_mutex);
        m_hook = std::move(hook);
    }

    std::vector<HidInterfaceInfo> Enumerate() override { return m_inner.Enumerate(); }
    HidOpenResult Open(const HidInterfaceInfo& info) override
    {
        HidOpenResult result = m_inner.Open(info);
        if (result.device) {
            result.device = std::make_unique<CHookedDevice>(std::move(result.device), *this);
        }
        return result;
    }

private:
    class CHookedDevice final : public IHidDevice {
    public:
        CHookedDevice(HidDevicePtr inner, CHookedBus& bus) : m_inner(std::move(inner)), m_bus(bus) {}
        IoResult WriteReport(std::span<const std::uint8_t, REPORT_SIZE> report) override
        {
            m_bus.BeforeWrite(report);
            return m_inner->WriteReport(report);
        }
        IoResult ReadReport(std::span<std::uint8_t, REPORT_SIZE> report,
                            std::chrono::milliseconds timeout) override
        {
            return m_inner->ReadReport(report, timeout);
        }
        std::size_t DiscardPendingInput() override { return m_inner->DiscardPendingInput(); }

    private:
        HidDevicePtr m_inner;
        CHookedBus& m_bus;
    };

    void BeforeWrite(std::span<const std::uint8_t, REPORT_SIZE> bytes)
    {
        const std::scoped_lock lock(m_mutex);
        if (m_hook) {
            Report report{};
            std::ranges::copy(bytes, report.begin());
            if (m_hook(report)) {
                m_hook = nullptr;
            }
        }
    }

    IHidBus& m_inner;
    std::mutex m_mutex;
    WriteHook m_hook;
};

class SoakTest : public ::testing::Test {
protected:
    SoakTest()
    {
        m_device->SetReleaseAfterUpdate(FILE_RELEASE);
        m_device->Unplug();
        m_bus.Add("/dev/hidraw-soak", m_device);
        m_controller.OnInitDialog();
    }

    // The Update click, run to the end of its box. False when the device was
    // not found (no box).
    bool ClickUpdate(std::optional<std::size_t> unplugAtWrite = std::nullopt)
    {
        if (unplugAtWrite) {
            // Counted from the run's first report, its read-version: the
            // monitor holds an identified board and sends only keep-alives.
            m_hookedBus.SetWriteHook([this, index = *unplugAtWrite](const Report& report) {
                if (ParseFrame(report) != CMD_READ_VERSION) {
                    return false;
                }
                m_device->ClearLog();
                m_device->UnplugAtWrite(index);
                return true;
            });
        }
        m_controller.OnBnClickedUpdate(false);
        EXPECT_TRUE(m_controller.IsBusy()) << "the click started no run";
        EXPECT_TRUE(m_view.RunUntil([this](const WindowState& /*state*/) { return !m_controller.IsBusy(); }))
            << "the run did not end";
        m_hookedBus.SetWriteHook(nullptr);
        return !m_view.State().boxes.empty();
    }

    void WaitUntilIdentified()
    {
        const std::string version = FormatVersionText(NormalizeRelease(m_device->State().release));
        ASSERT_TRUE(m_view.RunUntil([&](const WindowState& state) {
            return state.device == DEVICE_NAME_TEXT && state.deviceVersion == version && state.bUpdateEnabled;
        })) << "the monitor did not show the device as "
            << version;
    }

    void WaitUntilLost()
    {
        ASSERT_TRUE(m_view.RunUntil([](const WindowState& state) {
            return state.device.empty() && state.deviceVersion.empty() && !state.bUpdateEnabled &&
                   state.progress == 0;
        })) << "the monitor did not clear the window after the device was unplugged";
    }

    // Exactly one message, after the busy cursor ended, and the desktop's
    // indicator started once and cleared; with `error` given, an error with
    // that outcome, otherwise the outcome an intact device gets.
    void ExpectOneMessage(const std::optional<UpdateOutcome>& error)
    {
        WindowState& state = m_view.State();
        ASSERT_EQ(state.boxes.size(), 1U) << "an update must end in exactly one message";
        EXPECT_FALSE(state.bWaitCursor);
        EXPECT_EQ(state.nIndicatorStarts, 1) << "the desktop's indicator must start once per run";
        EXPECT_FALSE(state.bIndicatorShown);
        const MessageBox& box = state.boxes.front();
        UpdateResult expected;
        if (error) {
            ++(*error == UpdateOutcome::DowngradeRefused ? m_nRefused : m_nUnplugged);
            expected.outcome = *error;
        } else if (m_device->State().release == NEWER_RELEASE) {
            ++m_nRefused;
            expected.outcome = UpdateOutcome::DowngradeRefused;
        } else {
            ++m_nSucceeded;
            expected.outcome = UpdateOutcome::Success;
            expected.checksumTotal = test::TableSum(EmbeddedFirmware());
            expected.release = FILE_RELEASE;
            EXPECT_EQ(state.progress, PROGRESS_STEPS);
            EXPECT_EQ(state.deviceVersion, FormatVersionText(FILE_RELEASE));
            EXPECT_TRUE(test::FlashHoldsImage(*m_device));
        }
        EXPECT_EQ(box.caption, expected.outcome == UpdateOutcome::Success ? CAPTION_OK : CAPTION_ERROR);
        EXPECT_EQ(box.text, OutcomeText(expected));
        state.boxes.clear();
        state.nIndicatorStarts = 0;
    }

    void RunCycle(std::mt19937& random, std::size_t cycle)
    {
        static constexpr std::array<std::uint16_t, 10> RELEASES{
            OLD_RELEASE, OLD_RELEASE, OLD_RELEASE,  OLD_RELEASE,  OLD_RELEASE,
            OLD_RELEASE, OLD_RELEASE, RELEASE_NONE, FILE_RELEASE, NEWER_RELEASE};
        static constexpr std::array<Click, 20> CLICKS{Click::NONE,
                                                      Click::NONE,
                                                      Click::NONE,
                                                      Click::NONE,
                                                      Click::NONE,
                                                      Click::BEFORE_IDENTIFICATION,
                                                      Click::BEFORE_IDENTIFICATION,
                                                      Click::BEFORE_IDENTIFICATION,
                                                      Click::WHILE_HELD,
                                                      Click::WHILE_HELD,
                                                      Click::WHILE_HELD,
                                                      Click::WHILE_HELD,
                                                      Click::WHILE_HELD,
                                                      Click::UNPLUG_DURING_UPDATE,
                                                      Click::UNPLUG_DURING_UPDATE,
                                                      Click::UNPLUG_DURING_UPDATE,
                                                      Click::UNPLUG_DURING_UPDATE,
                                                      Click::UNPLUG_DURING_UPDATE,
                                                      Click::AFTER_LOSS,
                                                      Click::AFTER_LOSS};
        // The first cycle runs a whole update, so warm-up has seen the
        // largest logs there are.
        const Click click = cycle == 0 ? Click::WHILE_HELD : CLICKS[random() % CLICKS.size()];
        const std::uint16_t release = cycle == 0 ? OLD_RELEASE : RELEASES[random() % RELEASES.size()];
        const std::size_t unplugAt = random() % test::TOTAL_WRITES;
        SCOPED_TRACE(testing::Message()
                     << "cycle " << cycle << ", click " << static_cast<int>(click) << ", release 0x"
                     << std::hex << release << std::dec << ", unplug at write " << unplugAt);

        m_device->ClearLog();
        m_device->SetRelease(release);
        m_device->Plug();

        if (click == Click::BEFORE_IDENTIFICATION) {
            ASSERT_TRUE(ClickUpdate()) << "a plugged device was not found";
            ASSERT_NO_FATAL_FAILURE(ExpectOneMessage(std::nullopt));
        }
        ASSERT_NO_FATAL_FAILURE(WaitUntilIdentified());

        if (click == Click::WHILE_HELD) {
            ASSERT_TRUE(ClickUpdate());
            ASSERT_NO_FATAL_FAILURE(ExpectOneMessage(std::nullopt));
            ASSERT_NO_FATAL_FAILURE(WaitUntilIdentified());
        } else if (click == Click::UNPLUG_DURING_UPDATE) {
            ASSERT_TRUE(ClickUpdate(unplugAt));
            const bool bRefused = release == NEWER_RELEASE && unplugAt > 0;
            ASSERT_NO_FATAL_FAILURE(ExpectOneMessage(bRefused
                                                         ? UpdateOutcome::DowngradeRefused
                                                         : test::OutcomeForFailedWrite(m_traffic, unplugAt)));
        }

        m_device->Unplug();
        ASSERT_NO_FATAL_FAILURE(WaitUntilLost());
        EXPECT_EQ(m_bus.OpenHandles(), 0U) << "a handle stayed open after the device was lost";

        if (click == Click::AFTER_LOSS) {
            ++m_nNotFound;
            EXPECT_FALSE(ClickUpdate()) << "an unplugged device was found";
            EXPECT_FALSE(m_view.State().bUpdateEnabled);
            EXPECT_FALSE(m_view.State().bWaitCursor);
            EXPECT_FALSE(m_view.State().bIndicatorShown);
            m_view.State().nIndicatorStarts = 0;
            EXPECT_EQ(m_bus.OpenHandles(), 0U);
        }
    }

    const std::vector<test::ExpectedReport> m_traffic = test::ExpectedTraffic(EmbeddedFirmware());
    std::shared_ptr<CVirtualKestrel> m_device = std::make_shared<CVirtualKestrel>();
    CVirtualHidBus m_bus;
    CHookedBus m_hookedBus{m_bus};
    CSoakView m_view;
    // After what it uses: stops first. No stand-aside pause: the link's lock
    // is what keeps a keep-alive in flight away from the run.
    CUpdateFirmwareController m_controller{m_hookedBus, m_view, m_view.MakeIndicator(), FAST_TIMINGS,
                                           std::chrono::milliseconds(0)};

    std::size_t m_nSucceeded = 0;
    std::size_t m_nUnplugged = 0;
    std::size_t m_nRefused = 0;
    std::size_t m_nNotFound = 0;
};

TEST_F(SoakTest, PlugUnplugAndUpdateCyclesEndInTheRightStateWithoutLeaks)
{
    const std::size_t cycles = std::max(EnvOr("KESTREL_SOAK_CYCLES", DEFAULT_CYCLES), WARM_UP_CYCLES + 1);
    std::mt19937 random(static_cast<std::mt19937::result_type>(EnvOr("KESTREL_SOAK_SEED", 20240611)));

    std::size_t baseline = 0;
    for (std::size_t cycle = 0; cycle < cycles && !HasFailure(); ++cycle) {
        RunCycle(random, cycle);
        if (cycle + 1 == WARM_UP_CYCLES) {
            baseline = BytesInUse();
        }
    }
    ASSERT_FALSE(HasFailure());
    const std::size_t end = BytesInUse();
    std::printf(
        "%zu cycles: %zu updates succeeded, %zu ended by the unplug, %zu refused, %zu clicks without a "
        "device; bytes in use %zu after warm-up, %zu at the end\n",
        cycles, m_nSucceeded, m_nUnplugged, m_nRefused, m_nNotFound, baseline, end);
    EXPECT_LE(end, baseline + MEMORY_TOLERANCE)
        << "bytes in use grew from " << baseline << " after warm-up to " << end << " after " << cycles
        << " cycles";
    m_controller.Shutdown();
    EXPECT_EQ(m_bus.OpenHandles(), 0U);
}

}  // namespace
}  // namespace kestrel::soak

// libFuzzer target: a device that answers anything, late, never, or drops
// off the bus, driven by the fuzz input (FuzzScript.h), against the monitor's
// identification and a complete update as the Update click runs it. Holds
// the host to its promises: no crash, every update ends in exactly one
// message after the busy cursor is gone, every read waits no longer than the
// link's bound, no run does more I/O than a complete one allows, and a run
// that says OK has really written the image and verified every block by the
// answer to that block's own checksum request.

#include "FuzzCheck.h"
#include "FuzzScript.h"
#include "RecordingView.h"
#include "ScriptedHidBus.h"
#include "UpdateTraffic.h"

#include "device/DeviceGlobals.h"
#include "device/KestrelIds.h"
#include "device/Release.h"
#include "monitor/DeviceMonitor.h"
#include "update/FirmwareRelease.h"
#include "update/FirmwareUpdater.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kestrel::fuzz {
namespace {

// Short, so that an answer the script withholds costs nothing; the bound is
// checked on every read, not timed.
constexpr std::chrono::milliseconds READ_BOUND{1};
constexpr std::uint16_t FOREIGN_PRODUCT_CODE = 0x0042;

class CSilentMonitorView final : public IMonitorView {
public:
    void SetDeviceText(const std::string& /*text*/) override {}
    void SetDeviceVersionText(const std::string& /*text*/) override {}
    void EnableUpdate(bool /*enable*/) override {}
    void SetProgressPos(int /*position*/) override {}
};

void CheckIdentification(CDeviceMonitor& monitor, CDeviceLink::CSession& session, const CScriptedHidBus& bus)
{
    const IoAccount before = bus.Account();
    const bool bIdentified = monitor.IdentifyDevice(session);
    const IoAccount& after = bus.Account();

    FUZZ_CHECK(after.writes - before.writes == 1, "identification wrote other than one request");
    FUZZ_CHECK(after.reads - before.reads <= 1, "identification read more than one answer");
    const bool bAnswered = after.reads > before.reads && after.bLastReadOk;
    const bool bKestrel = bAnswered && DecodeProductCode(after.lastAnswer) == DEVICE_PRODUCT_CODE;
    FUZZ_CHECK(bIdentified == bKestrel, "identification disagrees with the answer's product code");
    if (bAnswered) {
        FUZZ_CHECK(g_deviceRelease == NormalizeRelease(DecodeRelease(after.lastAnswer)),
                   "identification stored another release than the answer's");
    }
}

bool IsKnownFailure(const std::string& text)
{
    static const std::array<std::string, 8> failures{
        MSG_VERSION_READ_ERROR, MSG_DOWNGRADE,           MSG_ERASE_ERROR,    MSG_UPDATE_ERROR,
        MSG_WRITE_ERROR,        MSG_CHECKSUM_READ_ERROR, MSG_CHECKSUM_ERROR, MSG_FIRMWARE_VERSION_ERROR};
    return std::ranges::find(failures, text) != failures.end();
}

void CheckUpdate(const CRecordingView& view, const IoAccount& before, const IoAccount& after,
                 const DeviceSetup& setup, const CVirtualKestrel& device)
{
    using Event = CRecordingView::Event;
    FUZZ_CHECK(view.m_boxes.size() == 1, "the update did not end in exactly one message");
    FUZZ_CHECK(view.Count(Event::BEGIN_WAIT) == 1 && view.Count(Event::END_WAIT) == 1,
               "the busy cursor was not shown once and ended once");
    const auto endWait = std::ranges::find(view.m_events, Event::END_WAIT);
    const auto message = std::ranges::find(view.m_events, Event::MESSAGE);
    FUZZ_CHECK(endWait < message && message + 1 == view.m_events.end(),
               "the message was not the last thing, after the busy cursor ended");

    FUZZ_CHECK(after.writes - before.writes <= test::TOTAL_WRITES, "more writes than a complete update");
    // Each answer is read at most once, each read of the link that gets
    // nothing ends its Receive (one per answered request, and a second one
    // for a block's checksum), and a scripted stand-in may take a read.
    FUZZ_CHECK(after.reads - before.reads <=
                   2 * test::TOTAL_READS + BLOCK_COUNT + (after.faults - before.faults),
               "more reads than the answers of a complete update and one vain wait per Receive");

    if (view.Count(Event::RANGE) == 0) {
        FUZZ_CHECK(view.m_nPos == CRecordingView::INITIAL_POS, "progress moved before its range was set");
    } else {
        FUZZ_CHECK(view.m_nLower == 0 && view.m_nUpper == PROGRESS_STEPS, "wrong progress range");
        FUZZ_CHECK(view.m_nPos >= 0 && view.m_nPos <= PROGRESS_STEPS, "progress outside its range");
    }

    const CRecordingView::Box& box = view.m_boxes.front();
    const bool bSucceeded = box.caption == CAPTION_OK;
    if (bSucceeded) {
        FUZZ_CHECK(box.text == FormatSuccessText(g_checksumTotal, g_deviceRelease), "wrong success text");
        FUZZ_CHECK(view.m_nPos == PROGRESS_STEPS, "success without a full progress bar");
        const std::vector<std::uint8_t> flash = device.Flash();
        FUZZ_CHECK(std::ranges::equal(flash, EmbeddedFirmware().image), "success, but the flash is not the image");
        // Every block verified by the device's answer to its own request (or
        // input nobody asked for, which the host cannot tell apart), and it
        // matched.
        const auto& exchanges = after.checksumExchanges;
        FUZZ_CHECK(exchanges.size() - before.checksumExchanges.size() == BLOCK_COUNT,
                   "success without one checksum exchange per block");
        for (std::size_t i = before.checksumExchanges.size(); i < exchanges.size(); ++i) {
            const ChecksumExchange& exchange = exchanges[i];
            FUZZ_CHECK(exchange.bAnswered, "success although a checksum request went unanswered");
            FUZZ_CHECK(!exchange.answerOf || *exchange.answerOf == exchange.request,
                       "a block was verified by the answer to another request");
            FUZZ_CHECK(exchange.address % BLOCK_SIZE == 0 && exchange.address / BLOCK_SIZE < BLOCK_COUNT,
                       "a checksum request for no block");
            FUZZ_CHECK(exchange.checksum == EmbeddedFirmware().ExpectedChecksum(exchange.address / BLOCK_SIZE),
                       "success although the device reported a wrong checksum");
        }
    } else {
        FUZZ_CHECK(box.caption == CAPTION_ERROR && IsKnownFailure(box.text), "a message that is not the updater's");
    }

    if (after.faults == 0) {
        // Nothing went wrong anywhere: only the downgrade guard may refuse.
        const bool bRefused = setup.release == 0x0131 && !setup.bShift;
        FUZZ_CHECK(bSucceeded != bRefused, "a clean run did not end as it must");
        FUZZ_CHECK(bRefused ? box.text == MSG_DOWNGRADE : after.writes - before.writes == test::TOTAL_WRITES,
                   "a clean run did not do exactly a complete update's I/O");
    }
}

}  // namespace
}  // namespace kestrel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace kestrel;
    using namespace kestrel::fuzz;

    CFuzzScript script({data, size});
    const DeviceSetup setup = script.Setup();
    g_deviceProductCode = 0;
    g_deviceRelease = 0;
    g_checksumTotal = 0;

    auto device = std::make_shared<CVirtualKestrel>();
    device->SetRelease(setup.release);
    if (setup.bForeignProduct) {
        device->SetProductCode(FOREIGN_PRODUCT_CODE);
    }
    CVirtualHidBus inner;
    inner.Add("/dev/hidraw-fuzz", device);
    CScriptedHidBus bus(inner, *device, script, READ_BOUND);
    {
        CDeviceLink link(bus, READ_BOUND);
        auto session = link.Acquire();
        FUZZ_CHECK(session.FindDevice(), "the device was not found");
        if (!setup.bSkipIdentification) {
            CSilentMonitorView monitorView;
            CDeviceMonitor monitor(link, monitorView);
            CheckIdentification(monitor, session, bus);
        }

        // The Update click: a fresh discovery, then the run.
        if (session.FindDevice()) {
            CRecordingView view;
            view.Reset();
            view.m_bShift = setup.bShift;
            CFirmwareUpdater updater(view);
            const IoAccount before = bus.Account();
            updater.UpdateFirmware(session, EmbeddedFirmware());
            CheckUpdate(view, before, bus.Account(), setup, *device);
        } else {
            FUZZ_CHECK(!device->IsPlugged(), "a plugged device was not found again");
        }
    }
    FUZZ_CHECK(inner.OpenHandles() == 0, "a handle outlived the link");
    return 0;
}

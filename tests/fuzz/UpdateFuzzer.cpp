// libFuzzer target: a device that answers anything, late, never, or drops
// off the bus, driven by the fuzz input (FuzzScript.h), against the monitor's
// identification and a complete update as the Update click runs it. Holds
// the host to its promises: no crash, every run starts once and ends once,
// in a message, with nothing reported after its end, every read waits no
// longer than the link's bound, no run does more I/O than a complete one
// allows, and a run that says OK has really written the image and verified
// every block by the answer to that block's own checksum request.

#include "FlashDifference.h"
#include "FuzzCheck.h"
#include "FuzzScript.h"
#include "RecordingObserver.h"
#include "ScriptedHidBus.h"
#include "UpdateTraffic.h"

#include "device/KestrelIds.h"
#include "device/Release.h"
#include "update/FirmwarePackage.h"
#include "update/FirmwareRelease.h"
#include "update/UpdateRun.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kestrel::fuzz {
namespace {

// Short, so that an answer the script withholds costs nothing; the bound is
// checked on every read, not timed.
constexpr std::chrono::milliseconds READ_BOUND{1};
constexpr std::uint16_t FOREIGN_PRODUCT_CODE = 0x0042;

// Records the run, and holds it to its order as it goes: everything between
// the start and the one end, progress only forward within its range.
class CCheckingObserver final : public test::CRecordingObserver {
public:
    void OnStage(UpdateStage stage, unsigned block) override
    {
        CheckInsideTheRun();
        CRecordingObserver::OnStage(stage, block);
    }
    void OnProgress(unsigned done, unsigned total) override
    {
        CheckInsideTheRun();
        FUZZ_CHECK(total == PROGRESS_STEPS, "wrong progress range");
        FUZZ_CHECK(done <= total, "progress outside its range");
        const std::optional<unsigned> last = Recorded().done;
        FUZZ_CHECK(!last || done >= *last, "progress went backwards");
        CRecordingObserver::OnProgress(done, total);
    }
    void OnDeviceRelease(std::uint16_t release) override
    {
        CheckInsideTheRun();
        CRecordingObserver::OnDeviceRelease(release);
    }
    void OnRunStarted() override
    {
        FUZZ_CHECK(Recorded().started == 0, "the run started twice");
        CRecordingObserver::OnRunStarted();
    }
    void OnRunEnded(const UpdateResult& result) override
    {
        CheckInsideTheRun();
        CRecordingObserver::OnRunEnded(result);
    }

private:
    void CheckInsideTheRun() const
    {
        const Snapshot recorded = Recorded();
        FUZZ_CHECK(recorded.started == 1 && recorded.results.empty(), "a report outside the run");
    }
};

void CheckIdentification(CDeviceLink::CSession& session, const CScriptedHidBus& bus)
{
    const IoAccount before = bus.Account();
    const std::optional<DeviceIdentity> identity = IdentifyDevice(session);
    const IoAccount& after = bus.Account();

    FUZZ_CHECK(after.writes - before.writes == 1, "identification wrote other than one request");
    FUZZ_CHECK(after.reads - before.reads <= 1, "identification read more than one answer");
    const bool bAnswered = after.reads > before.reads && after.bLastReadOk;
    FUZZ_CHECK(identity.has_value() == bAnswered, "identification disagrees with whether an answer came");
    if (bAnswered) {
        FUZZ_CHECK(identity->IsKestrel() == (DecodeProductCode(after.lastAnswer) == DEVICE_PRODUCT_CODE),
                   "identification disagrees with the answer's product code");
        FUZZ_CHECK(identity->release == NormalizeRelease(DecodeRelease(after.lastAnswer)),
                   "identification returned another release than the answer's");
        const std::optional<DeviceIdentity>& known = session.KnownIdentity();
        FUZZ_CHECK(known && known->productCode == identity->productCode &&
                       known->release == identity->release,
                   "identification did not keep what it read on the link");
    }
}

void CheckUpdate(const CCheckingObserver& observer, const UpdateResult& returned, const IoAccount& before,
                 const IoAccount& after, const DeviceSetup& setup, const CVirtualKestrel& device)
{
    const CCheckingObserver::Snapshot recorded = observer.Recorded();
    FUZZ_CHECK(recorded.started == 1 && recorded.results.size() == 1,
               "the run did not start once and end once");
    const UpdateResult& result = recorded.results.front();
    FUZZ_CHECK(result.outcome == returned.outcome, "the run reported another end than it returned");
    FUZZ_CHECK(HasMessageBox(result.outcome), "a run on a found device did not end in a message");
    FUZZ_CHECK(result.Succeeded() ? !result.stage : result.stage == RowOf(result.outcome).stage,
               "the run stopped in another step than its outcome names");

    FUZZ_CHECK(after.writes - before.writes <= test::TOTAL_WRITES, "more writes than a complete update");
    // Each answer is read at most once, each read of the link that gets
    // nothing ends its Receive (one per answered request, and a second one
    // for a block's checksum), and a scripted stand-in may take a read.
    FUZZ_CHECK(after.reads - before.reads <=
                   2 * test::TOTAL_READS + BLOCK_COUNT + (after.faults - before.faults),
               "more reads than the answers of a complete update and one vain wait per Receive");

    const bool bSucceeded = result.Succeeded();
    if (bSucceeded) {
        FUZZ_CHECK(recorded.done == PROGRESS_STEPS, "success without a full progress bar");
        FUZZ_CHECK(result.checksumTotal == test::TableSum(EmbeddedFirmware()),
                   "success with another checksum total than the table's");
        if (after.bLastReadOk) {
            // The release re-read is the run's last answer.
            FUZZ_CHECK(result.release == DecodeRelease(after.lastAnswer),
                       "success with another release than the device's last answer");
        }
        const auto flashDifference = test::FlashDifference(device.State().flash, EmbeddedFirmware().image);
        const std::string notTheImage =
            "success, but the flash is not the image: " + flashDifference.value_or("");
        FUZZ_CHECK(!flashDifference, notTheImage.c_str());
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
            FUZZ_CHECK(exchange.checksum ==
                           EmbeddedFirmware().ExpectedChecksum(exchange.address / BLOCK_SIZE),
                       "success although the device reported a wrong checksum");
        }
    }

    // Another product's board is never erased: whatever the script did, a
    // run that knew its code went no further than the release check.
    const std::optional<DeviceIdentity>& known = result.identityBefore;
    if (known && !known->IsKestrel()) {
        // Refused, unless its release check could not even be asked.
        FUZZ_CHECK(result.outcome == UpdateOutcome::NotKestrel ||
                       result.outcome == UpdateOutcome::VersionReadError,
                   "another product's board was not refused");
        FUZZ_CHECK(after.writes - before.writes <= 1, "another product's board heard more than read-version");
    }

    if (after.faults == 0) {
        // Nothing went wrong anywhere: only the guards may refuse.
        const bool bForeign = setup.bForeignProduct;
        const bool bRefused = bForeign || (setup.release == 0x0131 && !setup.bShift);
        FUZZ_CHECK(bSucceeded != bRefused, "a clean run did not end as it must");
        FUZZ_CHECK(bRefused ? result.outcome ==
                                  (bForeign ? UpdateOutcome::NotKestrel : UpdateOutcome::DowngradeRefused)
                            : after.writes - before.writes == test::TOTAL_WRITES,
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
        {
            auto session = link.Acquire();
            FUZZ_CHECK(session.FindDevice().Found(), "the device was not found");
            if (!setup.bSkipIdentification) {
                CheckIdentification(session, bus);
            }
        }

        // The Update click: a fresh discovery, then the run.
        CCheckingObserver observer;
        const IoAccount before = bus.Account();
        const bool bPluggedBefore = device->IsPlugged();
        const UpdateResult result =
            RunUpdate(link, EmbeddedFirmware(), {setup.bShift, std::nullopt, false}, observer);
        if (ReachedDevice(result.outcome)) {
            CheckUpdate(observer, result, before, bus.Account(), setup, *device);
        } else {
            FUZZ_CHECK(!bPluggedBefore && result.outcome == UpdateOutcome::NoDevice,
                       "a plugged device was not found again");
            FUZZ_CHECK(observer.Recorded().results.size() == 1, "a run without a device did not end once");
        }
    }
    FUZZ_CHECK(inner.OpenHandles() == 0, "a handle outlived the link");
    return 0;
}

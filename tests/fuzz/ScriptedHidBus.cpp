/*
 * Wraps each handle the inner bus opens so that a write or read first takes its decision from the
 * script and only then reaches the virtual device, if at all. The handles share the bus's script
 * and account, so the script position and the counts carry on when the host closes one handle and
 * opens another. A passed checksum request opens an exchange in the account, which later reads
 * fill in until the next write closes it.
 */
#include "ScriptedHidBus.h"

#include "FuzzCheck.h"

#include <algorithm>
#include <cerrno>

namespace kestrel::fuzz {

namespace {

bool IsChecksumRequest(const Report& report)
{
    return ParseFrame(report) == CMD_READ_CHECKSUM && report[OFFSET_INDEX] == CHECKSUM_REQUEST_FLAG;
}

}  // namespace

class CScriptedHidDevice final : public IHidDevice {
public:
    CScriptedHidDevice(CScriptedHidBus& bus, HidDevicePtr inner) : m_bus(bus), m_inner(std::move(inner)) {}

    IoResult WriteReport(std::span<const std::uint8_t, REPORT_SIZE> report) override
    {
        IoAccount& account = m_bus.m_account;
        ++account.writes;
        switch (m_bus.m_script.NextWrite()) {
        case WriteAction::PASS: {
            // Closed before the write is tried, so even a write that fails ends the exchange and
            // later reads cannot overwrite its answer.
            account.bInChecksumExchange = false;
            IoResult result = m_inner->WriteReport(report);
            if (!result) {
                return result;
            }
            ++account.accepted;
            Report written{};
            std::ranges::copy(report, written.begin());
            if (IsChecksumRequest(written)) {
                // The index counts from 0, hence the minus one: the third accepted report is
                // request 2. It is compared with the number the device gives for the request it
                // answered.
                account.checksumExchanges.push_back(
                    {DecodeBlockAddress(written), account.accepted - 1, false, 0, std::nullopt});
                account.bInChecksumExchange = true;
            }
            return result;
        }
        case WriteAction::FAIL:
            ++account.faults;
            account.bInChecksumExchange = false;
            return IoResult::Failed({"write", EIO, "Input/output error", false});
        case WriteAction::UNPLUG:
            account.bInChecksumExchange = false;
            ++account.faults;
            // Unplugging the device itself makes later operations fail too, even those the script
            // lets pass.
            m_bus.m_device.Unplug();
            return IoResult::Failed({"write", ENODEV, "No such device", false});
        }
        return IoResult::Failed({"write", EIO, "Input/output error", false});
    }

    IoResult ReadReport(std::span<std::uint8_t, REPORT_SIZE> report,
                        std::chrono::milliseconds timeout) override
    {
        IoAccount& account = m_bus.m_account;
        ++account.reads;
        // Every wait is the link's bound: never unbounded, never a guess of
        // its own.
        FUZZ_CHECK(timeout == m_bus.m_readBound, "a read asked for a wait other than the link's bound");

        Report mask{};
        const ReadAction action = m_bus.m_script.NextRead(mask);
        IoResult result = IoResult::TimedOut();
        // Stays empty unless the device was really read, which marks input that answers no
        // request.
        std::optional<std::size_t> answerOf;
        switch (action) {
        case ReadAction::PASS:
            result = m_inner->ReadReport(report, timeout);
            answerOf = m_bus.m_device.LastAnsweredRequest();
            break;
        case ReadAction::FAIL:
            DropAnswer();
            result = IoResult::Failed({"read", EIO, "Input/output error", false});
            break;
        // The answer is taken out of the queue and lost, whereas LATE leaves it there for a later
        // read. Both report the initial timeout.
        case ReadAction::SILENCE:
            DropAnswer();
            break;
        case ReadAction::LATE:
            break;
        case ReadAction::ALTERED:
            result = m_inner->ReadReport(report, timeout);
            // An altered answer still belongs to its request; only its content changes. A mask
            // byte of 0x01 turns 0x31 into 0x30.
            answerOf = m_bus.m_device.LastAnsweredRequest();
            if (result) {
                std::ranges::transform(report, mask, report.begin(), std::bit_xor<>());
            }
            break;
        case ReadAction::UNSOLICITED:
            // The mask itself becomes the report. The device is not read, so an answer it has
            // queued stays there for a later read.
            std::ranges::copy(mask, report.begin());
            result = IoResult::Ok();
            break;
        }
        const bool bOk = static_cast<bool>(result);
        // Counted by the script's choice, not its effect: an all-zero mask is a fault, while a
        // passed read that times out is not.
        if (action != ReadAction::PASS) {
            ++account.faults;
        }
        account.bLastReadOk = bOk;
        // After a failed read the previous answer stays in place, so `bLastReadOk` has to be
        // checked before `lastAnswer` is used.
        if (bOk) {
            std::ranges::copy(report, account.lastAnswer.begin());
        }
        if (account.bInChecksumExchange) {
            // Later reads before the next write replace earlier ones: the
            // host takes the last.
            ChecksumExchange& exchange = account.checksumExchanges.back();
            exchange.bAnswered = bOk;
            exchange.checksum = bOk ? DecodeChecksum(account.lastAnswer) : 0;
            exchange.answerOf = bOk ? answerOf : std::nullopt;
        }
        return result;
    }

    // Late answers wait in the device's queue until the link drops them.
    std::size_t DiscardPendingInput() override { return m_inner->DiscardPendingInput(); }

private:
    // Reads the inner handle directly, so it neither counts as a host read nor uses up a script
    // event. The result is ignored because there may be no answer to drop.
    void DropAnswer()
    {
        Report lost{};
        m_inner->ReadReport(lost, std::chrono::milliseconds(0));
    }

    CScriptedHidBus& m_bus;
    HidDevicePtr m_inner;
};

// Keeps references only: the inner bus, device and script must outlive this object, and this
// object must outlive the handles it opens.
CScriptedHidBus::CScriptedHidBus(CVirtualHidBus& inner, CVirtualKestrel& device, CFuzzScript& script,
                                 std::chrono::milliseconds readBound)
    : m_inner(inner), m_device(device), m_script(script), m_readBound(readBound)
{
}

std::vector<HidInterfaceInfo> CScriptedHidBus::Enumerate()
{
    return m_inner.Enumerate();
}

HidOpenResult CScriptedHidBus::Open(const HidInterfaceInfo& info)
{
    // A failed open is passed on unchanged. Neither opening nor enumerating consumes a script
    // event.
    HidOpenResult opened = m_inner.Open(info);
    if (opened.device) {
        opened.device = std::make_unique<CScriptedHidDevice>(*this, std::move(opened.device));
    }
    return opened;
}

}  // namespace kestrel::fuzz

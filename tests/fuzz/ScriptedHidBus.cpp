#include "ScriptedHidBus.h"

#include "FuzzCheck.h"

#include <algorithm>

namespace kestrel::fuzz {

namespace {

bool IsChecksumRequest(const Report& report)
{
    return report[OFFSET_FRAME] == FRAME_SYNC_1 &&
           report[OFFSET_FRAME + 1] == static_cast<std::uint8_t>(CMD_READ_CHECKSUM) &&
           report[OFFSET_FRAME + 2] == FRAME_SYNC_2 && report[OFFSET_INDEX] == CHECKSUM_REQUEST_FLAG;
}

}  // namespace

class CScriptedHidDevice final : public IHidDevice {
public:
    CScriptedHidDevice(CScriptedHidBus& bus, HidDevicePtr inner) : m_bus(bus), m_inner(std::move(inner)) {}

    bool WriteReport(std::span<const std::uint8_t, REPORT_SIZE> report) override
    {
        IoAccount& account = m_bus.m_account;
        ++account.writes;
        switch (m_bus.m_script.NextWrite()) {
        case WriteAction::PASS: {
            account.bInChecksumExchange = false;
            if (!m_inner->WriteReport(report)) {
                return false;
            }
            ++account.accepted;
            Report written{};
            std::ranges::copy(report, written.begin());
            if (IsChecksumRequest(written)) {
                account.checksumExchanges.push_back(
                    {DecodeBlockAddress(written), account.accepted - 1, false, 0, std::nullopt});
                account.bInChecksumExchange = true;
            }
            return true;
        }
        case WriteAction::FAIL:
            ++account.faults;
            account.bInChecksumExchange = false;
            return false;
        case WriteAction::UNPLUG:
            account.bInChecksumExchange = false;
            ++account.faults;
            m_bus.m_device.Unplug();
            return false;
        }
        return false;
    }

    bool ReadReport(std::span<std::uint8_t, REPORT_SIZE> report, std::chrono::milliseconds timeout) override
    {
        IoAccount& account = m_bus.m_account;
        ++account.reads;
        // Every wait is the link's bound: never unbounded, never a guess of
        // its own.
        FUZZ_CHECK(timeout == m_bus.m_readBound, "a read asked for a wait other than the link's bound");

        Report mask{};
        const ReadAction action = m_bus.m_script.NextRead(mask);
        bool bOk = false;
        std::optional<std::size_t> answerOf;
        switch (action) {
        case ReadAction::PASS:
            bOk = m_inner->ReadReport(report, timeout);
            answerOf = m_bus.m_device.LastAnsweredRequest();
            break;
        case ReadAction::FAIL:
        case ReadAction::SILENCE:
            DropAnswer();
            break;
        case ReadAction::LATE:
            break;
        case ReadAction::ALTERED:
            bOk = m_inner->ReadReport(report, timeout);
            answerOf = m_bus.m_device.LastAnsweredRequest();
            if (bOk) {
                std::ranges::transform(report, mask, report.begin(), std::bit_xor<>());
            }
            break;
        case ReadAction::UNSOLICITED:
            std::ranges::copy(mask, report.begin());
            bOk = true;
            break;
        }
        if (action != ReadAction::PASS) {
            ++account.faults;
        }
        account.bLastReadOk = bOk;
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
        return bOk;
    }

    // Late answers wait in the device's queue until the link drops them.
    std::size_t DiscardPendingInput() override { return m_inner->DiscardPendingInput(); }

private:
    void DropAnswer()
    {
        Report lost{};
        m_inner->ReadReport(lost, std::chrono::milliseconds(0));
    }

    CScriptedHidBus& m_bus;
    HidDevicePtr m_inner;
};

CScriptedHidBus::CScriptedHidBus(CVirtualHidBus& inner, CVirtualKestrel& device, CFuzzScript& script,
                                 std::chrono::milliseconds readBound)
    : m_inner(inner), m_device(device), m_script(script), m_readBound(readBound)
{
}

std::vector<HidInterfaceInfo> CScriptedHidBus::Enumerate()
{
    return m_inner.Enumerate();
}

HidDevicePtr CScriptedHidBus::Open(const HidInterfaceInfo& info)
{
    HidDevicePtr inner = m_inner.Open(info);
    if (!inner) {
        return nullptr;
    }
    return std::make_unique<CScriptedHidDevice>(*this, std::move(inner));
}

}  // namespace kestrel::fuzz

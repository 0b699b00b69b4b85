#pragma once
// The virtual Kestrel behind a scripted fault layer: every write and read of
// the host goes through the fuzz script first, which lets it pass, fails it,
// drops or delays the answer, or alters it. Keeps count of what the host did
// so the fuzzer can hold it to its bounds, and for every checksum request
// which request the answer the host took really belonged to.

#include "FuzzScript.h"

#include "device/HidBus.h"
#include "device/virtual/VirtualHidBus.h"
#include "device/virtual/VirtualKestrel.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kestrel::fuzz {

// What the host got to one checksum request: the last read before its next
// write, which is the one it took, since the link reads answers owed by
// earlier requests first and stops at the first read that gets nothing.
struct ChecksumExchange {
    std::uint32_t address = 0;
    std::size_t request = 0;  // index among the reports the device accepted
    bool bAnswered = false;
    std::uint32_t checksum = 0;
    // The request the device's answer belonged to; none for input that was
    // not the device's answer to anything (a scripted unsolicited report).
    std::optional<std::size_t> answerOf;
};

struct IoAccount {
    std::size_t writes = 0;
    std::size_t reads = 0;
    std::size_t faults = 0;    // events the script did not let pass
    std::size_t accepted = 0;  // writes the device took
    bool bLastReadOk = false;
    Report lastAnswer{};
    std::vector<ChecksumExchange> checksumExchanges;
    bool bInChecksumExchange = false;  // no write since the last checksum request
};

class CScriptedHidBus final : public IHidBus {
public:
    // `readBound` is the wait the link was given; every read must ask for it.
    CScriptedHidBus(CVirtualHidBus& inner, CVirtualKestrel& device, CFuzzScript& script,
                    std::chrono::milliseconds readBound);

    std::vector<HidInterfaceInfo> Enumerate() override;
    HidOpenResult Open(const HidInterfaceInfo& info) override;

    const IoAccount& Account() const noexcept { return m_account; }

private:
    friend class CScriptedHidDevice;

    CVirtualHidBus& m_inner;
    CVirtualKestrel& m_device;
    CFuzzScript& m_script;
    std::chrono::milliseconds m_readBound;
    IoAccount m_account;
};

}  // namespace kestrel::fuzz

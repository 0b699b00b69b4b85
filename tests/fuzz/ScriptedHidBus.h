#pragma once
// The virtual Kestrel behind a scripted fault layer: every write and read of
// the host goes through the fuzz script first, which lets it pass, fails it,
// drops or delays the answer, or alters it. Keeps count of what the host did
// so the fuzzer can hold it to its bounds.

#include "FuzzScript.h"

#include "device/HidBus.h"
#include "device/virtual/VirtualHidBus.h"
#include "device/virtual/VirtualKestrel.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrel::fuzz {

// The answer the host got to one checksum request.
struct ChecksumExchange {
    std::uint32_t address = 0;
    bool bAnswered = false;
    std::uint32_t checksum = 0;
};

struct IoAccount {
    std::size_t writes = 0;
    std::size_t reads = 0;
    std::size_t faults = 0; // events the script did not let pass
    bool bLastReadOk = false;
    Report lastAnswer{};
    Report lastWritten{}; // the last report the device accepted
    std::vector<ChecksumExchange> checksumExchanges;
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

} // namespace kestrel::fuzz

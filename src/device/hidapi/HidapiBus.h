#pragma once
// The real bus: hidapi over the kernel's hidraw nodes.

#include "device/HidBus.h"

namespace kestrel {

class CHidapiBus final : public IHidBus {
public:
    CHidapiBus();
    ~CHidapiBus() override;
    CHidapiBus(const CHidapiBus&) = delete;
    CHidapiBus& operator=(const CHidapiBus&) = delete;

    std::vector<HidInterfaceInfo> Enumerate() override;
    HidOpenResult Open(const HidInterfaceInfo& info) override;

    bool IsInitialised() const noexcept { return m_bInitialised; }

private:
    bool m_bInitialised = false;
};

}  // namespace kestrel

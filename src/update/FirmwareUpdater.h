#pragma once
// The update sequence: writes a firmware package into the Kestrel block by
// block and verifies every block against the checksum the device reports.
// Every run ends in exactly one result.

#include "device/DeviceLink.h"
#include "update/FirmwarePackage.h"
#include "update/UpdateResult.h"
#include "update/UpdateView.h"

#include <cstdint>
#include <optional>

namespace kestrel {

class CFirmwareUpdater {
public:
    explicit CFirmwareUpdater(IUpdateView& view);

    // Runs the whole sequence on a session that holds the Kestrel (the
    // caller has just found it) while the monitor stands aside. The release
    // last known of the device (session.KnownIdentity()) stands in for a
    // release check whose answer is lost, and is updated by the run.
    UpdateResult UpdateFirmware(CDeviceLink::CSession& session, const FirmwarePackage& package,
                                bool allowOlder);

private:
    void ResetWorkingFields() noexcept;
    bool CheckRelease(CDeviceLink::CSession& session);
    void EnterStage(UpdateStage stage);
    void SelectBlock(unsigned block) noexcept;
    std::optional<UpdateOutcome> EraseAndLoadBlock(CDeviceLink::CSession& session,
                                                   const FirmwarePackage& package);
    std::optional<UpdateOutcome> ProgramAndVerifyBlock(CDeviceLink::CSession& session,
                                                       const FirmwarePackage& package);
    bool ReReadRelease(CDeviceLink::CSession& session);
    UpdateResult EndRun(const CDeviceLink::CSession& session, UpdateOutcome outcome);

    IUpdateView& m_view;
    UpdateResult m_result;
    unsigned m_nStepsDone = 0;
    UpdateStage m_stage = UpdateStage::CheckRelease;
    // The block the run works on, and its address.
    std::uint8_t m_nBlock = 0;
    std::uint32_t m_dwAddress = 0;
};

}  // namespace kestrel

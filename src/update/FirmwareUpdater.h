#pragma once
// The update sequence: writes a firmware package into the Kestrel block by
// block and verifies every block against the checksum the device reports.
// Every run ends in exactly one message box.

#include "device/DeviceLink.h"
#include "update/FirmwarePackage.h"
#include "update/UpdateView.h"

#include <cstdint>
#include <string>

namespace kestrel {

// Captions and messages, shown as they stand.
inline constexpr const char* CAPTION_ERROR = "Error";
inline constexpr const char* CAPTION_OK = "OK";
inline constexpr const char* MSG_VERSION_READ_ERROR = "Device version Read Error!";
inline constexpr const char* MSG_DOWNGRADE = "Device version is higher than File version\nCan't be Updated!";
inline constexpr const char* MSG_ERASE_ERROR = "Device Rom Erase error!";
inline constexpr const char* MSG_UPDATE_ERROR = "Device Rom Update error!";
inline constexpr const char* MSG_WRITE_ERROR = "Device Rom Write error!";
inline constexpr const char* MSG_CHECKSUM_READ_ERROR = "Device Checksum Read error!";
inline constexpr const char* MSG_CHECKSUM_ERROR = "Checksum error!";
inline constexpr const char* MSG_FIRMWARE_VERSION_ERROR = "Firmware version error!";

// 135 blocks of the main pass, the deferred block, the release re-read.
inline constexpr int PROGRESS_STEPS = 137;

// "Update and Verify OK!\nCheckSum:0x%08X\nRelease:0x%04X"
std::string FormatSuccessText(std::uint32_t checksumTotal, unsigned release);

class CFirmwareUpdater {
public:
    explicit CFirmwareUpdater(IUpdateView& view);

    // Runs the whole sequence on a session that holds the Kestrel (the
    // caller has just found it) while the monitor stands aside.
    void UpdateFirmware(CDeviceLink::CSession& session, const FirmwarePackage& package);

    // Working fields of the last run, for inspection.
    std::uint8_t m_nBlock = 0;
    std::uint32_t m_dwAddress = 0;
    std::uint32_t m_nPacket = 0;
    std::uint32_t m_dwExpectedChecksum = 0;
    std::uint32_t m_dwDeviceChecksum = 0;

private:
    // The message a step ends the run with; null when the step went through.
    using StepError = const char*;

    void ResetWorkingFields() noexcept;
    bool CheckRelease(CDeviceLink::CSession& session);
    void ResetProgress();
    bool IsDowngradeRefused(const FirmwarePackage& package);
    void SelectBlock(unsigned block) noexcept;
    StepError EraseAndLoadBlock(CDeviceLink::CSession& session, const FirmwarePackage& package);
    StepError ProgramAndVerifyBlock(CDeviceLink::CSession& session, const FirmwarePackage& package);
    bool ReReadRelease(CDeviceLink::CSession& session);
    void EndRun(const std::string& text, const char* caption);

    IUpdateView& m_view;
};

}  // namespace kestrel

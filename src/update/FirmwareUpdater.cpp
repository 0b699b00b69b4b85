#include "update/FirmwareUpdater.h"

#include "device/DeviceGlobals.h"
#include "device/Release.h"

#include <cstdio>

namespace kestrel {

std::string FormatSuccessText(std::uint32_t checksumTotal, unsigned release)
{
    char text[64];
    std::snprintf(text, sizeof text, "Update and Verify OK!\nCheckSum:0x%08X\nRelease:0x%04X",
                  static_cast<unsigned>(checksumTotal), release);
    return text;
}

CFirmwareUpdater::CFirmwareUpdater(IUpdateView& view) : m_view(view) {}

// One report at a time, no retries: the first failure ends the run with its
// step's message, and the device stays as the last good command left it.
void CFirmwareUpdater::UpdateFirmware(CDeviceLink::CSession& session, const FirmwarePackage& package)
{
    ResetWorkingFields();
    m_view.BeginWaitCursor();

    if (!CheckRelease(session)) {
        return EndRun(MSG_VERSION_READ_ERROR, CAPTION_ERROR);
    }
    ResetProgress();
    if (IsDowngradeRefused(package)) {
        return EndRun(MSG_DOWNGRADE, CAPTION_ERROR);
    }
    g_checksumTotal = 0;

    // The deferred block is erased and loaded first but programmed last, so
    // the device has no complete image to start from until every other block
    // is in place.
    SelectBlock(DEFERRED_BLOCK);
    if (const StepError error = EraseAndLoadBlock(session, package)) {
        return EndRun(error, CAPTION_ERROR);
    }

    m_dwExpectedChecksum = 0;
    for (unsigned block = 0; block < BLOCK_COUNT; ++block) {
        if (block == DEFERRED_BLOCK) {
            continue;
        }
        SelectBlock(block);
        if (const StepError error = ProgramAndVerifyBlock(session, package)) {
            return EndRun(error, CAPTION_ERROR);
        }
    }

    SelectBlock(DEFERRED_BLOCK);
    m_dwExpectedChecksum = 0;
    if (const StepError error = ProgramAndVerifyBlock(session, package)) {
        return EndRun(error, CAPTION_ERROR);
    }

    if (!ReReadRelease(session)) {
        return EndRun(MSG_FIRMWARE_VERSION_ERROR, CAPTION_ERROR);
    }
    if (!session.Send(CMD_FINISH)) {
        return EndRun(MSG_FIRMWARE_VERSION_ERROR, CAPTION_ERROR);
    }
    EndRun(FormatSuccessText(g_checksumTotal, g_deviceRelease), CAPTION_OK);
}

void CFirmwareUpdater::ResetWorkingFields() noexcept
{
    m_nBlock = 0;
    m_dwAddress = 0;
    m_nPacket = 0;
    m_dwExpectedChecksum = 0;
    m_dwDeviceChecksum = 0;
}

// False only when the request could not be written. A lost answer keeps the
// product code and release of the last identification or run.
bool CFirmwareUpdater::CheckRelease(CDeviceLink::CSession& session)
{
    if (!session.Send(CMD_READ_VERSION)) {
        return false;
    }
    if (session.Receive()) {
        g_deviceProductCode = DecodeProductCode(session.InReport());
        g_deviceRelease = NormalizeRelease(DecodeRelease(session.InReport()));
    }
    return true;
}

// One step per verified block, one for the release re-read.
void CFirmwareUpdater::ResetProgress()
{
    m_view.SetProgressRange(0, PROGRESS_STEPS);
    m_view.SetProgressStep(1);
    m_view.SetProgressPos(0);
}

// An older image never replaces a newer one by accident; holding Shift says
// the user means it. Equal releases may be rewritten.
bool CFirmwareUpdater::IsDowngradeRefused(const FirmwarePackage& package)
{
    return g_deviceRelease > package.release && !m_view.IsShiftKeyDown();
}

void CFirmwareUpdater::SelectBlock(unsigned block) noexcept
{
    m_nBlock = static_cast<std::uint8_t>(block);
    m_dwAddress = BlockAddress(block);
}

CFirmwareUpdater::StepError CFirmwareUpdater::EraseAndLoadBlock(CDeviceLink::CSession& session,
                                                                const FirmwarePackage& package)
{
    if (!session.Send(CMD_ERASE, m_dwAddress, m_nBlock)) {
        return MSG_ERASE_ERROR;
    }
    // The answer only acknowledges; nothing in it is used, not even whether
    // it came.
    session.Receive();
    for (m_nPacket = 0; m_nPacket < PACKETS_PER_BLOCK; ++m_nPacket) {
        if (!session.SendDataPacket(package.Packet(m_nBlock, m_nPacket))) {
            return MSG_UPDATE_ERROR;
        }
    }
    return nullptr;
}

// Erase, load, program, then compare the device's checksum of the block with
// the package's.
CFirmwareUpdater::StepError CFirmwareUpdater::ProgramAndVerifyBlock(CDeviceLink::CSession& session,
                                                                    const FirmwarePackage& package)
{
    if (const StepError error = EraseAndLoadBlock(session, package)) {
        return error;
    }
    if (!session.Send(CMD_WRITE)) {
        return MSG_WRITE_ERROR;
    }
    session.Receive(); // acknowledgement only, as after the erase

    if (!session.Send(CMD_READ_CHECKSUM, m_dwAddress, CHECKSUM_REQUEST_FLAG)) {
        return MSG_CHECKSUM_READ_ERROR;
    }
    m_dwExpectedChecksum = package.ExpectedChecksum(m_nBlock);
    // Without this block's own answer the input buffer still holds an earlier
    // one, which could match by chance (several blocks expect 0): a block the
    // device never confirmed must not pass as verified. A late acknowledgement
    // has two read bounds to come (its own read and the next request's,
    // which reads it first); the checksum gets the same two. The link stalls
    // when the second runs out as well, so a device that stopped answering
    // costs no more.
    if (!session.Receive() && !session.Receive()) {
        return MSG_CHECKSUM_READ_ERROR;
    }
    m_dwDeviceChecksum = DecodeChecksum(session.InReport());
    g_checksumTotal += m_dwDeviceChecksum; // 32-bit, wraps
    if (m_dwDeviceChecksum != m_dwExpectedChecksum) {
        return MSG_CHECKSUM_ERROR;
    }
    m_view.StepProgress();
    return nullptr;
}

// False only when the request could not be written. The new image reports
// its release as it is; a lost answer leaves the release of the first check.
bool CFirmwareUpdater::ReReadRelease(CDeviceLink::CSession& session)
{
    if (!session.Send(CMD_READ_VERSION)) {
        return false;
    }
    if (session.Receive()) {
        g_deviceRelease = DecodeRelease(session.InReport());
    }
    m_view.SetDeviceVersionText(FormatVersionText(static_cast<std::uint16_t>(g_deviceRelease)));
    m_view.StepProgress();
    return true;
}

// Every run ends here, once: the busy cursor goes before the box appears.
void CFirmwareUpdater::EndRun(const std::string& text, const char* caption)
{
    m_view.EndWaitCursor();
    m_view.ShowMessage(text, caption);
}

}  // namespace kestrel

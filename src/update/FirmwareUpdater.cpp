#include "update/FirmwareUpdater.h"

#include "device/Release.h"

namespace kestrel {
namespace {

bool IsBlockStage(UpdateStage stage) noexcept
{
    return stage != UpdateStage::CheckRelease && stage != UpdateStage::Finish;
}

}  // namespace

CFirmwareUpdater::CFirmwareUpdater(IUpdateView& view) : m_view(view) {}

// One report at a time, no retries: the first failure ends the run with its
// step's outcome, and the device stays as the last good command left it.
UpdateResult CFirmwareUpdater::UpdateFirmware(CDeviceLink::CSession& session, const FirmwarePackage& package,
                                              bool allowOlder)
{
    ResetWorkingFields();
    m_result = {};
    m_result.devicePath = session.DevicePath();

    EnterStage(UpdateStage::CheckRelease);
    if (!CheckRelease(session)) {
        return EndRun(session, UpdateOutcome::VersionReadError);
    }
    m_nStepsDone = 0;
    m_view.OnProgress(0, PROGRESS_STEPS);
    // USB identifiers are whatever a board claims; the product code is what
    // says a Kestrel's image fits it. A board known to be another product's
    // is never erased, whoever started the run and with whatever options.
    if (m_result.identityBefore && !m_result.identityBefore->IsKestrel()) {
        return EndRun(session, UpdateOutcome::NotKestrel);
    }
    // An older image never replaces a newer one by accident; the user must
    // ask for it. Equal releases may be rewritten.
    if (m_result.release > package.release && !allowOlder) {
        return EndRun(session, UpdateOutcome::DowngradeRefused);
    }

    // The deferred block is erased and loaded first but programmed last, so
    // the device has no complete image to start from until every other block
    // is in place.
    SelectBlock(DEFERRED_BLOCK);
    if (const auto failed = EraseAndLoadBlock(session, package)) {
        return EndRun(session, *failed);
    }

    for (unsigned block = 0; block < BLOCK_COUNT; ++block) {
        if (block == DEFERRED_BLOCK) {
            continue;
        }
        SelectBlock(block);
        if (const auto failed = ProgramAndVerifyBlock(session, package)) {
            return EndRun(session, *failed);
        }
    }

    SelectBlock(DEFERRED_BLOCK);
    if (const auto failed = ProgramAndVerifyBlock(session, package)) {
        return EndRun(session, *failed);
    }

    EnterStage(UpdateStage::Finish);
    if (!ReReadRelease(session) || !session.Send(CMD_FINISH)) {
        return EndRun(session, UpdateOutcome::FirmwareVersionError);
    }
    return EndRun(session, UpdateOutcome::Success);
}

void CFirmwareUpdater::ResetWorkingFields() noexcept
{
    m_stage = UpdateStage::CheckRelease;
    m_nBlock = 0;
    m_dwAddress = 0;
}

// False only when the request could not be written. A lost answer keeps the
// release last known of the device (its identification or the last run).
bool CFirmwareUpdater::CheckRelease(CDeviceLink::CSession& session)
{
    m_result.identityBefore = session.KnownIdentity();
    if (m_result.identityBefore) {
        m_result.release = m_result.identityBefore->release;
    }
    if (!session.Send(CMD_READ_VERSION)) {
        return false;
    }
    if (session.Receive()) {
        const DeviceIdentity identity{DecodeProductCode(session.InReport()),
                                      NormalizeRelease(DecodeRelease(session.InReport()))};
        session.SetKnownIdentity(identity);
        m_result.identityBefore = identity;
        m_result.release = identity.release;
        m_view.OnReleaseRead(identity.productCode, identity.release);
    }
    return true;
}

// Tells the view, and keeps the step for the result of a run that stops in it.
void CFirmwareUpdater::EnterStage(UpdateStage stage)
{
    m_stage = stage;
    m_view.OnStage(stage, IsBlockStage(stage) ? m_nBlock : 0U);
}

void CFirmwareUpdater::SelectBlock(unsigned block) noexcept
{
    m_nBlock = static_cast<std::uint8_t>(block);
    m_dwAddress = BlockAddress(block);
}

std::optional<UpdateOutcome> CFirmwareUpdater::EraseAndLoadBlock(CDeviceLink::CSession& session,
                                                                 const FirmwarePackage& package)
{
    EnterStage(UpdateStage::Erase);
    if (!session.Send(CMD_ERASE, m_dwAddress, m_nBlock)) {
        return UpdateOutcome::EraseError;
    }
    // The answer only acknowledges; nothing in it is used, not even whether
    // it came.
    session.Receive();
    EnterStage(UpdateStage::Load);
    for (unsigned packet = 0; packet < PACKETS_PER_BLOCK; ++packet) {
        if (!session.SendDataPacket(package.Packet(m_nBlock, packet))) {
            return UpdateOutcome::LoadError;
        }
    }
    return std::nullopt;
}

// Erase, load, program, then compare the device's checksum of the block with
// the package's.
std::optional<UpdateOutcome> CFirmwareUpdater::ProgramAndVerifyBlock(CDeviceLink::CSession& session,
                                                                     const FirmwarePackage& package)
{
    if (const auto failed = EraseAndLoadBlock(session, package)) {
        return failed;
    }
    EnterStage(UpdateStage::Program);
    if (!session.Send(CMD_WRITE)) {
        return UpdateOutcome::ProgramError;
    }
    session.Receive();  // acknowledgement only, as after the erase

    EnterStage(UpdateStage::Verify);
    if (!session.Send(CMD_READ_CHECKSUM, m_dwAddress, CHECKSUM_REQUEST_FLAG)) {
        return UpdateOutcome::ChecksumReadError;
    }
    // Without this block's own answer the input buffer still holds an earlier
    // one, which could match by chance (several blocks expect 0): a block the
    // device never confirmed must not pass as verified. A late acknowledgement
    // has two read bounds to come (its own read and the next request's,
    // which reads it first); the checksum gets the same two. The link stalls
    // when the second runs out as well, so a device that stopped answering
    // costs no more.
    if (!session.Receive() && !session.Receive()) {
        return UpdateOutcome::ChecksumReadError;
    }
    const std::uint32_t deviceChecksum = DecodeChecksum(session.InReport());
    m_result.checksumTotal += deviceChecksum;  // 32-bit, wraps
    if (deviceChecksum != package.ExpectedChecksum(m_nBlock)) {
        return UpdateOutcome::ChecksumError;
    }
    m_view.OnProgress(++m_nStepsDone, PROGRESS_STEPS);
    return std::nullopt;
}

// False only when the request could not be written. The new image reports
// its release as it is; a lost answer leaves the release of the first check.
bool CFirmwareUpdater::ReReadRelease(CDeviceLink::CSession& session)
{
    if (!session.Send(CMD_READ_VERSION)) {
        return false;
    }
    if (session.Receive()) {
        m_result.release = DecodeRelease(session.InReport());
        if (std::optional<DeviceIdentity> known = session.KnownIdentity()) {
            known->release = m_result.release;
            session.SetKnownIdentity(*known);
        }
    }
    m_view.OnDeviceRelease(m_result.release);
    m_view.OnProgress(++m_nStepsDone, PROGRESS_STEPS);
    return true;
}

UpdateResult CFirmwareUpdater::EndRun(const CDeviceLink::CSession& session, UpdateOutcome outcome)
{
    m_result.outcome = outcome;
    if (outcome != UpdateOutcome::Success) {
        m_result.stage = m_stage;
        if (IsBlockStage(m_stage)) {
            m_result.block = m_nBlock;
        }
    }
    // These end on a request or answer that failed: keep what the system
    // said of it for the trace and the command line.
    if (outcome != UpdateOutcome::Success && outcome != UpdateOutcome::DowngradeRefused &&
        outcome != UpdateOutcome::NotKestrel && outcome != UpdateOutcome::ChecksumError) {
        m_result.failure = session.LastFailure();
    }
    return m_result;
}

}  // namespace kestrel

#pragma once
// A model of the Kestrel's side of the update protocol, for tests and for
// trying the updater without hardware.
//
// It answers read-version, erase, write and checksum requests with one input
// report each; keep-alive and finish get none. After an erase the next eight
// reports are data packets for the erased block; a write programs them.
// Every report is recorded, and faults can be planted by report index.
// Thread-safe: the host side runs on the link's thread while a test plugs,
// unplugs and inspects from its own.

#include "device/ReportFrames.h"
#include "device/DeviceGeometry.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

namespace kestrel {

class CVirtualKestrel {
public:
    CVirtualKestrel();

    // Identity, as answered to read-version.
    void SetProductCode(std::uint16_t productCode);
    void SetRelease(std::uint16_t release);
    std::uint16_t Release() const;
    // The release reported once the deferred block has been programmed, as a
    // real device would after taking a new image.
    void SetReleaseAfterUpdate(std::uint16_t release);

    // Faults. Indices count the host's write or read attempts from 0 since
    // construction or ClearLog().
    void FailWriteAt(std::size_t writeIndex);      // that write fails, later ones go through
    void UnplugAtWrite(std::size_t writeIndex);    // that write and all later I/O fail
    void FailReadAt(std::size_t readIndex);        // that read fails at once; its answer is lost
    void SilenceAt(std::size_t readIndex);         // no answer to that read: it runs out its time
    void DelayAnswerAt(std::size_t readIndex);     // that read runs out its time; the answer comes later
    void CorruptChecksum(unsigned block);          // reports a wrong checksum for the block
    void InjectAnswer(const Report& report);       // an input report nobody asked for
    void ClearFaults();

    // Pace of a real full-speed device: per report, and extra per erase and
    // per write (flash operations).
    void SetPacing(std::chrono::microseconds perReport, std::chrono::microseconds perFlashOperation);

    void Plug();
    void Unplug();
    bool IsPlugged() const;
    // Changes on every plug: handles opened before an unplug stay dead.
    std::uint64_t Generation() const;

    // Inspection.
    std::vector<Report> Written() const;   // reports the device accepted
    std::vector<Report> Answered() const;  // reports the host read
    std::size_t WriteAttempts() const;
    std::size_t ReadAttempts() const;
    std::size_t KeepAlives() const;
    std::size_t Finishes() const;
    // Requests whose fields did not fit: an erase whose index byte is not the
    // block of its address, a checksum request without 0x01, an address off a
    // block boundary or past the ROM, an unknown command, a write without a
    // loaded block.
    std::size_t ProtocolErrors() const;
    // Answers the host dropped unread before a request.
    std::size_t DiscardedAnswers() const;
    std::vector<std::uint8_t> Flash() const;
    void ClearLog();

    // Host side, called through a virtual HID handle of the given generation.
    bool HostWrite(std::uint64_t generation, std::span<const std::uint8_t, REPORT_SIZE> report);
    bool HostRead(std::uint64_t generation, std::span<std::uint8_t, REPORT_SIZE> report,
                  std::chrono::milliseconds timeout);
    std::size_t HostDiscardPending(std::uint64_t generation);

private:
    bool IsLiveLocked(std::uint64_t generation) const;
    void HandleRequestLocked(const Report& report);
    void AnswerLocked(Report answer);
    std::optional<unsigned> BlockOfAddressLocked(std::uint32_t address);
    void SleepFor(std::chrono::microseconds pause) const;

    mutable std::mutex m_mutex;
    std::condition_variable m_answerReady;

    std::uint16_t m_productCode;
    std::uint16_t m_release = 0x0120;
    std::optional<std::uint16_t> m_releaseAfterUpdate;

    bool m_bPlugged = true;
    std::uint64_t m_generation = 1;

    std::vector<std::uint8_t> m_flash;
    std::vector<std::uint8_t> m_loadBuffer;
    std::optional<unsigned> m_loadBlock;
    std::size_t m_packetsExpected = 0;
    std::deque<Report> m_answers;

    std::set<std::size_t> m_failWrites;
    std::optional<std::size_t> m_unplugAtWrite;
    std::set<std::size_t> m_failReads;
    std::set<std::size_t> m_silentReads;
    std::set<std::size_t> m_delayedReads;
    std::set<unsigned> m_corruptBlocks;

    std::chrono::microseconds m_perReport{0};
    std::chrono::microseconds m_perFlashOperation{0};

    std::vector<Report> m_written;
    std::vector<Report> m_answered;
    std::size_t m_writeAttempts = 0;
    std::size_t m_readAttempts = 0;
    std::size_t m_keepAlives = 0;
    std::size_t m_finishes = 0;
    std::size_t m_protocolErrors = 0;
    std::size_t m_discardedAnswers = 0;
};

}  // namespace kestrel

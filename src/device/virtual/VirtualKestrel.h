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

#include "device/DeviceGeometry.h"
#include "device/ReportFrames.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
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
    // The release reported once the deferred block has been programmed, as a
    // real device would after taking a new image.
    void SetReleaseAfterUpdate(std::uint16_t release);

    // Faults. Write and read indices count the host's write or read
    // attempts, answer indices the answers the device gives (one per
    // read-version, erase, write and checksum request), all from 0 since
    // construction or ClearLog().
    void FailWriteAt(std::size_t writeIndex);    // that write fails, later ones go through
    void UnplugAtWrite(std::size_t writeIndex);  // that write and all later I/O fail
    // The device leaves the bus when the host asks to erase that block
    // (counts no indices, so it holds however long the host idled first).
    void UnplugAtErase(unsigned block);
    void FailReadAt(std::size_t readIndex);         // that read fails at once; queued answers stay
    void LoseAnswer(std::size_t answerIndex);       // that answer is never sent
    void StopAnsweringAt(std::size_t answerIndex);  // neither that answer nor any later one is sent
    // That answer is sent `delay` after its request; answers go out in order,
    // so every later one waits behind it.
    void DelayAnswer(std::size_t answerIndex, std::chrono::milliseconds delay);
    // Every answer is sent `delay` after its request (on top of DelayAnswer).
    void SetAnswerDelay(std::chrono::milliseconds delay);
    void CorruptChecksum(unsigned block);  // reports a wrong checksum for the block
    // Programs the block with one bit wrong: its flash differs from what was
    // loaded, and the checksum it reports is that of its flash.
    void ProgramWrongBit(unsigned block);
    void InjectAnswer(const Report& report);  // an input report nobody asked for
    void ClearFaults();

    // Pace of a real full-speed device: per report, and extra per erase and
    // per write (flash operations).
    void SetPacing(std::chrono::microseconds perReport, std::chrono::microseconds perFlashOperation);

    // From now on the device keeps time on a clock of its own instead of the
    // machine's: it stands still while the host works and moves only while
    // the host waits, straight to the moment an answer is due or the read's
    // bound runs out, whichever is first (pacing moves it too). Late answers
    // and read bounds are then judged exactly and at once, however loaded
    // the machine is. For a host that reads on one thread, with nobody
    // else plugging or answering while it waits: a read never blocks.
    void UseTestClock();
    // The time on the device's clock: the machine's, or its own.
    std::chrono::steady_clock::time_point Now() const;

    void Plug();
    void Unplug();
    bool IsPlugged() const;
    // Changes on every plug: handles opened before an unplug stay dead.
    std::uint64_t Generation() const;

    // What the device recorded since construction or ClearLog().
    struct Record {
        std::vector<Report> written;   // reports the device accepted
        std::vector<Report> answered;  // reports the host read
        // For every answer the host read, the index in `written` of the
        // request it answers (none for injected input): what the host was
        // given, as opposed to what it took it for.
        std::vector<std::optional<std::size_t>> answeredRequests;
        std::size_t writeAttempts = 0;
        std::size_t readAttempts = 0;
        std::size_t keepAlives = 0;
        std::size_t finishes = 0;
        // Requests whose fields did not fit: an erase whose index byte is not
        // the block of its address, a checksum request without 0x01, an
        // address off a block boundary or past the ROM, an unknown command,
        // a write without a loaded block.
        std::size_t protocolErrors = 0;
        // Answers the host dropped unread before a request.
        std::size_t discardedAnswers = 0;
    };
    // The record, the flash and the release, taken at one instant.
    struct Snapshot : Record {
        std::vector<std::uint8_t> flash;
        std::uint16_t release = 0;
    };
    Snapshot State() const;
    // The request the last answer read belongs to, without copying the
    // record.
    std::optional<std::size_t> LastAnsweredRequest() const;
    void ClearLog();

    // Host side, called through a virtual HID handle of the given generation.
    bool HostWrite(std::uint64_t generation, std::span<const std::uint8_t, REPORT_SIZE> report);
    bool HostRead(std::uint64_t generation, std::span<std::uint8_t, REPORT_SIZE> report,
                  std::chrono::milliseconds timeout);
    std::size_t HostDiscardPending(std::uint64_t generation);

private:
    bool IsLiveLocked(std::uint64_t generation) const;
    void HandleRequestLocked(const Report& report);
    struct PendingAnswer {
        Report report{};
        std::chrono::steady_clock::time_point readyAt;
        std::optional<std::size_t> request;  // index in the record's `written`
    };

    void AnswerLocked(const Report& answer);
    void QueueLocked(const Report& report, std::chrono::steady_clock::time_point readyAt,
                     std::optional<std::size_t> request);
    bool IsAnswerReadyLocked() const;
    std::chrono::steady_clock::time_point NowLocked() const;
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
    std::deque<PendingAnswer> m_answers;
    std::size_t m_answerCount = 0;

    std::set<std::size_t> m_failWrites;
    std::optional<std::size_t> m_unplugAtWrite;
    std::optional<unsigned> m_unplugAtErase;
    std::set<std::size_t> m_failReads;
    std::set<std::size_t> m_lostAnswers;
    std::optional<std::size_t> m_stopAnsweringAt;
    std::map<std::size_t, std::chrono::milliseconds> m_delayedAnswers;
    std::chrono::milliseconds m_answerDelay{0};
    std::set<unsigned> m_corruptBlocks;
    std::set<unsigned> m_wrongBitBlocks;

    std::chrono::microseconds m_perReport{0};
    std::chrono::microseconds m_perFlashOperation{0};
    static constexpr std::chrono::microseconds PACING_SLICE{10000};
    std::chrono::microseconds m_pacingDebt{0};

    // Set while the device runs on its own clock (UseTestClock).
    std::optional<std::chrono::steady_clock::time_point> m_testNow;

    Record m_record;
};

}  // namespace kestrel

/*
 * Plays the device end of the update protocol: the host's reports enter through HostWrite, change
 * the modelled flash and queue answers, which HostRead hands over once they are due. An erase
 * clears a block and switches the input to data packets, which fill a load buffer until a write
 * copies it to the flash. Public methods take m_mutex, and the helpers ending in Locked rely on it
 * being held, since it is not recursive. Planted faults are matched by running index or by block
 * number as reports and answers pass. NowLocked supplies the time, from the machine's clock or the
 * test clock.
 */
#include "device/virtual/VirtualKestrel.h"

#include "device/KestrelIds.h"
#include "device/virtual/BlockChecksum.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace kestrel {
namespace {

constexpr std::uint8_t ERASED = 0xFF;
// The byte of a block programmed with one bit wrong that holds it.
constexpr std::size_t WRONG_BIT_OFFSET = 301;

}  // namespace

// A new board is already plugged in, at generation 1 and with an erased flash, so Plug() has no
// effect until Unplug() or a planted unplug.
CVirtualKestrel::CVirtualKestrel()
    : m_productCode(DEVICE_PRODUCT_CODE), m_flash(IMAGE_SIZE, ERASED), m_loadBuffer(BLOCK_SIZE, ERASED)
{
}

void CVirtualKestrel::SetProductCode(std::uint16_t productCode)
{
    const std::scoped_lock lock(m_mutex);
    m_productCode = productCode;
}

void CVirtualKestrel::SetRelease(std::uint16_t release)
{
    const std::scoped_lock lock(m_mutex);
    m_release = release;
}

void CVirtualKestrel::SetReleaseAfterUpdate(std::uint16_t release)
{
    const std::scoped_lock lock(m_mutex);
    // Takes effect when a write programs DEFERRED_BLOCK, and stays set for later updates.
    m_releaseAfterUpdate = release;
}

void CVirtualKestrel::FailWriteAt(std::size_t writeIndex)
{
    const std::scoped_lock lock(m_mutex);
    m_failWrites.insert(writeIndex);
}

void CVirtualKestrel::UnplugAtWrite(std::size_t writeIndex)
{
    const std::scoped_lock lock(m_mutex);
    // Compared with >= in HostWrite, so an index already passed still acts: 5 planted after eight
    // writes unplugs at the next one, index 8.
    m_unplugAtWrite = writeIndex;
}

void CVirtualKestrel::UnplugAtErase(unsigned block)
{
    const std::scoped_lock lock(m_mutex);
    m_unplugAtErase = block;
}

void CVirtualKestrel::FailReadAt(std::size_t readIndex)
{
    const std::scoped_lock lock(m_mutex);
    m_failReads.insert(readIndex);
}

void CVirtualKestrel::LoseAnswer(std::size_t answerIndex)
{
    const std::scoped_lock lock(m_mutex);
    m_lostAnswers.insert(answerIndex);
}

void CVirtualKestrel::StopAnsweringAt(std::size_t answerIndex)
{
    const std::scoped_lock lock(m_mutex);
    m_stopAnsweringAt = answerIndex;
}

void CVirtualKestrel::DelayAnswer(std::size_t answerIndex, std::chrono::milliseconds delay)
{
    const std::scoped_lock lock(m_mutex);
    m_delayedAnswers[answerIndex] = delay;
}

void CVirtualKestrel::SetAnswerDelay(std::chrono::milliseconds delay)
{
    const std::scoped_lock lock(m_mutex);
    m_answerDelay = delay;
}

void CVirtualKestrel::CorruptChecksum(unsigned block)
{
    const std::scoped_lock lock(m_mutex);
    m_corruptBlocks.insert(block);
}

void CVirtualKestrel::ProgramWrongBit(unsigned block)
{
    const std::scoped_lock lock(m_mutex);
    m_wrongBitBlocks.insert(block);
}

void CVirtualKestrel::InjectAnswer(const Report& report)
{
    {
        const std::scoped_lock lock(m_mutex);
        // Carries no request index and does not advance m_answerCount, so faults planted by answer
        // index keep their place.
        QueueLocked(report, NowLocked(), std::nullopt);
    }
    m_answerReady.notify_all();
}

// Covers the planted faults alone: pacing, the release after an update and the plug state stay,
// and answers already queued keep their send times.
void CVirtualKestrel::ClearFaults()
{
    const std::scoped_lock lock(m_mutex);
    m_failWrites.clear();
    m_unplugAtWrite.reset();
    m_unplugAtErase.reset();
    m_failReads.clear();
    m_lostAnswers.clear();
    m_stopAnsweringAt.reset();
    m_delayedAnswers.clear();
    m_answerDelay = {};
    m_corruptBlocks.clear();
    m_wrongBitBlocks.clear();
}

void CVirtualKestrel::SetPacing(std::chrono::microseconds perReport,
                                std::chrono::microseconds perFlashOperation)
{
    const std::scoped_lock lock(m_mutex);
    m_perReport = perReport;
    m_perFlashOperation = perFlashOperation;
}

void CVirtualKestrel::UseTestClock()
{
    const std::scoped_lock lock(m_mutex);
    // A second call leaves the clock where it is. Starting from the machine's time keeps answers
    // queued earlier comparable.
    if (!m_testNow) {
        m_testNow = std::chrono::steady_clock::now();
    }
}

std::chrono::steady_clock::time_point CVirtualKestrel::Now() const
{
    const std::scoped_lock lock(m_mutex);
    return NowLocked();
}

std::chrono::steady_clock::time_point CVirtualKestrel::NowLocked() const
{
    return m_testNow ? *m_testNow : std::chrono::steady_clock::now();
}

void CVirtualKestrel::Plug()
{
    const std::scoped_lock lock(m_mutex);
    // Plugging a plugged board does nothing, so open handles stay live. A real plug keeps the
    // flash, the release and the record.
    if (!m_bPlugged) {
        m_bPlugged = true;
        ++m_generation;
        // A device that comes back starts its protocol afresh.
        m_unplugAtWrite.reset();
        m_answers.clear();
        m_packetsExpected = 0;
        m_loadBlock.reset();
    }
}

void CVirtualKestrel::Unplug()
{
    {
        const std::scoped_lock lock(m_mutex);
        m_bPlugged = false;
    }
    // Wakes a read that is waiting, so it fails now instead of at its timeout.
    m_answerReady.notify_all();
}

bool CVirtualKestrel::IsPlugged() const
{
    const std::scoped_lock lock(m_mutex);
    return m_bPlugged;
}

std::uint64_t CVirtualKestrel::Generation() const
{
    const std::scoped_lock lock(m_mutex);
    return m_generation;
}

CVirtualKestrel::Snapshot CVirtualKestrel::State() const
{
    const std::scoped_lock lock(m_mutex);
    Snapshot state;
    // Fills the Record part of the snapshot. One lock spans the copies, so the log matches the
    // flash and the release.
    static_cast<Record&>(state) = m_record;
    state.flash = m_flash;
    state.release = m_release;
    return state;
}

std::optional<std::size_t> CVirtualKestrel::LastAnsweredRequest() const
{
    const std::scoped_lock lock(m_mutex);
    // Empty both when no answer has been read and when the last one read was injected.
    return m_record.answeredRequests.empty() ? std::nullopt : m_record.answeredRequests.back();
}

void CVirtualKestrel::ClearLog()
{
    const std::scoped_lock lock(m_mutex);
    m_record = {};
    // Restarts with the record so that fault indices count from 0 again. Planted faults stay and
    // apply to the new count.
    m_answerCount = 0;
}

bool CVirtualKestrel::IsLiveLocked(std::uint64_t generation) const
{
    return m_bPlugged && generation == m_generation;
}

void CVirtualKestrel::SleepFor(std::chrono::microseconds pause) const
{
    if (pause.count() > 0) {
        std::this_thread::sleep_for(pause);
    }
}

bool CVirtualKestrel::HostWrite(std::uint64_t generation, std::span<const std::uint8_t, REPORT_SIZE> report)
{
    std::chrono::microseconds pause{};
    {
        const std::scoped_lock lock(m_mutex);
        // Counts attempts, so failed writes and those through a dead handle use up an index too.
        const std::size_t index = m_record.writeAttempts++;
        Report request{};
        // std::copy and std::fill, not their ranges forms: with this
        // compiler those copy byte by byte, which a sanitizer build pays for
        // on every report of the long update sweeps.
        std::copy(report.begin(), report.end(), request.begin());
        // A data packet, or no frame at all, counts as neither erase nor write.
        const Command command =
            m_packetsExpected == 0 ? ParseFrame(request).value_or(CMD_FINISH) : CMD_FINISH;
        // The unplug faults come before the live check, so the write that sets one off fails
        // itself and is neither recorded nor carried out.
        if (m_unplugAtWrite && index >= *m_unplugAtWrite) {
            m_bPlugged = false;
        }
        if (m_unplugAtErase && command == CMD_ERASE &&
            DecodeBlockAddress(request) == BlockAddress(*m_unplugAtErase)) {
            m_bPlugged = false;
            m_unplugAtErase.reset();  // one pull; a replugged device works
        }
        if (!IsLiveLocked(generation) || m_failWrites.contains(index)) {
            m_answerReady.notify_all();
            return false;
        }
        // Must precede HandleRequestLocked: AnswerLocked takes the last entry of `written` as the
        // request it answers.
        m_record.written.push_back(request);
        pause = m_perReport;
        const bool flashOperation = command == CMD_ERASE || command == CMD_WRITE;
        if (flashOperation) {
            pause += m_perFlashOperation;
        }
        HandleRequestLocked(request);
        // The pace is kept on average, in slices: a sleep per report would
        // cost the host a wake-up per report that a simulation need not.
        m_pacingDebt += pause;
        // At 1000 us per report, nine writes only add to the debt; the tenth brings it to 10000
        // us, sleeps 10 ms and clears it.
        pause = m_pacingDebt >= PACING_SLICE ? std::exchange(m_pacingDebt, {}) : std::chrono::microseconds{};
        if (m_testNow) {
            *m_testNow += pause;
            pause = {};
        }
    }
    m_answerReady.notify_all();
    // Sleeps with the mutex released, so a reader can fetch the answer and a test can unplug
    // meanwhile.
    SleepFor(pause);
    return true;
}

bool CVirtualKestrel::HostRead(std::uint64_t generation, std::span<std::uint8_t, REPORT_SIZE> report,
                               std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    const std::size_t index = m_record.readAttempts++;
    if (!IsLiveLocked(generation) || m_failReads.contains(index)) {
        return false;
    }
    const auto deadline = NowLocked() + timeout;
    // Readiness is tested before the deadline, so an answer due exactly at the deadline, or
    // already waiting at a zero timeout, is still delivered.
    while (!IsAnswerReadyLocked()) {
        // Wakes for a new answer, an unplug, the head answer's send time or
        // the deadline, whichever is first.
        auto wake = deadline;
        if (!m_answers.empty()) {
            wake = std::min(wake, m_answers.front().readyAt);
        }
        if (NowLocked() >= deadline) {
            return false;
        }
        // With a 100 ms timeout, an answer due in 30 ms moves the clock by 30 and is read. One due
        // in 150 moves it by 100; the read then times out and the answer stays queued.
        if (m_testNow) {
            // Nothing else can happen meanwhile: the wait is over at once.
            *m_testNow = wake;
            continue;
        }
        m_answerReady.wait_until(lock, wake);
        // The wait released the mutex, so the board may have been unplugged, or even replugged
        // under a new generation.
        if (!IsLiveLocked(generation)) {
            return false;
        }
    }
    const PendingAnswer answer = m_answers.front();
    m_answers.pop_front();
    m_record.answered.push_back(answer.report);
    m_record.answeredRequests.push_back(answer.request);
    std::copy(answer.report.begin(), answer.report.end(), report.begin());
    return true;
}

std::size_t CVirtualKestrel::HostDiscardPending(std::uint64_t generation)
{
    const std::scoped_lock lock(m_mutex);
    if (!IsLiveLocked(generation)) {
        return 0;
    }
    std::size_t dropped = 0;
    // Stops at the first answer not yet due; that one stays queued and can still reach a later
    // read.
    while (IsAnswerReadyLocked()) {
        m_answers.pop_front();
        ++dropped;
    }
    m_record.discardedAnswers += dropped;
    return dropped;
}

bool CVirtualKestrel::IsAnswerReadyLocked() const
{
    return !m_answers.empty() && m_answers.front().readyAt <= NowLocked();
}

std::optional<unsigned> CVirtualKestrel::BlockOfAddressLocked(std::uint32_t address)
{
    // Refuses addresses inside a block and those from BLOCK_COUNT * BLOCK_SIZE up, which keeps the
    // callers' flash offsets in range.
    if (address % BLOCK_SIZE != 0 || address / BLOCK_SIZE >= BLOCK_COUNT) {
        ++m_record.protocolErrors;
        return std::nullopt;
    }
    return static_cast<unsigned>(address / BLOCK_SIZE);
}

void CVirtualKestrel::AnswerLocked(const Report& answer)
{
    // A lost answer uses up its index as well, so the faults planted for later answers do not
    // shift.
    const std::size_t index = m_answerCount++;
    if (m_lostAnswers.contains(index) || (m_stopAnsweringAt && index >= *m_stopAnsweringAt)) {
        return;
    }
    auto readyAt = NowLocked() + m_answerDelay;
    if (const auto delay = m_delayedAnswers.find(index); delay != m_delayedAnswers.end()) {
        readyAt += delay->second;
    }
    QueueLocked(answer, readyAt, m_record.written.size() - 1);
}

void CVirtualKestrel::QueueLocked(const Report& report, std::chrono::steady_clock::time_point readyAt,
                                  std::optional<std::size_t> request)
{
    // Input goes out in order: nothing overtakes an answer still held back.
    if (!m_answers.empty()) {
        // If the last queued answer is due at 50 ms, a new one ready at 10 ms is held until 50.
        // Send times thus never decrease, and checking the front is enough.
        readyAt = std::max(readyAt, m_answers.back().readyAt);
    }
    m_answers.push_back({report, readyAt, request});
}

void CVirtualKestrel::HandleRequestLocked(const Report& request)
{
    // Comes before any parsing, because packet data may look like a command frame. Until the
    // block's packets are in, each report is taken as data.
    if (m_packetsExpected > 0) {
        // The first packet finds the full count expected and lands at offset 0, the next at
        // PACKET_SIZE, and so on.
        const std::size_t offset = (PACKETS_PER_BLOCK - m_packetsExpected) * PACKET_SIZE;
        std::copy_n(request.begin() + OFFSET_FRAME, PACKET_SIZE,
                    m_loadBuffer.begin() + static_cast<std::ptrdiff_t>(offset));
        --m_packetsExpected;
        return;
    }
    const std::optional<Command> command = ParseFrame(request);
    if (!command) {
        // No answer is queued, so the host's read for one runs out of time.
        ++m_record.protocolErrors;
        return;
    }
    // Answers echo the request's frame; the fields follow at bytes 5 on.
    Report answer{};
    std::copy_n(request.begin() + OFFSET_FRAME, 4, answer.begin() + OFFSET_FRAME);

    switch (*command) {
    case CMD_READ_VERSION:
        PutVersionAnswer(answer, m_productCode, m_release);
        AnswerLocked(answer);
        break;
    case CMD_KEEP_ALIVE:
        ++m_record.keepAlives;
        break;
    case CMD_ERASE: {
        const std::optional<unsigned> block = BlockOfAddressLocked(DecodeBlockAddress(request));
        // A mismatch is only counted; the erase goes ahead on the block the address gives.
        if (block && request[OFFSET_INDEX] != static_cast<std::uint8_t>(*block)) {
            ++m_record.protocolErrors;
        }
        // Empty after a bad address: no flash is erased, yet packets are still expected and the
        // answer is sent. The write that follows then counts a protocol error.
        m_loadBlock = block;
        if (block) {
            std::fill_n(m_flash.begin() + static_cast<std::ptrdiff_t>(*block * BLOCK_SIZE), BLOCK_SIZE,
                        ERASED);
        }
        std::fill(m_loadBuffer.begin(), m_loadBuffer.end(), ERASED);
        m_packetsExpected = PACKETS_PER_BLOCK;
        AnswerLocked(answer);
        break;
    }
    case CMD_WRITE:
        if (m_loadBlock) {
            std::copy(m_loadBuffer.begin(), m_loadBuffer.end(),
                      m_flash.begin() + static_cast<std::ptrdiff_t>(*m_loadBlock * BLOCK_SIZE));
            // Flipped after the fresh copy, so programming the block again gives the same single
            // wrong bit instead of flipping it back.
            if (m_wrongBitBlocks.contains(*m_loadBlock)) {
                m_flash[*m_loadBlock * BLOCK_SIZE + WRONG_BIT_OFFSET] ^= 0x01U;
            }
            if (*m_loadBlock == DEFERRED_BLOCK && m_releaseAfterUpdate) {
                m_release = *m_releaseAfterUpdate;
            }
        } else {
            ++m_record.protocolErrors;
        }
        AnswerLocked(answer);
        break;
    case CMD_READ_CHECKSUM: {
        if (request[OFFSET_INDEX] != CHECKSUM_REQUEST_FLAG) {
            ++m_record.protocolErrors;
        }
        std::uint32_t checksum = 0;
        if (const std::optional<unsigned> block = BlockOfAddressLocked(DecodeBlockAddress(request))) {
            checksum = VirtualBlockChecksum(std::span(m_flash).subspan(*block * BLOCK_SIZE, BLOCK_SIZE));
            if (m_corruptBlocks.contains(*block)) {
                // The mask is not zero, so the reported value always differs from the true
                // checksum. The flash itself stays intact.
                checksum ^= 0x5A5A5A5AU;
            }
        }
        // A bad address is answered as well, with checksum 0.
        PutChecksumAnswer(answer, checksum);
        AnswerLocked(answer);
        break;
    }
    case CMD_FINISH:
        ++m_record.finishes;
        break;
    }
}

}  // namespace kestrel

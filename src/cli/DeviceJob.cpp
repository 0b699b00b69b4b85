#include "cli/DeviceJob.h"

#include "cli/AttemptLog.h"

namespace kestrel::cli {

namespace {

// The board's bar label: its port's name, else its port, else its serial
// number, else its path. Paths tell boards apart least (simulated ones, or
// several on one hub, share most of theirs) and a bar shows only the start.
std::string BoardName(const CliContext& context, const BoardInfo& board)
{
    std::string label = PortLabel(context.portNames, board.port);
    if (label.empty()) {
        label = !board.port.empty() ? board.port : board.serialNumber;
    }
    return label.empty() ? board.path : label;
}

}  // namespace

CDeviceJob::CDeviceJob(CliContext& context, JobSettings settings)
    : m_context(context), m_settings(std::move(settings)),
      m_slot(context.display.Add(BoardName(context, m_settings.board->Info()))), m_thread([this] { Run(); })
{
}

CDeviceJob::~CDeviceJob() = default;

void CDeviceJob::Run()
{
    CWatchedBoard& board = *m_settings.board;
    m_report.board = board.Info();
    m_report.label = PortLabel(m_context.portNames, board.Info().port);
    m_report.work = m_context.work;
    m_report.result.devicePath = board.Info().path;
    m_report.sharedSerial = m_settings.sharedSerial;
    // A station that cannot record does not flash: the record is opened
    // before the first report goes to the board.
    if (m_context.attempts != nullptr) {
        StoreResult<Attempt> begun =
            m_context.attempts->Begin(board.Info(), m_report.label, m_report.work, m_settings.identity);
        if (begun.Ok()) {
            m_attempt = std::move(begun.value);
        } else {
            m_report.recordError = begun.error;
            m_report.untouched = AttemptEnd::RecordBlocked;
        }
    }
    if (!m_report.untouched) {
        RunOnBoard(board);
    }
    // Completed before the result is shown.
    if (m_attempt) {
        m_context.attempts->CompleteReport(*m_attempt, m_report);
    }
    m_context.display.Remove(m_slot);
    m_bDone.store(true);
    m_context.stop.Wake();
}

void CDeviceJob::RunOnBoard(CWatchedBoard& board)
{
    const std::optional<DeviceIdentity>& identity = m_settings.identity;
    if (m_settings.skipCurrent && identity && identity->IsKestrel() &&
        identity->release == m_context.package.release) {
        m_report.untouched = AttemptEnd::Skipped;
        m_report.result.release = identity->release;
        m_report.result.identityBefore = identity;
        return;
    }
    if (m_context.listener != nullptr) {
        m_context.listener->OnUpdateStarting(board.Info().path);
    }
    UpdateRequest request;
    request.allowOlder = m_settings.allowOlder;
    request.devicePath = board.Info().path;
    request.useHeldDevice = true;
    // The watcher stands aside for the run; nothing else uses the link.
    RunUpdate(board.Link(), m_context.package, request, *this,
              {.keeper = &board, .standAside = std::chrono::milliseconds{0}});
}

void CDeviceJob::OnStage(UpdateStage stage, unsigned block)
{
    m_context.display.SetStage(m_slot, stage, block);
}

void CDeviceJob::OnReleaseRead(std::uint16_t productCode, std::uint16_t release)
{
    if (m_attempt) {
        m_context.attempts->NoteIdentity(*m_attempt, productCode, release);
    }
}

void CDeviceJob::OnProgress(unsigned done, unsigned total)
{
    m_context.display.SetProgress(m_slot, done, total);
}

}  // namespace kestrel::cli

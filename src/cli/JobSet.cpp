#include "cli/JobSet.h"

#include "cli/AttemptLog.h"
#include "cli/OutputText.h"
#include "cli/ResultFormat.h"

namespace kestrel::cli {

std::size_t CJobSet::Start(JobSettings settings)
{
    m_jobs.push_back({m_nTaken, std::make_unique<CDeviceJob>(m_context, std::move(settings)), std::nullopt});
    return m_nTaken++;
}

std::size_t CJobSet::Add(DeviceReport report)
{
    // A board that could not be opened was an attempt too; without a board
    // there was none.
    report.label = PortLabel(m_context.portNames, report.board.port);
    report.work = m_context.work;
    if (m_context.attempts != nullptr && report.board.id != 0) {
        StoreResult<Attempt> begun =
            m_context.attempts->Begin(report.board, report.label, report.work, std::nullopt);
        if (begun.Ok()) {
            m_context.attempts->CompleteReport(begun.value, report);
        } else {
            report.recordError = begun.error;
        }
    }
    m_jobs.push_back({m_nTaken, nullptr, std::move(report)});
    m_context.stop.Wake();
    return m_nTaken++;
}

void CJobSet::Write(const DeviceReport& report, const Tally* tally)
{
    if (m_context.json) {
        m_context.out << JsonLine(ReportJson(report, tally)) << '\n' << std::flush;
    } else {
        m_context.display.Print(ReportLine(report, tally));
    }
    if (m_context.listener != nullptr) {
        m_context.listener->OnReported(report);
    }
}

std::vector<std::pair<std::size_t, DeviceReport>> CJobSet::Harvest(Tally* tally)
{
    std::vector<std::pair<std::size_t, DeviceReport>> ended;
    for (Job& job : m_jobs) {
        if (job.job) {
            if (!job.job->IsDone()) {
                continue;
            }
            job.report = job.job->Report();
            job.job.reset();
        }
        // Counted before it is written, so the tally printed with a board already includes that
        // board.
        if (tally != nullptr) {
            tally->Count(*job.report);
        }
        Write(*job.report, tally);
        ended.emplace_back(job.number, std::move(*job.report));
        // A moved-from optional still holds a value; without the reset the erase below would keep
        // the entry and the next Harvest would report it again.
        job.report.reset();
    }
    std::erase_if(m_jobs, [](const Job& job) { return job.job == nullptr && !job.report; });
    return ended;
}

bool CJobSet::NoteStopRequests()
{
    const unsigned requests = m_context.stop.Requests();
    if (requests == m_nStopsSeen) {
        return requests > 0;
    }
    const std::size_t running = Running();
    if (running > 0) {
        const std::string count = std::to_string(running);
        if (m_nStopsSeen == 0) {
            m_context.display.Print("Stopping: waiting for " + count + " running update(s) to finish");
        }
        if (requests > 1) {
            m_context.display.Print("Still waiting for " + count +
                                    " running update(s) to finish: a device is never left half-written");
        }
    }
    m_nStopsSeen = requests;
    return true;
}

}  // namespace kestrel::cli

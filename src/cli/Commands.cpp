#include "cli/Commands.h"

#include "cli/DeviceJob.h"
#include "cli/ExitCodes.h"
#include "cli/ResultFormat.h"
#include "device/Release.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>

namespace kestrel::cli {
namespace {

struct Tally {
    unsigned updated = 0;
    unsigned skipped = 0;
    unsigned failed = 0;

    void Count(const DeviceReport& report) noexcept
    {
        if (report.skipped) {
            ++skipped;
        } else if (report.result.Succeeded()) {
            ++updated;
        } else {
            ++failed;
        }
    }
    std::string Text() const
    {
        return "updated " + std::to_string(updated) + ", skipped " + std::to_string(skipped) + ", failed " +
               std::to_string(failed);
    }
};

void Report(CliContext& context, const DeviceReport& report, const Tally* tally)
{
    const UpdateResult& result = report.result;
    if (context.json) {
        nlohmann::json object = ResultJson(result);
        if (report.skipped) {
            object["outcome"] = "skipped";
            object["message"] = "already at " + FormatVersionText(result.release);
            object["checksumTotal"] = nullptr;
        }
        if (tally != nullptr) {
            object["tally"] = {
                {"updated", tally->updated}, {"skipped", tally->skipped}, {"failed", tally->failed}};
        }
        context.out << JsonLine(object) << '\n' << std::flush;
    } else {
        std::string line = report.skipped
                               ? result.devicePath + ": skipped: already at " +
                                     FormatVersionText(result.release) + " (--force updates it all the same)"
                               : ResultLine(result);
        if (tally != nullptr) {
            line += "   [" + tally->Text() + "]";
        }
        context.board.Print(line);
    }
    if (context.listener != nullptr) {
        context.listener->OnReported(report);
    }
}

// The jobs of one command: started, watched until each has reported, and
// told apart from the stop requests that arrive meanwhile.
class CJobSet {
public:
    explicit CJobSet(CliContext& context) : m_context(context) {}

    // Returns the job's number: 0 for the first started, and so on.
    std::size_t Start(JobSettings settings)
    {
        m_jobs.push_back({m_nStarted, std::make_unique<CDeviceJob>(m_context, std::move(settings))});
        return m_nStarted++;
    }

    std::size_t Running() const noexcept { return m_jobs.size(); }

    // Reports every job that has ended, in the order they were started, and
    // returns their numbers and reports. A job that ended is destroyed here.
    std::vector<std::pair<std::size_t, DeviceReport>> Harvest(Tally* tally)
    {
        std::vector<std::pair<std::size_t, DeviceReport>> ended;
        for (Job& job : m_jobs) {
            if (!job.job->IsDone()) {
                continue;
            }
            const DeviceReport& report = ended.emplace_back(job.number, job.job->Report()).second;
            job.job.reset();
            if (tally != nullptr) {
                tally->Count(report);
            }
            Report(m_context, report, tally);
        }
        std::erase_if(m_jobs, [](const Job& job) { return job.job == nullptr; });
        return ended;
    }

    // Says what a Ctrl-C means while updates run. True once a stop has
    // been asked for.
    bool NoteStopRequests()
    {
        const unsigned requests = m_context.stop.Requests();
        if (requests == m_nStopsSeen) {
            return requests > 0;
        }
        const std::size_t running = Running();
        if (running > 0) {
            const std::string count = std::to_string(running);
            if (m_nStopsSeen == 0) {
                m_context.board.Print("Stopping: waiting for " + count + " running update(s) to finish");
            }
            if (requests > 1) {
                m_context.board.Print("Still waiting for " + count +
                                      " running update(s) to finish: a device is never left half-written");
            }
        }
        m_nStopsSeen = requests;
        return true;
    }

private:
    struct Job {
        std::size_t number;
        std::unique_ptr<CDeviceJob> job;
    };

    CliContext& m_context;
    std::vector<Job> m_jobs;
    std::size_t m_nStarted = 0;
    unsigned m_nStopsSeen = 0;
};

DeviceReport NoDeviceReport(const std::optional<std::string>& path)
{
    DeviceReport report;
    report.result.outcome = UpdateOutcome::NoDevice;
    report.result.devicePath = path.value_or("");
    return report;
}

// --wait: until the wanted Kestrel is on the bus (true), the time has run
// out or a stop was asked for (false).
bool WaitForDevice(CliContext& context, const CliOptions& options)
{
    const auto deadline = std::chrono::steady_clock::now() + *options.wait;
    bool announced = false;
    for (;;) {
        const std::vector<std::string> paths = KestrelPaths(context.bus);
        const bool present = options.devicePath
                                 ? std::find(paths.begin(), paths.end(), *options.devicePath) != paths.end()
                                 : !paths.empty();
        if (context.listener != nullptr) {
            context.listener->OnPolled();
        }
        if (present) {
            return true;
        }
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (context.stop.IsStopRequested() || left.count() <= 0) {
            return false;
        }
        if (!announced) {
            context.board.Print("Waiting up to " + std::to_string(options.wait->count()) +
                                " s for a Kestrel (Ctrl-C to give up)");
            announced = true;
        }
        context.stop.WaitFor(std::min(context.pollInterval, left));
    }
}

}  // namespace

std::vector<std::string> KestrelPaths(IHidBus& bus)
{
    std::vector<std::string> paths;
    for (const HidInterfaceInfo& info : bus.Enumerate()) {
        if (IsKestrelInterface(info)) {
            paths.push_back(info.path);
        }
    }
    return paths;
}

int RunList(CliContext& context)
{
    int exitCode = EXIT_OK;
    bool any = false;
    for (const HidInterfaceInfo& info : context.bus.Enumerate()) {
        if (!IsKestrelInterface(info)) {
            continue;
        }
        any = true;
        ListedInterface entry;
        entry.info = info;
        entry.imageRelease = context.package.release;
        CDeviceLink link(context.bus, context.readTimeout);
        auto session = link.Acquire();
        const Discovery found = session.OpenDevice(info.path);
        entry.status = found.status;
        entry.failure = found.failure;
        if (found.Found()) {
            entry.identity = IdentifyDevice(session);
        }
        session.CloseDevice();
        if (context.json) {
            context.out << JsonLine(ListedJson(entry)) << '\n' << std::flush;
        } else {
            context.board.Print(ListedLine(entry));
        }
        if (exitCode == EXIT_OK) {
            exitCode = entry.ExitCode();
        }
    }
    if (!any) {
        context.board.Print("No Kestrel found");
        return EXIT_NO_DEVICE;
    }
    return exitCode;
}

int RunUpdate(CliContext& context, const CliOptions& options)
{
    if (options.wait && !WaitForDevice(context, options)) {
        if (context.stop.IsStopRequested()) {
            context.board.Print("Interrupted while waiting for a Kestrel");
            return EXIT_INTERRUPTED;
        }
        Report(context, NoDeviceReport(options.devicePath), nullptr);
        return EXIT_NO_DEVICE;
    }

    std::vector<std::optional<std::string>> targets;
    if (options.all) {
        for (std::string& path : KestrelPaths(context.bus)) {
            targets.emplace_back(std::move(path));
        }
        if (targets.empty()) {
            Report(context, NoDeviceReport(std::nullopt), nullptr);
            return EXIT_NO_DEVICE;
        }
    } else {
        targets.push_back(options.devicePath);
    }

    // Results are shown as they come; the exit status follows the order the
    // devices were listed in.
    std::vector<std::optional<UpdateResult>> results(targets.size());
    CJobSet jobs(context);
    for (const auto& target : targets) {
        JobSettings settings;
        settings.path = target;
        settings.allowOlder = options.allowOlder;
        jobs.Start(std::move(settings));
    }
    while (jobs.Running() > 0) {
        jobs.NoteStopRequests();
        for (auto& [number, report] : jobs.Harvest(nullptr)) {
            results[number] = std::move(report.result);
        }
        context.board.Tick();
        if (jobs.Running() > 0) {
            context.stop.WaitFor(REDRAW_INTERVAL);
        }
    }
    for (const auto& result : results) {
        if (!result || !result->Succeeded()) {
            return result ? ExitCodeOf(result->outcome) : EXIT_NO_DEVICE;
        }
    }
    return EXIT_OK;
}

int RunWatch(CliContext& context, const CliOptions& options)
{
    context.board.Print("Watching for Kestrels to update to " + FormatVersionText(context.package.release) +
                        "; Ctrl-C to stop");
    Tally tally;
    CJobSet jobs(context);
    std::set<std::string> present;  // plugged in at the last look
    auto nextPoll = std::chrono::steady_clock::now();
    for (;;) {
        const bool stopping = jobs.NoteStopRequests();
        jobs.Harvest(&tally);
        if (stopping && jobs.Running() == 0) {
            break;
        }
        if (!stopping && std::chrono::steady_clock::now() >= nextPoll) {
            std::set<std::string> now;
            for (std::string& path : KestrelPaths(context.bus)) {
                if (!present.contains(path)) {
                    JobSettings settings;
                    settings.path = path;
                    settings.allowOlder = options.allowOlder;
                    settings.skipCurrent = !options.force;
                    settings.accessGrace = context.accessGrace;
                    jobs.Start(std::move(settings));
                }
                now.insert(std::move(path));
            }
            present = std::move(now);
            nextPoll = std::chrono::steady_clock::now() + context.pollInterval;
            if (context.listener != nullptr) {
                context.listener->OnPolled();
            }
        }
        context.board.Tick();
        const auto untilPoll =
            std::chrono::ceil<std::chrono::milliseconds>(nextPoll - std::chrono::steady_clock::now());
        context.stop.WaitFor(std::clamp(untilPoll, std::chrono::milliseconds{1}, REDRAW_INTERVAL));
    }
    context.board.Print("Stopped: " + tally.Text());
    return EXIT_INTERRUPTED;
}

}  // namespace kestrel::cli

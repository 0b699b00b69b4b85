#include "cli/Commands.h"

#include "cli/ExitCodes.h"
#include "cli/HistoryFormat.h"
#include "cli/JobSet.h"
#include "cli/ListFormat.h"
#include "cli/OutputText.h"
#include "cli/ResultFormat.h"
#include "cli/SummaryFormat.h"
#include "device/Release.h"
#include "device/Trace.h"
#include "monitor/BusWatcher.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <set>

namespace kestrel::cli {
namespace {

using Clock = std::chrono::steady_clock;

// What the bus watcher reports, queued for the command's own thread, which
// is woken for each.
class CBoardEvents final : public IBusEvents {
public:
    enum class Kind : std::uint8_t { Arrived, Identified, NoAccess, Lost, Searched };
    struct Event {
        Kind kind;
        BoardPtr board;
        std::optional<DeviceIdentity> identity;
        HidFailure failure;
    };

    explicit CBoardEvents(CStopSignal& stop) : m_stop(stop) {}

    std::deque<Event> Take()
    {
        const std::scoped_lock lock(m_mutex);
        return std::exchange(m_events, {});
    }

private:
    void OnArrived(const BoardPtr& board) override { Push({Kind::Arrived, board, std::nullopt, {}}); }
    void OnIdentified(const BoardPtr& board, const std::optional<DeviceIdentity>& identity) override
    {
        Push({Kind::Identified, board, identity, {}});
    }
    void OnNoAccess(const BoardPtr& board, const HidFailure& failure) override
    {
        Push({Kind::NoAccess, board, std::nullopt, failure});
    }
    void OnLost(const BoardPtr& board) override { Push({Kind::Lost, board, std::nullopt, {}}); }
    void OnSearched() override { Push({Kind::Searched, nullptr, std::nullopt, {}}); }

    void Push(Event event)
    {
        {
            const std::scoped_lock lock(m_mutex);
            m_events.push_back(std::move(event));
        }
        m_stop.Wake();
    }

    CStopSignal& m_stop;
    std::mutex m_mutex;
    std::deque<Event> m_events;
};

// Turns the watcher's events into boards ready for their one result, each
// board once, in the order the boards arrived: identified (or found mute),
// or refused past its grace or until it left. For the commands that go on
// watching (watch, update --wait); a single look takes CBusWatcher::Search.
class CBoardIntake {
public:
    // `readyOnArrival`: a board's turn comes as it arrives, for a watcher
    // that does not identify boards.
    CBoardIntake(std::chrono::milliseconds accessGrace, bool readyOnArrival)
        : m_accessGrace(accessGrace), m_bReadyOnArrival(readyOnArrival)
    {
    }

    // Takes in `events`; returns the boards whose turn has come. Counts the
    // searches seen in `searches`.
    std::vector<FoundBoard> Take(const std::deque<CBoardEvents::Event>& events, unsigned* searches = nullptr)
    {
        using Kind = CBoardEvents::Kind;
        std::vector<FoundBoard> ready;
        for (const CBoardEvents::Event& event : events) {
            if (event.kind == Kind::Searched) {
                if (searches != nullptr) {
                    ++*searches;
                }
                continue;
            }
            const std::uint64_t id = event.board->Info().id;
            if (m_taken.contains(id)) {
                continue;
            }
            const auto refused =
                std::ranges::find(m_refused, id, [](const Refused& r) { return r.board->Info().id; });
            if (event.kind == Kind::Arrived && !m_bReadyOnArrival) {
                continue;
            }
            switch (event.kind) {
            case Kind::Arrived:
            case Kind::Identified:
                m_taken.insert(id);
                ready.push_back({event.board, event.identity, std::nullopt});
                if (refused != m_refused.end()) {
                    m_refused.erase(refused);
                }
                break;
            case Kind::NoAccess:
                if (refused == m_refused.end()) {
                    m_refused.push_back({event.board, event.failure, Clock::now() + m_accessGrace});
                } else {
                    refused->failure = event.failure;
                }
                break;
            case Kind::Lost:
                // Gone before it could ever be opened: that is its result.
                if (refused != m_refused.end()) {
                    m_taken.insert(id);
                    ready.push_back({refused->board, std::nullopt, refused->failure});
                    m_refused.erase(refused);
                }
                break;
            case Kind::Searched:
                break;
            }
        }
        // A node udev has not opened to the user yet is given its grace.
        const auto now = Clock::now();
        std::erase_if(m_refused, [&](const Refused& r) {
            if (now < r.giveUp) {
                return false;
            }
            m_taken.insert(r.board->Info().id);
            ready.push_back({r.board, std::nullopt, r.failure});
            return true;
        });
        std::ranges::sort(ready, {}, [](const FoundBoard& r) { return r.board->Info().id; });
        return ready;
    }

private:
    struct Refused {
        BoardPtr board;
        HidFailure failure;
        Clock::time_point giveUp;
    };

    std::chrono::milliseconds m_accessGrace;
    bool m_bReadyOnArrival;
    std::vector<Refused> m_refused;
    std::set<std::uint64_t> m_taken;
};

// The bus watcher as every command runs it: each board on a link of its own.
class CCommandWatcher {
public:
    CCommandWatcher(CliContext& context, bool identifying)
        : m_events(context.stop),
          m_watcher(context.bus, m_events, {context.pollInterval, context.keepAliveInterval},
                    context.readTimeout)
    {
        m_watcher.SetIdentifying(identifying);
        m_watcher.SetDeviceEvents(context.deviceEvents);
        // Once a stop is asked for, no board that was not taken already is
        // touched.
        m_watcher.SetArrivalGate([&stop = context.stop] { return !stop.IsStopRequested(); });
    }

    CBusWatcher& Watcher() noexcept { return m_watcher; }
    std::deque<CBoardEvents::Event> Take() { return m_events.Take(); }

private:
    CBoardEvents m_events;  // first: boards may call it as long as they live
    CBusWatcher m_watcher;
};

// A board that ended without an update.
DeviceReport RefusedReport(const FoundBoard& ready)
{
    DeviceReport report;
    report.board = ready.board->Info();
    report.result.outcome = UpdateOutcome::NoAccess;
    report.result.devicePath = report.board.path;
    report.result.failure = *ready.refusal;
    return report;
}

DeviceReport NoDeviceReport(const std::optional<std::string>& path)
{
    DeviceReport report;
    report.result.outcome = UpdateOutcome::NoDevice;
    report.result.devicePath = path.value_or("");
    return report;
}

// The board matches every choice the command line made (--device, --serial,
// --port).
bool IsWanted(const FoundBoard& ready, const CliOptions& options)
{
    const BoardInfo& board = ready.board->Info();
    return (!options.devicePath || board.path == *options.devicePath) &&
           (!options.serialNumber || board.serialNumber == *options.serialNumber) &&
           (!options.port || board.port == *options.port);
}

// --serial names two boards or more among those found: it cannot choose.
// The words that say so; empty when it names one or none, or was not given.
std::string SerialAmbiguity(const std::vector<FoundBoard>& ready, const CliOptions& options)
{
    if (!options.serialNumber) {
        return {};
    }
    std::vector<BoardInfo> wanted;
    for (const FoundBoard& r : ready) {
        if (IsWanted(r, options)) {
            wanted.push_back(r.board->Info());
        }
    }
    if (wanted.size() < 2) {
        return {};
    }
    return SharedSerialNote(wanted.front(), wanted) +
           ": --serial cannot choose between them (give --port or --device as well)";
}

// The board an update without --all takes among those found: the one at
// the path asked for, else the first that opened, else the first refused.
std::optional<FoundBoard> ChooseOne(const std::vector<FoundBoard>& ready, const CliOptions& options)
{
    const auto wanted = [&](const FoundBoard& r) { return IsWanted(r, options); };
    const auto opened =
        std::ranges::find_if(ready, [&](const FoundBoard& r) { return wanted(r) && !r.refusal; });
    if (opened != ready.end()) {
        return *opened;
    }
    const auto refused = std::ranges::find_if(ready, wanted);
    if (refused != ready.end()) {
        return *refused;
    }
    return std::nullopt;
}

// --wait: until the wanted Kestrel's turn has come (it), the time has run
// out or a stop was asked for (none).
std::optional<FoundBoard> WaitForBoard(CliContext& context, const CliOptions& options,
                                       CCommandWatcher& watcher, CBoardIntake& intake, std::string& ambiguity)
{
    const auto deadline = Clock::now() + *options.wait;
    bool announced = false;
    for (;;) {
        unsigned searches = 0;
        const std::vector<FoundBoard> ready = intake.Take(watcher.Take(), &searches);
        for (; context.listener != nullptr && searches > 0; --searches) {
            context.listener->OnPolled();
        }
        ambiguity = SerialAmbiguity(ready, options);
        if (!ambiguity.empty()) {
            return std::nullopt;
        }
        if (std::optional<FoundBoard> chosen = ChooseOne(ready, options)) {
            return chosen;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (context.stop.IsStopRequested() || left.count() <= 0) {
            return std::nullopt;
        }
        if (!announced) {
            context.display.Print("Waiting up to " + std::to_string(options.wait->count()) +
                                  " s for a Kestrel (Ctrl-C to give up)");
            announced = true;
            watcher.Watcher().Start();
        }
        context.stop.WaitFor(std::min(context.pollInterval, left));
    }
}

// Why none of the boards found is the one asked for: what was asked, and
// the boards there are, so that a slip in a serial number or port shows.
std::string NoMatchText(const std::vector<FoundBoard>& found, const CliOptions& options)
{
    std::string asked;
    const auto ask = [&asked](const char* what, const std::optional<std::string>& value) {
        if (value) {
            asked += (asked.empty() ? "" : " and ") + std::string(what) + " " + *value;
        }
    };
    ask("path", options.devicePath);
    ask("serial", options.serialNumber);
    ask("port", options.port);
    std::string attached;
    for (const FoundBoard& ready : found) {
        const BoardInfo& board = ready.board->Info();
        attached += "\n  " + board.path + "  serial " +
                    (board.serialNumber.empty() ? "-" : board.serialNumber) + "  port " +
                    (board.port.empty() ? "unknown" : board.port);
    }
    return "No attached Kestrel has " + asked + "; attached:" + attached;
}

// The boards the watcher holds or was refused now, as the bus described
// them.
std::vector<BoardInfo> AttachedBoards(CCommandWatcher& watcher)
{
    std::vector<BoardInfo> boards;
    for (const BoardPtr& board : watcher.Watcher().Boards()) {
        boards.push_back(board->Info());
    }
    return boards;
}

void StartBoard(CJobSet& jobs, const FoundBoard& ready, const CliOptions& options, bool skipCurrent,
                const std::vector<BoardInfo>& attached)
{
    // Boards that cannot be told apart by their serial number are said to
    // be so, in the line and in the record.
    const std::string sharedSerial = SharedSerialNote(ready.board->Info(), attached);
    if (ready.refusal) {
        DeviceReport report = RefusedReport(ready);
        report.sharedSerial = sharedSerial;
        jobs.Add(std::move(report));
        return;
    }
    JobSettings settings;
    settings.sharedSerial = sharedSerial;
    settings.board = ready.board;
    settings.identity = ready.identity;
    settings.allowOlder = options.allowOlder;
    settings.skipCurrent = skipCurrent;
    jobs.Start(std::move(settings));
}

}  // namespace

int RunList(CliContext& context)
{
    CCommandWatcher watcher(context, true);
    int exitCode = EXIT_OK;
    std::vector<ListedInterface> entries;
    for (const FoundBoard& found : watcher.Watcher().Search()) {
        ListedInterface entry;
        entry.board = found.board->Info();
        entry.imageRelease = context.package.release;
        entry.identity = found.identity;
        entry.status = found.refusal ? Discovery::Status::NoAccess : Discovery::Status::Found;
        entry.failure = found.refusal.value_or(HidFailure{});
        entries.push_back(std::move(entry));
    }
    if (entries.empty()) {
        context.display.Print("No Kestrel found; an update would write the built-in image " +
                              FormatVersionText(context.package.release));
        return EXIT_NO_DEVICE;
    }
    std::vector<BoardInfo> boards;
    boards.reserve(entries.size());
    for (const ListedInterface& entry : entries) {
        boards.push_back(entry.board);
    }
    for (ListedInterface& entry : entries) {
        entry.sharedSerial = SharedSerialNote(entry.board, boards);
        if (context.json) {
            context.out << JsonLine(ListedJson(entry)) << '\n' << std::flush;
        } else {
            context.display.Print(ListedLine(entry));
        }
        if (exitCode == EXIT_OK) {
            exitCode = entry.ExitCode();
        }
    }
    return exitCode;
}

int RunUpdate(CliContext& context, const CliOptions& options)
{
    // The update reads the release itself: nothing is sent before it.
    CCommandWatcher watcher(context, false);

    std::vector<FoundBoard> targets;
    std::string ambiguity;
    const auto refuseToChoose = [&context, &ambiguity] {
        context.display.Print(ambiguity);
        return EXIT_USAGE;
    };
    if (options.wait) {
        // A node that udev has not opened to the user yet is given its grace.
        CBoardIntake intake(context.accessGrace, true);
        watcher.Watcher().SearchNow();
        std::optional<FoundBoard> chosen = WaitForBoard(context, options, watcher, intake, ambiguity);
        watcher.Watcher().Stop();
        if (!ambiguity.empty()) {
            return refuseToChoose();
        }
        if (!chosen) {
            if (context.stop.IsStopRequested()) {
                context.display.Print("Interrupted while waiting for a Kestrel");
                return EXIT_INTERRUPTED;
            }
            CJobSet jobs(context);
            jobs.Add(NoDeviceReport(options.devicePath));
            jobs.Harvest(nullptr);
            return EXIT_NO_DEVICE;
        }
        targets.push_back(std::move(*chosen));
    } else {
        // A board is taken as it is found: a node that cannot be opened now
        // is not waited for.
        std::vector<FoundBoard> found = watcher.Watcher().Search();
        ambiguity = SerialAmbiguity(found, options);
        if (!ambiguity.empty()) {
            return refuseToChoose();
        }
        if (options.all) {
            targets = std::move(found);
        } else if (std::optional<FoundBoard> chosen = ChooseOne(found, options)) {
            targets.push_back(std::move(*chosen));
        } else if (!found.empty()) {
            context.display.Print(NoMatchText(found, options));
        }
    }

    // Results are shown as they come; the exit status follows the order the
    // boards were found in.
    CJobSet jobs(context);
    if (targets.empty()) {
        jobs.Add(NoDeviceReport(options.devicePath));
    }
    const std::vector<BoardInfo> attached = AttachedBoards(watcher);
    for (const FoundBoard& target : targets) {
        StartBoard(jobs, target, options, false, attached);
    }
    std::vector<int> exitCodes(std::max<std::size_t>(targets.size(), 1), EXIT_NO_DEVICE);
    Tally tally;
    while (jobs.Running() > 0) {
        jobs.NoteStopRequests();
        for (const auto& [number, report] : jobs.Harvest(nullptr)) {
            exitCodes[number] = ReportExitCode(report);
            tally.Count(report);
        }
        context.display.Tick();
        if (jobs.Running() > 0) {
            context.stop.WaitFor(REDRAW_INTERVAL);
        }
    }
    if (options.all && !targets.empty()) {
        // As watch ends: the run at a glance, after the boards' own lines.
        context.display.Print("Done: " + TallyText(tally));
    }
    const auto failed = std::ranges::find_if(exitCodes, [](int code) { return code != EXIT_OK; });
    return failed == exitCodes.end() ? EXIT_OK : *failed;
}

int RunWatch(CliContext& context, const CliOptions& options)
{
    context.display.Print("Watching for Kestrels to update to " + FormatVersionText(context.package.release) +
                          "; Ctrl-C to stop");
    Tally tally;
    CFinishedBoards finished;
    CBoardIntake intake(context.accessGrace, false);
    CCommandWatcher watcher(context, true);
    CJobSet jobs(context);
    watcher.Watcher().SearchNow();
    watcher.Watcher().Start();
    for (;;) {
        const bool stopping = jobs.NoteStopRequests();
        for (const auto& [number, report] : jobs.Harvest(&tally)) {
            (void)number;
            // A board that restarts into its new firmware comes back by
            // itself: it is the same board, not a new one.
            if (RowOf(report.End()).passed) {
                finished.NoteFinished(report.board, Clock::now());
            }
        }
        if (stopping && jobs.Running() == 0) {
            break;
        }
        unsigned searches = 0;
        for (const FoundBoard& ready : intake.Take(watcher.Take(), &searches)) {
            if (stopping) {
                continue;
            }
            if (!ready.refusal && finished.IsReturn(ready.board->Info(), Clock::now())) {
                TraceF("watch: %s (serial %s) came back after its result: the same board",
                       ready.board->Info().path.c_str(), ready.board->Info().serialNumber.c_str());
                continue;
            }
            StartBoard(jobs, ready, options, !options.force, AttachedBoards(watcher));
        }
        if (searches > 0 && context.listener != nullptr) {
            context.listener->OnPolled();
        }
        context.display.Tick();
        context.stop.WaitFor(REDRAW_INTERVAL);
    }
    watcher.Watcher().Stop();
    context.display.Print("Stopped: " + TallyText(tally));
    return EXIT_INTERRUPTED;
}

}  // namespace kestrel::cli

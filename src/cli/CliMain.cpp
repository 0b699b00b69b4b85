#include "cli/CliMain.h"

#include "cli/AttemptLog.h"
#include "cli/CliContext.h"
#include "cli/CliOptions.h"
#include "cli/Commands.h"
#include "cli/ExitCodes.h"
#include "cli/Terminal.h"
#include "device/Trace.h"
#include "frontend/ProgramBus.h"

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

namespace kestrel::cli {
namespace {

// watch --simulate: the virtual Kestrels arrive one after another, as on a
// production line, so that the loop can be seen at work.
constexpr std::chrono::milliseconds SIMULATED_FIRST_PLUG{1000};
constexpr std::chrono::milliseconds SIMULATED_PLUG_GAP{1500};

CProgressBoard::Mode BoardMode(std::FILE* stream, bool json)
{
    // The trace writes to stderr between the bars' redraws, and so would
    // JSON results on the same terminal: plain lines or none then.
    const bool sharedTerminal = json && IsTerminal(stdout);
    if (!IsTraceEnabled() && !sharedTerminal && IsTerminal(stream) && EnableCursorEscapes(stream)) {
        return CProgressBoard::Mode::Bars;
    }
    // Off a terminal the JSON lines say it all.
    return json ? CProgressBoard::Mode::Quiet : CProgressBoard::Mode::Lines;
}

// Plugs the simulated devices one by one until all are in or it is told
// to stop.
class CSimulatedArrivals {
public:
    explicit CSimulatedArrivals(CSimulatedBus& bus)
        : m_thread([&bus](const std::stop_token& stop) {
              std::mutex mutex;
              std::condition_variable_any wake;
              std::unique_lock lock(mutex);
              auto pause = SIMULATED_FIRST_PLUG;
              for (unsigned i = 0; i < bus.Count(); ++i) {
                  if (wake.wait_for(lock, stop, pause, [] { return false; }) || stop.stop_requested()) {
                      return;
                  }
                  bus.Plug(i);
                  pause = SIMULATED_PLUG_GAP;
              }
          })
    {
    }

private:
    std::jthread m_thread;
};

}  // namespace

int RunCli(int argc, const char* const* argv)
{
    const ParsedCommandLine parsed = ParseCommandLine(argc, argv, std::cout, std::cerr);
    if (!parsed.options) {
        return parsed.exitCode;
    }
    const CliOptions& options = *parsed.options;

    // A station that cannot record does not flash: the store is opened
    // before any board is touched, and every failure to do so is said.
    std::unique_ptr<CRecordStore> store;
    const bool recording = options.command == Command::Update || options.command == Command::Watch;
    if (recording && !options.noRecord && !CRecordStore::IsAvailable()) {
        // Said, not silent: this build cannot keep the record a station
        // would expect.
        std::cerr << PROGRAM_NAME << ": this build keeps no history of update attempts\n";
    } else if (options.command == Command::History || (recording && !options.noRecord)) {
        const std::filesystem::path path =
            options.historyFile ? std::filesystem::path(*options.historyFile) : DefaultHistoryPath();
        if (path.empty()) {
            std::cerr << PROGRAM_NAME
                      << ": the history cannot be written: no place for it (set XDG_STATE_HOME "
                      << "or HOME, or give --history FILE; --no-record flashes without one)\n";
            return EXIT_RECORD;
        }
        StoreResult<std::unique_ptr<CRecordStore>> opened = CRecordStore::Open(path);
        if (!opened.Ok()) {
            std::cerr << PROGRAM_NAME << ": the history cannot be written: " << opened.error
                      << (recording ? " (--no-record flashes without one)" : "") << '\n';
            return EXIT_RECORD;
        }
        store = std::move(opened.value);
    }
    if (options.command == Command::History) {
        // The store alone: no bus, no image.
        return RunHistory(options, *store, std::cout, std::cerr);
    }

    InitTraceFromEnvironment();
    if (options.verbose) {
        EnableTrace(true);
    }

    const FirmwarePackage& package = EmbeddedFirmware();
    CProgramBus bus(options.simulate, package.release);
    if (!bus.IsReady()) {
        std::cerr << PROGRAM_NAME << ": the HID library could not be initialised\n";
        return EXIT_NO_DEVICE;
    }
    CSimulatedBus* simulated = bus.Simulated();
    if (simulated != nullptr && options.command != Command::Watch) {
        simulated->PlugAll();
    }

    // Human text goes where the user looks: stdout, or stderr when stdout
    // carries JSON.
    std::FILE* humanStream = options.json ? stderr : stdout;
    std::ostream& human = options.json ? std::cerr : std::cout;
    CProgressBoard board(human, BoardMode(humanStream, options.json), TerminalWidth(humanStream));
    CStopSignal stop;
    stop.InstallHandlers();
    CliContext context{bus.Bus(), package, std::cout, board, stop};
    context.json = options.json;
    context.portNames = options.portNames;
    std::optional<CAttemptLog> attempts;
    if (store && recording) {
        attempts.emplace(*store, options.station.value_or(HostName()), package.release);
        context.attempts = &*attempts;
    }

    switch (options.command) {
    case Command::List:
        return RunList(context);
    case Command::Update:
        return RunUpdate(context, options);
    case Command::Watch: {
        std::optional<CSimulatedArrivals> arrivals;
        if (simulated) {
            arrivals.emplace(*simulated);
        }
        return RunWatch(context, options);
    }
    case Command::History:
        break;  // answered above
    }
    return EXIT_USAGE;
}

}  // namespace kestrel::cli

#include "cli/CliMain.h"

#include "cli/CliContext.h"
#include "cli/CliOptions.h"
#include "cli/Commands.h"
#include "cli/ExitCodes.h"
#include "cli/Terminal.h"
#include "device/Trace.h"
#include "frontend/ProgramBus.h"

#include <condition_variable>
#include <cstdio>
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
    if (options.command == Command::History) {
        // Reads the store alone: no bus, no image.
        std::cerr << PROGRAM_NAME << ": history: this build keeps no record store\n";
        return EXIT_RECORD;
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
        break;
    }
    return EXIT_USAGE;
}

}  // namespace kestrel::cli

#include "cli/CliMain.h"

#include "cli/AttemptLog.h"
#include "cli/CliContext.h"
#include "cli/CliOptions.h"
#include "cli/Commands.h"
#include "cli/ExitCodes.h"
#include "cli/Terminal.h"
#include "device/Text.h"
#include "device/Trace.h"
#include "frontend/ProgramBus.h"
#include "monitor/DeviceEvents.h"
#include "record/HistoryPath.h"
#include "record/RecordForwarder.h"
#include "record/RecordServer.h"
#include "record/RecordUrl.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace kestrel::cli {
namespace {

// watch --simulate: the virtual Kestrels arrive one after another, as on a
// production line, so that the loop can be seen at work.
constexpr std::chrono::milliseconds SIMULATED_FIRST_PLUG{1000};
constexpr std::chrono::milliseconds SIMULATED_PLUG_GAP{1500};

CProgressDisplay::Mode DisplayMode(std::FILE* stream, bool json)
{
    // The trace writes to stderr between the bars' redraws, and so would
    // JSON results on the same terminal: plain lines or none then.
    const bool sharedTerminal = json && IsTerminal(stdout);
    if (!IsTraceEnabled() && !sharedTerminal && IsTerminal(stream) && EnableCursorEscapes(stream)) {
        return CProgressDisplay::Mode::Bars;
    }
    // Off a terminal the JSON lines say it all.
    return json ? CProgressDisplay::Mode::Quiet : CProgressDisplay::Mode::Lines;
}

// How long the end of a command waits for the records still on their way
// to the server; what is left goes with the next run.
constexpr std::chrono::milliseconds FINAL_FLUSH_LIMIT{10000};
// How long the end of a command gives the results kept beside the store to
// go into it; they are safe where they are, and the next run writes them in.
constexpr std::chrono::milliseconds FINAL_SETTLE_LIMIT{3000};

// The record server's comings and goings, in the run's lines.
class CForwardNotices final : public IForwardEvents {
public:
    CForwardNotices(std::function<void(const std::string&)> print, std::string maskedUrl)
        : m_fnPrint(std::move(print)), m_strUrl(std::move(maskedUrl))
    {
    }
    void OnServerLost(const std::string& reason) override
    {
        m_fnPrint("Record server " + m_strUrl + " lost (" + reason +
                  "): records are kept on this station and forwarded when it answers");
    }
    void OnServerBack() override
    {
        m_fnPrint("Record server " + m_strUrl + " answers again: forwarding the records kept");
    }
    void OnRecordSetAside(const std::string& id, const std::string& reason) override
    {
        m_fnPrint("Record server " + m_strUrl + " refused record " + id + " (" + reason +
                  "): set aside on this station, forwarding goes on (history --resend sends it again)");
    }

private:
    const std::function<void(const std::string&)> m_fnPrint;
    const std::string m_strUrl;
};

// libpq's words for a server that wants a password and was given none say
// nothing of where one goes.
std::string PasswordHint(const std::string& error)
{
    if (error.find("no password supplied") == std::string::npos) {
        return {};
    }
#ifdef _WIN32
    // Where libpq beneath the ODBC driver looks for it.
    return " (the password goes in %APPDATA%\\postgresql\\pgpass.conf, a line "
           "HOST:PORT:DATABASE:USER:PASSWORD, or in the PGPASSWORD environment variable)";
#else
    return " (the password goes in ~/.pgpass, a line HOST:PORT:DATABASE:USER:PASSWORD readable by you "
           "alone, or in the PGPASSWORD environment variable)";
#endif
}

// After the records' forwarding: those the server refused, counted.
void TellSetAside(const CRecordStore& store)
{
    const StoreResult<std::int64_t> setAside = store.SetAsideCount();
    if (setAside.Ok() && setAside.value > 0) {
        std::cerr << PROGRAM_NAME << ": " << setAside.value
                  << " record(s) refused by the record server are set "
                  << "aside in " << store.Path().string() << " (history --resend sends them again)\n";
    }
}

// history --resend: the refused records queued again, and forwarded now
// when a server is given.
int RunResend(const CliOptions& options, CRecordStore& store)
{
    const StoreResult<std::int64_t> queued = store.Resend();
    if (!queued.Ok()) {
        std::cerr << PROGRAM_NAME << ": the history cannot be written: " << queued.error << '\n';
        return EXIT_RECORD;
    }
    std::cout << queued.value << " record(s) set aside queued again in " << store.Path().string() << '\n';
    if (!options.recordUrl) {
        std::cout << "They go to the record server with the next run with --record\n";
        return EXIT_OK;
    }
    const std::string maskedUrl = MaskRecordUrl(*options.recordUrl);
    ServerConnection connection = CRecordServer::Connect(*options.recordUrl);
    if (!connection.server) {
        std::cerr << PROGRAM_NAME << ": the record server cannot be "
                  << (connection.transient ? "reached: " : "used: ") << maskedUrl << ": " << connection.error
                  << PasswordHint(connection.error) << '\n';
        return connection.malformed ? EXIT_USAGE : EXIT_RECORD;
    }
    CForwardNotices notices([](const std::string& line) { std::cerr << line << '\n'; }, maskedUrl);
    bool flushed = false;
    {
        CRecordForwarder forwarder(store.Path(), *options.recordUrl, std::move(connection.server), &notices);
        flushed = forwarder.Flush(FINAL_FLUSH_LIMIT);
    }
    const StoreResult<std::int64_t> left = store.PendingCount();
    const StoreResult<std::int64_t> setAside = store.SetAsideCount();
    if (!flushed || !left.Ok() || left.value > 0 || !setAside.Ok() || setAside.value > 0) {
        TellSetAside(store);
        if (left.Ok() && left.value > 0) {
            std::cerr << PROGRAM_NAME << ": " << left.value << " record(s) not yet on the record server "
                      << maskedUrl << '\n';
        }
        return EXIT_RECORD;
    }
    std::cout << "All on the record server " << maskedUrl << '\n';
    return EXIT_OK;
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

// Overwrites the value of --record in the program's arguments, which the
// system shows every user for as long as the program runs: with the
// address as shown (password masked) where it fits, else with asterisks.
void BlankRecordAddress(int argc, char** argv)
{
    constexpr std::string_view OPTION = "--record";
    for (int i = 1; i < argc; ++i) {
        char* value = nullptr;
        const std::string_view arg = argv[i];
        if (arg == OPTION && i + 1 < argc) {
            value = argv[++i];
        } else if (arg.starts_with(OPTION) && arg.size() > OPTION.size() && arg[OPTION.size()] == '=') {
            value = argv[i] + OPTION.size() + 1;
        }
        if (value == nullptr) {
            continue;
        }
        const std::size_t length = std::char_traits<char>::length(value);
        const std::string shown = MaskRecordUrl(value);
        if (IsRecordUrlForm(value) && shown.size() <= length) {
            std::copy(shown.begin(), shown.end(), value);
            std::fill(value + shown.size(), value + length, ' ');
        } else {
            std::fill(value, value + length, '*');
        }
    }
}

}  // namespace

int RunCli(int argc, char** argv)
{
    const ParsedCommandLine parsed = ParseCommandLine(argc, argv, std::cout, std::cerr);
    BlankRecordAddress(argc, argv);
    if (!parsed.options) {
        return parsed.exitCode;
    }
    const CliOptions& options = *parsed.options;

    // A station that cannot record does not flash: the store is opened
    // before any board is touched, and every failure to do so is said.
    std::unique_ptr<CRecordStore> store;
    const bool recording = options.command == Command::Update || options.command == Command::Watch;
    // history reads, and only reads, unless it is to queue records again.
    const bool reading = options.command == Command::History && !options.resend;
    if (options.command == Command::History || (recording && !options.noRecord)) {
        const std::filesystem::path path =
            options.historyFile ? std::filesystem::path(*options.historyFile) : DefaultHistoryPath();
        const char* const cannot =
            reading ? "the history cannot be read: " : "the history cannot be written: ";
        if (path.empty()) {
            std::cerr << PROGRAM_NAME << ": " << cannot << "no place for it (set XDG_STATE_HOME "
                      << "or HOME, or give --history FILE"
                      << (recording ? "; --no-record flashes without one" : "") << ")\n";
            return EXIT_RECORD;
        }
        StoreOptions storeOptions;
        storeOptions.readOnly = reading;
        StoreResult<std::unique_ptr<CRecordStore>> opened = CRecordStore::Open(path, storeOptions);
        if (!opened.Ok()) {
            // "no history at FILE" says it all.
            std::cerr << PROGRAM_NAME << ": " << (opened.error.starts_with(NO_HISTORY_AT) ? "" : cannot)
                      << DisplayText(opened.error) << (recording ? " (--no-record flashes without one)" : "")
                      << '\n';
            return EXIT_RECORD;
        }
        store = std::move(opened.value);
        if (!store->CheckNote().empty()) {
            std::cerr << PROGRAM_NAME << ": " << store->Path().string() << ": " << store->CheckNote() << '\n';
        }
    }
    if (options.command == Command::History) {
        // The store alone: no bus, no image.
        return options.resend ? RunResend(options, *store)
                              : RunHistory(options, *store, std::cout, std::cerr);
    }

    // The record server is tried once before any board is touched: what
    // trying again cannot mend (a wrong password, an unknown host) ends the
    // run; a server that is merely down leaves the records in the store,
    // to be forwarded when it answers.
    std::unique_ptr<CRecordServer> server;
    const bool forwarding = store && recording && options.recordUrl;
    if (forwarding && !IsRecordUrlForm(*options.recordUrl)) {
        // Not echoed: where its password is in it cannot be told.
        std::cerr << PROGRAM_NAME
                  << ": the record server cannot be used: the address given is not one (expected "
                  << RECORD_URL_FORMS << "); it is not shown, as it may hold a password\n"
                  << "Run with --help for more information.\n";
        return EXIT_USAGE;
    }
    // Shown, never the password, and as text: it came from an option.
    const std::string maskedUrl =
        options.recordUrl ? DisplayText(MaskRecordUrl(*options.recordUrl)) : std::string();
    if (forwarding) {
        // Bounded well below what a board's update takes: a server that
        // accepts and never answers must not hold up the line.
        ServerConnection connection =
            CRecordServer::Connect(*options.recordUrl, SERVER_CONNECT_TIMEOUT, SERVER_START_CHECK_LIMIT);
        if (connection.server) {
            server = std::move(connection.server);
        } else if (connection.transient) {
            std::cerr << PROGRAM_NAME << ": the record server " << maskedUrl << " cannot be reached ("
                      << DisplayText(connection.error) << "): records are kept in "
                      << DisplayText(store->Path().string()) << " and forwarded when it answers\n";
        } else if (connection.malformed) {
            std::cerr << options.recordUrlSource << ' ' << maskedUrl << ": " << DisplayText(connection.error)
                      << "\nRun with --help for more information.\n";
            return EXIT_USAGE;
        } else {
            std::cerr << PROGRAM_NAME << ": the record server cannot be used: " << maskedUrl << ": "
                      << DisplayText(connection.error) << PasswordHint(connection.error) << '\n';
            return EXIT_RECORD;
        }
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
    CProgressDisplay display(human, DisplayMode(humanStream, options.json), TerminalWidth(humanStream));
    display.SetHeight(TerminalHeight(humanStream));
    CStopSignal stop;
    stop.InstallHandlers();
    CliContext context{bus.Bus(), package, std::cout, display, stop};
    context.json = options.json;
    // Simulated boards are plugged in by the program itself, which the
    // system has no word of.
    const std::unique_ptr<IDeviceEvents> deviceEvents =
        simulated == nullptr ? MakeSystemDeviceEvents() : nullptr;
    context.deviceEvents = deviceEvents.get();
    context.portNames = options.portNames;
    context.work = options.work;
    CForwardNotices notices([&display](const std::string& line) { display.Print(line); }, maskedUrl);
    std::optional<CRecordForwarder> forwarder;
    std::optional<CAttemptLog> attempts;
    if (store && recording) {
        std::function<void()> onWritten;
        if (forwarding) {
            forwarder.emplace(store->Path(), *options.recordUrl, std::move(server), &notices);
            onWritten = [&forwarder] { forwarder->Wake(); };
        }
        attempts.emplace(*store, options.station.value_or(HostName()), package.release, std::move(onWritten));
        context.attempts = &*attempts;
    }

    int exitCode = EXIT_USAGE;
    switch (options.command) {
    case Command::List:
        exitCode = RunList(context);
        break;
    case Command::Update:
        exitCode = RunUpdate(context, options);
        break;
    case Command::Watch: {
        std::optional<CSimulatedArrivals> arrivals;
        if (simulated) {
            arrivals.emplace(*simulated);
        }
        exitCode = RunWatch(context, options);
        break;
    }
    case Command::History:
        break;  // answered above
    }
    if (attempts) {
        // The results the store could not take yet: a last chance here, then
        // the next start writes them in.
        if (const std::size_t kept = attempts->Settle(FINAL_SETTLE_LIMIT); kept > 0) {
            std::cerr << PROGRAM_NAME << ": " << kept << " result(s) not yet in the history "
                      << store->Path().string() << ": kept in " << store->JournalPath().string()
                      << " and written into it by the next run\n";
        }
    }
    if (forwarder && !forwarder->Flush(FINAL_FLUSH_LIMIT)) {
        // The line does not stop for the server: the exit status is the
        // boards'. What is left is said, and goes with the next run.
        const StoreResult<std::int64_t> left = store->PendingCount();
        if (!left.Ok() || left.value > 0) {
            std::cerr << PROGRAM_NAME << ": "
                      << (left.Ok() ? std::to_string(left.value) + " record(s)" : std::string("records"))
                      << " not yet on the record server " << maskedUrl << ": kept in "
                      << DisplayText(store->Path().string())
                      << " and forwarded by the next run with --record\n";
        }
    }
    if (forwarder) {
        TellSetAside(*store);
    }
    return exitCode;
}

}  // namespace kestrel::cli

// kestrel_bench: Google Benchmark's table for the timed figures, then one
// line per figure with its goal. Besides Google Benchmark's own flags:
//   --idle_seconds=N   how long each idle state of the monitor is measured
//                      (default 6; 0 skips it)
//   --launches=N       start-ups of the program measured (default 10; 0
//                      skips them; only with the window)
//   --processes=0      leaves out the command line's whole-process figures
//                      (a history of a million records is made for them)

#include "BenchSetup.h"
#include "Figures.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

int main(int argc, char** argv)
{
    using namespace kestrel::bench;

    double idleSeconds = 6.0;
    int launches = 10;
    bool processes = true;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        constexpr std::string_view IDLE_FLAG = "--idle_seconds=";
        constexpr std::string_view LAUNCHES_FLAG = "--launches=";
        const std::string_view arg(argv[i]);
        if (arg.starts_with(IDLE_FLAG)) {
            idleSeconds = std::atof(argv[i] + IDLE_FLAG.size());
        } else if (arg == "--processes=0") {
            processes = false;
        } else if (arg.starts_with(LAUNCHES_FLAG)) {
            launches = std::atoi(argv[i] + LAUNCHES_FLAG.size());
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;

    RegisterUpdateBenchmarks();
    RegisterCliBenchmarks();
    RegisterWatchBenchmarks();
    RegisterRecordBenchmarks();
#ifdef KESTREL_BENCH_WITH_UI
    StartDialogBenchmarks();
    RegisterDialogBenchmarks();
#endif
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    CFigureReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\n");
    reporter.PrintTimedFigures();
    PrintCliFigures();
    PrintWatchFigures();
    PrintRecordFigures();
    if (processes) {
        MeasureProcesses();
    }
#ifdef KESTREL_BENCH_WITH_UI
    FinishDialogBenchmarks();
    if (launches > 0) {
        MeasureStartup(launches);
    }
#else
    if (launches > 0) {
        std::printf("(start-up not measured: built without the window)\n");
    }
#endif
    if (idleSeconds > 0) {
        MeasureMonitorIdle(idleSeconds);
    }
    benchmark::Shutdown();
    return 0;
}

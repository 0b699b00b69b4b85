// Start-up of the program itself: kestrel-update --simulate on the offscreen
// platform, launched afresh each time, from just before the launch to the
// first window exposed and painted (reported by the probe plugin in
// probe/), and the peak resident memory of the program alone. It is started
// through /usr/bin/time, which forks it from a small process of its own:
// spawned from this benchmark, the kernel would count the benchmark's own
// peak (a history of a million records among it) as the program's.

#include "BenchSetup.h"
#include "Figures.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Launches the program as a child process, several times in a row, and prints its median start-up
// time and its peak memory, each beside a goal. MeasureStartup decides how many launches there are
// and how long each stays open; LaunchOnce does one from spawn to reaping and hands back a Launch.
// The start is read on this side and the moment of showing is printed by the child, so both must
// be nanoseconds of the same monotonic clock. A launch that fails carries its reason as text,
// which is printed in place of the figure and ends the measurement.
extern char** environ;

namespace kestrel::bench {
namespace {

// The goals only add a mark to the printed text; missing one does not fail the run.
constexpr double STARTUP_GOAL_MS = 150.0;
constexpr double MEMORY_GOAL_MB = 60.0;
// Covers the whole launch, the stay after the window included, so it has to remain well above
// SETTLED_STAY_MS.
constexpr int LAUNCH_DEADLINE_MS = 20000;
// Long enough after the window shows for the simulated device to be plugged
// (one second after start) and identified by the monitor.
constexpr int SETTLED_STAY_MS = 2500;
constexpr const char* PROBE_LINE = "kestrel-startup-probe: shown ";

// When error is empty, shownMs is set. peakRssMb stays 0 if the peak could not be read, which does
// not count as an error.
struct Launch {
    std::optional<double> shownMs;
    double peakRssMb = 0;
    std::string error;
};

long long MonotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

Launch LaunchOnce(int stayMs)
{
    Launch result;
    int fds[2];
    // Close-on-exec leaves the child only the copy made on its stdout, so the pipe reports its end
    // once the child's side has exited.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        result.error = std::strerror(errno);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);

    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (!text.starts_with("QT_QPA_PLATFORM=") && !text.starts_with("QT_PLUGIN_PATH=") &&
            !text.starts_with("QT_QPA_GENERIC_PLUGINS=") && !text.starts_with("KESTREL_PROBE_STAY_MS=")) {
            env.emplace_back(text);
        }
    }
    env.emplace_back("QT_QPA_PLATFORM=offscreen");
    env.emplace_back(std::string("QT_PLUGIN_PATH=") + KESTREL_PROBE_PLUGIN_DIR);
    env.emplace_back("QT_QPA_GENERIC_PLUGINS=kestrelstartupprobe");
    env.emplace_back("KESTREL_PROBE_STAY_MS=" + std::to_string(stayMs));
    // Filled in a second pass because these pointers lead into the strings of env: growing env
    // afterwards could move them.
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (std::string& entry : env) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    // A writable array, as mkstemp puts the final name into it. Only the name is needed here; time
    // opens the file again itself.
    char peakFile[] = "/tmp/kestrel-bench-peak-XXXXXX";
    const int peakFd = mkstemp(peakFile);
    if (peakFd >= 0) {
        close(peakFd);
    }
    std::string program = "/usr/bin/time";
    // -q keeps time from writing a line about a non-zero exit status ahead of the number, which
    // would defeat the fscanf below.
    std::vector<std::string> args = {program,     "-q", "-f", "%M", "-o", peakFile, KESTREL_UPDATE_PROGRAM,
                                     "--simulate"};
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    pid_t pid = 0;
    const long long start = MonotonicNs();
    const int spawnError = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // Our own write end must go before the loop, or read would never see the end of the output.
    close(fds[1]);
    if (spawnError != 0) {
        close(fds[0]);
        result.error = program + ": " + std::strerror(spawnError);
        return result;
    }

    std::string output;
    const long long deadline = start + LAUNCH_DEADLINE_MS * 1000000LL;
    for (;;) {
        const long long left = (deadline - MonotonicNs()) / 1000000LL;
        pollfd readable{fds[0], POLLIN, 0};
        // The test of left comes first because poll takes a negative timeout as waiting forever.
        if (left <= 0 || poll(&readable, 1, static_cast<int>(left)) <= 0) {
            kill(pid, SIGKILL);
            result.error = "the program did not end in time";
            break;
        }
        char buffer[512];
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;  // the program has ended
        }
        output.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);

    int status = 0;
    // Reaped before the peak file is read, since time writes it only after the program has ended.
    waitpid(pid, &status, 0);
    // In KiB.
    if (std::FILE* peak = std::fopen(peakFile, "r"); peak != nullptr) {
        long kb = 0;
        if (std::fscanf(peak, "%ld", &kb) == 1) {
            // For example, 61440 gives 60.0, which the strict comparison with the goal marks as
            // above it.
            result.peakRssMb = static_cast<double>(kb) / 1024.0;
        }
        std::fclose(peak);
    }
    unlink(peakFile);
    if (const std::size_t at = output.find(PROBE_LINE); at != std::string::npos) {
        const long long shown = std::atoll(output.c_str() + at + std::strlen(PROBE_LINE));
        // Uses the time printed in the line, not its arrival: start 5,000,000,000 and shown
        // 5,120,000,000 give 120.0 ms.
        result.shownMs = static_cast<double>(shown - start) / 1e6;
    } else if (result.error.empty()) {
        result.error = "the window was never shown";
    }
    if (result.error.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        result.error = "the program did not exit cleanly";
    }
    return result;
}

// Text beyond 159 characters is cut off. Arguments go through C varargs, so pass numbers or C
// strings, not std::string.
template <typename... Args> std::string Format(const char* format, Args... args)
{
    char text[160];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

}  // namespace

// Needs at least one launch, as the median, front and back are read from the list of times.
void MeasureStartup(int launches)
{
    const std::string startupLabel = "start-up to window shown (kestrel-update --simulate, offscreen)";
    const std::string memoryLabel = "peak resident memory (kestrel-update --simulate, offscreen)";

    // The first launch warms the file cache and is not counted.
    if (const Launch warm = LaunchOnce(0); !warm.error.empty()) {
        PrintFigure(startupLabel, "FAILED: " + warm.error, "");
        return;
    }
    std::vector<double> shown;
    double peakAtShownMb = 0;
    for (int i = 0; i < launches; ++i) {
        const Launch launch = LaunchOnce(0);
        if (!launch.error.empty() || !launch.shownMs) {
            PrintFigure(startupLabel, "FAILED: " + launch.error, "");
            return;
        }
        shown.push_back(*launch.shownMs);
        peakAtShownMb = std::max(peakAtShownMb, launch.peakRssMb);
    }
    std::ranges::sort(shown);
    // With an even count this is the upper of the middle two: the sixth of ten.
    const double median = shown[shown.size() / 2];
    PrintFigure(startupLabel,
                Format("median %.1f ms, min %.1f ms, max %.1f ms over %d launches", median, shown.front(),
                       shown.back(), static_cast<int>(shown.size())) +
                    (median < STARTUP_GOAL_MS ? "" : " -- ABOVE GOAL"),
                Format("< %.0f ms", STARTUP_GOAL_MS));

    // Its start-up time is left out of the median; only its memory is used.
    const Launch settled = LaunchOnce(SETTLED_STAY_MS);
    if (!settled.error.empty()) {
        PrintFigure(memoryLabel, "FAILED: " + settled.error, "");
        return;
    }
    const double peakMb = std::max(peakAtShownMb, settled.peakRssMb);
    PrintFigure(memoryLabel,
                Format("%.1f MB (%.1f MB up to the window shown, %.1f MB over %.1f s with the simulated "
                       "device found)",
                       peakMb, peakAtShownMb, settled.peakRssMb, SETTLED_STAY_MS / 1e3) +
                    (peakMb < MEMORY_GOAL_MB ? "" : " -- ABOVE GOAL"),
                Format("< %.0f MB", MEMORY_GOAL_MB));
}

}  // namespace kestrel::bench

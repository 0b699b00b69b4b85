// The command line as a station script runs it, whole processes against a
// history of 1,000,000 records (bench/HistoryGenerator): one board's update
// with the store against --no-record, `history --serial`, `history
// --summary`, and `history` of everything, whose memory must not grow with
// the store (the same against a history of 1,000 records).
//
// Each process is measured on its own: it is started through /usr/bin/time,
// which forks it from its own small process. The kernel carries the peak
// resident memory of the process that execs into the new program's account
// (a child forked or spawned from this benchmark would show this
// benchmark's own peak, the million-record store's work included).

#include "BenchSetup.h"
#include "Figures.h"
#include "HistoryGenerator.h"
#include "TempFolder.h"

#include "device/UniqueFd.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

// Handed to posix_spawn unchanged, so the measured programs run in this process's own environment.
extern char** environ;

namespace kestrel::bench {
namespace {

namespace fs = std::filesystem;

// An absolute path, because posix_spawn does not search PATH.
constexpr const char* TIME_PROGRAM = "/usr/bin/time";
constexpr int MILLION = 1'000'000;
// Still four records a day over the same 250 days, so the small store differs from the large one
// in size and not in shape.
constexpr int SMALL = 1'000;
constexpr double UPDATE_GOAL_RATIO = 1.02;
constexpr double SERIAL_GOAL_MS = 50.0;
constexpr double SUMMARY_GOAL_MS = 1000.0;
// Flat: what a million records add to `history`'s peak beside a thousand.
constexpr double FLAT_GOAL_MB = 5.0;
constexpr int UPDATE_PAIRS = 5;
constexpr int QUERY_RUNS = 10;
constexpr int LARGE_RUNS = 5;

// What one run of the command line left behind. The status stays -1 when the process was never
// started, which Repeat treats as a failure like any other non-zero status.
struct ProcessRun {
    double wallMs = 0;
    double peakMb = 0;
    int status = -1;
    std::size_t lines = 0;  // of its standard output
    std::string error;      // its standard error
};

// Runs the command line with `args` through /usr/bin/time; its standard
// output is counted, not kept.
ProcessRun RunCli(const std::vector<std::string>& args, const fs::path& scratch)
{
    ProcessRun run;
    const fs::path peakFile = scratch / "peak";
    // The peak goes to a file of its own (-o) and -q silences the remark on a failing command, so
    // standard error carries the command line's own messages. %M is the peak resident memory in
    // kilobytes.
    std::vector<std::string> argv = {TIME_PROGRAM,       "-q", "-f", "%M", "-o", peakFile.string(),
                                     KESTREL_CLI_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    // These point into the strings of `argv`, which must therefore stay unchanged until the spawn;
    // posix_spawn needs the closing null pointer.
    std::vector<char*> pointers;
    pointers.reserve(argv.size() + 1);
    for (std::string& arg : argv) {
        pointers.push_back(arg.data());
    }
    pointers.push_back(nullptr);
    std::array<int, 2> out{};
    std::array<int, 2> err{};
    // Close-on-exec keeps the original descriptors out of the started program; the copies that
    // dup2 makes on standard output and standard error do not carry the flag and stay open there.
    if (::pipe2(out.data(), O_CLOEXEC) != 0 || ::pipe2(err.data(), O_CLOEXEC) != 0) {
        run.error = "no pipe";
        return run;
    }
    CUniqueFd outRead(out[0]);
    CUniqueFd errRead(err[0]);
    {
        CUniqueFd outWrite(out[1]);
        CUniqueFd errWrite(err[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, outWrite.Get(), STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, errWrite.Get(), STDERR_FILENO);
        pid_t pid = -1;
        // The time runs from just before the spawn until the process is reaped, so it includes the
        // start and end of /usr/bin/time itself, alike for every command compared.
        const auto started = std::chrono::steady_clock::now();
        const int spawned = posix_spawn(&pid, TIME_PROGRAM, &actions, nullptr, pointers.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // Ours closed: the pipes end when the child's do.
        outWrite.Reset();
        errWrite.Reset();
        if (spawned != 0) {
            run.error = std::string(TIME_PROGRAM) + " cannot be started (package time)";
            return run;
        }
        // Read until both pipes close, then reap.
        std::array<pollfd, 2> fds{};
        std::array<char, 65536> buffer{};
        std::size_t open = 2;
        fds[0] = {outRead.Get(), POLLIN, 0};
        fds[1] = {errRead.Get(), POLLIN, 0};
        // Both pipes are served in one loop: reading one to its end first could leave the child
        // blocked on the other once that pipe is full. The wait has no time limit, so a command
        // that never ends holds up the benchmark.
        while (open > 0 && ::poll(fds.data(), fds.size(), -1) > 0) {
            for (std::size_t i = 0; i < fds.size(); ++i) {
                // Any event leads to a read, not only POLLIN, because a closed pipe may report
                // just a hang-up, and the read then returns 0.
                if (fds[i].fd < 0 || fds[i].revents == 0) {
                    continue;
                }
                const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
                if (n <= 0) {
                    // poll skips negative descriptors, so the finished pipe stays in the array
                    // without waking the loop again.
                    fds[i].fd = -1;
                    --open;
                } else if (i == 0) {
                    // Counts newline characters, so a last line without one is not counted.
                    run.lines += static_cast<std::size_t>(std::count(buffer.data(), buffer.data() + n, '\n'));
                } else {
                    run.error.append(buffer.data(), static_cast<std::size_t>(n));
                }
            }
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        run.wallMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        // An end by signal becomes 128 plus its number, as in a shell: signal 9 gives 137, which
        // cannot pass for success.
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Read only after the process has been reaped, when the file is complete. If no number can be
    // read, the peak stays 0; 51200 kilobytes become 50 MB.
    std::ifstream peak(peakFile);
    long kb = 0;
    peak >> kb;
    run.peakMb = static_cast<double>(kb) / 1024.0;
    return run;
}

// Arguments go straight to snprintf, so they must be plain numbers or C strings that match the
// format. Text beyond 255 characters is cut off.
template <typename... Args> std::string Format(const char* format, Args... args)
{
    char text[256];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

// Picks one field of every run through a member pointer, so the same code serves times and memory.
// The callers use it only after Repeat has reported no error, when `runs` has entries.
double MedianOf(const std::vector<ProcessRun>& runs, double ProcessRun::*field)
{
    std::vector<double> values;
    values.reserve(runs.size());
    for (const ProcessRun& run : runs) {
        values.push_back(run.*field);
    }
    return Median(values);
}

// Starting from 0 suits times and sizes, which are not negative; an empty list gives 0.
double MaxOf(const std::vector<ProcessRun>& runs, double ProcessRun::*field)
{
    double most = 0;
    for (const ProcessRun& run : runs) {
        most = std::max(most, run.*field);
    }
    return most;
}

// The same command `count` times; an error if one fails or writes fewer
// lines than `minLines`.
std::string Repeat(const std::vector<std::string>& args, int count, std::size_t minLines,
                   const fs::path& scratch, std::vector<ProcessRun>& runs)
{
    for (int i = 0; i < count; ++i) {
        ProcessRun run = RunCli(args, scratch);
        // The line count catches a command that exits with 0 but did not print the records it was
        // asked for. Runs completed before a failure remain in `runs`, so callers must look at the
        // returned error first.
        if (run.status != 0 || run.lines < minLines) {
            return "exit status " + std::to_string(run.status) + ", " + std::to_string(run.lines) +
                   " lines: " + run.error;
        }
        runs.push_back(std::move(run));
    }
    return {};
}

}  // namespace

// Builds both stores first, then measures the update, the search by serial number, the summary and
// the full listing in turn. A failure in one measurement is printed as its figure and the next
// still runs; only a store that could not be made ends everything, since all the figures rest on
// them.
void MeasureProcesses()
{
    const test::CTempFolder folder;
    const fs::path million = folder.Path() / "million.sqlite3";
    const fs::path small = folder.Path() / "thousand.sqlite3";
    const GeneratedHistory made = GenerateHistory(million, MILLION);
    const GeneratedHistory madeSmall = GenerateHistory(small, SMALL);
    if (!made.error.empty() || !madeSmall.error.empty()) {
        PrintFigure("whole processes against 1,000,000 records", "FAILED: " + made.error + madeSmall.error,
                    "");
        return;
    }
    std::printf("(history of %d records made in %.1f s, %.0f MB)\n", MILLION, made.seconds,
                static_cast<double>(fs::file_size(million)) / 1e6);
    const std::string file = million.string();

    // One board's update, alternating with and without the store, so that
    // both see the same load.
    std::vector<ProcessRun> recorded;
    std::vector<ProcessRun> unrecorded;
    std::string error;
    // Each half of a pair is a single run, and the first error ends the loop, leaving the medians
    // below uncomputed.
    for (int i = 0; i < UPDATE_PAIRS && error.empty(); ++i) {
        error = Repeat({"--simulate", "update", "--history", file, "--station", "bench"}, 1, 1, folder.Path(),
                       recorded);
        if (error.empty()) {
            error = Repeat({"--simulate", "update", "--no-record"}, 1, 1, folder.Path(), unrecorded);
        }
    }
    const std::string updateLabel =
        "one board's update (kestrel-update-cli --simulate update), history of 1,000,000 records against "
        "--no-record (whole process, wall time)";
    if (!error.empty()) {
        PrintFigure(updateLabel, "FAILED: " + error, "");
    } else {
        const double with = MedianOf(recorded, &ProcessRun::wallMs);
        const double without = MedianOf(unrecorded, &ProcessRun::wallMs);
        // 2050 ms against 2000 ms gives 1.025, which is marked as above the goal; a ratio of
        // exactly the goal is marked too.
        const double ratio = with / without;
        PrintFigure(updateLabel,
                    Format("%.3fx (median %.0f ms against %.0f ms; %d runs each, alternating)%s", ratio, with,
                           without, UPDATE_PAIRS, ratio < UPDATE_GOAL_RATIO ? "" : " -- ABOVE GOAL"),
                    Format("< %.2fx", UPDATE_GOAL_RATIO));
    }

    std::vector<ProcessRun> serial;
    // The serial number comes from the middle of the generated records, so at least one line must
    // be found.
    error = Repeat({"history", "--history", file, "--serial", made.someSerial}, QUERY_RUNS, 1, folder.Path(),
                   serial);
    const std::string serialLabel = "history --serial SN among 1,000,000 records (whole process, wall time)";
    if (!error.empty()) {
        PrintFigure(serialLabel, "FAILED: " + error, "");
    } else {
        const double median = MedianOf(serial, &ProcessRun::wallMs);
        PrintFigure(serialLabel,
                    Format("median %.1f ms (max %.1f ms over %d runs; peak %.1f MB)%s", median,
                           MaxOf(serial, &ProcessRun::wallMs), QUERY_RUNS, MaxOf(serial, &ProcessRun::peakMb),
                           median < SERIAL_GOAL_MS ? "" : " -- ABOVE GOAL"),
                    Format("< %.0f ms", SERIAL_GOAL_MS));
    }

    std::vector<ProcessRun> summary;
    // The generated 4000 records of a day go round the four stations, so every day has all of
    // them; one line for each day and station makes at least 250 * 4 = 1000.
    error = Repeat({"history", "--history", file, "--summary"}, LARGE_RUNS,
                   static_cast<std::size_t>(HISTORY_DAYS) * HISTORY_STATIONS, folder.Path(), summary);
    const std::string summaryLabel = "history --summary over 1,000,000 records (whole process, wall time)";
    if (!error.empty()) {
        PrintFigure(summaryLabel, "FAILED: " + error, "");
    } else {
        const double median = MedianOf(summary, &ProcessRun::wallMs);
        PrintFigure(summaryLabel,
                    Format("median %.0f ms (max %.0f ms over %d runs; peak %.1f MB)%s", median,
                           MaxOf(summary, &ProcessRun::wallMs), LARGE_RUNS,
                           MaxOf(summary, &ProcessRun::peakMb),
                           median < SUMMARY_GOAL_MS ? "" : " -- ABOVE GOAL"),
                    Format("< %.0f ms", SUMMARY_GOAL_MS));
    }

    std::vector<ProcessRun> everything;
    std::vector<ProcessRun> thousand;
    // The minimum is a lower bound, so attempts that the updates above add to this same store do
    // not fail the check.
    error = Repeat({"history", "--history", file}, LARGE_RUNS, MILLION, folder.Path(), everything);
    if (error.empty()) {
        error = Repeat({"history", "--history", small.string()}, LARGE_RUNS, SMALL, folder.Path(), thousand);
    }
    const std::string everythingLabel =
        "history of all 1,000,000 records: peak resident memory against 1,000 records (whole process)";
    if (!error.empty()) {
        PrintFigure(everythingLabel, "FAILED: " + error, "");
    } else {
        // Each side is judged by its highest peak, not its median, so a single run that needed
        // more memory shows. Peaks of 14 MB and 11 MB would differ by 3 MB and meet the goal of
        // less than 5 MB.
        const double peak = MaxOf(everything, &ProcessRun::peakMb);
        const double peakSmall = MaxOf(thousand, &ProcessRun::peakMb);
        PrintFigure(
            everythingLabel,
            Format("%.1f MB against %.1f MB (+%.1f MB; median %.0f ms for the million, %d runs each)%s", peak,
                   peakSmall, peak - peakSmall, MedianOf(everything, &ProcessRun::wallMs), LARGE_RUNS,
                   peak - peakSmall < FLAT_GOAL_MB ? "" : " -- ABOVE GOAL"),
            Format("flat: < +%.0f MB", FLAT_GOAL_MB));
    }
}

}  // namespace kestrel::bench

// Many boards on a real terminal: the program runs on a pty of the test's
// own, of a fixed size, and what it wrote is played on a model of that
// terminal, scrollback and all.
#include "TerminalScreen.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace {

using kestrel::cli::test::CTerminalScreen;

struct TerminalRun {
    int status = -1;
    std::string output;  // every byte the program wrote to the terminal
};

// Runs the program with stdout and stderr on a pty of `rows` x `columns`
// until it ends and the terminal has nothing more to read.
TerminalRun RunOnTerminal(std::vector<std::string> args, unsigned short rows, unsigned short columns)
{
    TerminalRun run;
    int master = -1;
    int slave = -1;
    winsize size{};
    size.ws_row = rows;
    size.ws_col = columns;
    if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
        ADD_FAILURE() << "openpty: " << errno;
        return run;
    }
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, slave, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, slave, STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, slave);
    std::string program = KESTREL_CLI_PROGRAM;
    std::vector<char*> argv{program.data()};
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(slave);
    if (spawned != 0) {
        ::close(master);
        ADD_FAILURE() << "posix_spawn: " << spawned;
        return run;
    }
    // Bounded: a program that hangs is a failure, not a wait.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    char buffer[4096];
    for (;;) {
        pollfd ready{master, POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            ADD_FAILURE() << "the program did not end";
            break;
        }
        if (::poll(&ready, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            break;
        }
        const ssize_t got = ::read(master, buffer, sizeof buffer);
        if (got <= 0) {
            break;  // EIO: the program closed its side
        }
        run.output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(master);
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        run.status = WEXITSTATUS(status);
    }
    return run;
}

bool IsBarLine(const std::string& line)
{
    return line.find("] ") != std::string::npos && line.find("  [") != std::string::npos;
}

// Forty boards on a 30-row terminal: the bars take at most 29 rows, the
// rest summed up in one line, and when the run is over the terminal, its
// scrollback too, holds exactly the results and the tally.
TEST(BarsOnATerminalTest, ManyBoardsNeverOutgrowTheTerminalNorLeaveStaleBars)
{
    constexpr unsigned short ROWS = 30;
    const TerminalRun run = RunOnTerminal({"--simulate=40", "update", "--all", "--no-record"}, ROWS, 200);
    ASSERT_EQ(run.status, 0) << run.output;

    CTerminalScreen terminal(ROWS);
    terminal.Play(run.output);
    EXPECT_FALSE(terminal.Failed()) << "the cursor was sent above the top of the screen";
    const std::vector<std::string> lines = terminal.AllLines();
    std::vector<std::string> stale;
    std::ranges::copy_if(lines, std::back_inserter(stale), IsBarLine);
    EXPECT_TRUE(stale.empty()) << stale.size() << " stale bar lines, the first: " << stale.front();
    ASSERT_EQ(lines.size(), 41U) << run.output;
    for (unsigned n = 1; n <= 40; ++n) {
        const std::string serial = "serial KE-SIM-00" + std::string(n < 10 ? "0" : "") + std::to_string(n);
        EXPECT_EQ(std::ranges::count_if(lines,
                                        [&](const std::string& line) {
                                            return line.find(": OK: Update and Verify OK!") !=
                                                       std::string::npos &&
                                                   line.find(serial + " ") != std::string::npos;
                                        }),
                  1)
            << serial;
    }
    EXPECT_EQ(lines.back(), "Done: updated 40, skipped 0, failed 0");

    // The first drawing has all forty: bars named by port (the label
    // padded to the longest, "sim-28"), and the summary of those left out.
    EXPECT_NE(run.output.find("sim-1   ["), std::string::npos);
    EXPECT_NE(run.output.find("sim-28  ["), std::string::npos);
    EXPECT_NE(run.output.find("+ 12 more: "), std::string::npos) << "28 bars and the summary in 29 rows";
    // Each drawing of the area (what follows a clear to the end of the
    // screen) fits the terminal with a row to spare.
    std::size_t tallest = 0;
    for (std::size_t at = run.output.find("\x1b[J"); at != std::string::npos;) {
        const std::size_t next = run.output.find("\x1b[J", at + 1);
        const std::string frame = run.output.substr(at, next == std::string::npos ? next : next - at);
        std::size_t rows = 0;
        std::size_t start = 0;
        for (std::size_t end = frame.find('\n'); end != std::string::npos; end = frame.find('\n', start)) {
            const std::string line = frame.substr(start, end - start);
            rows += IsBarLine(line) || line.starts_with("+ ") ? 1U : 0U;
            start = end + 1;
        }
        tallest = std::max(tallest, rows);
        at = next;
    }
    EXPECT_EQ(tallest, ROWS - 1U);
}

}  // namespace

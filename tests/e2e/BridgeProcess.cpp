/*
 * Wires a child's standard input and output to two pipes at construction, then exchanges text
 * lines with it until it is stopped. A request writes one line and waits for the next line in the
 * pending buffer, which the reads fill, so commands and answers pair up purely by order. The typed
 * queries pass that answer to the parsers, which turn a missing one into an empty result. Stopping
 * closes the write end first, since end of input is what ends the child, and then reaps it.
 */
#include "BridgeProcess.h"

#include "BridgeCommands.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <utility>

extern char** environ;

namespace kestrel {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds EXIT_TIMEOUT{5000};

// A descriptor that becomes readable when the process exits. Called through
// syscall(): this glibc's <sys/pidfd.h> declares pidfd_open without C linkage.
int OpenPidFd(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
}

int MillisUntil(std::chrono::steady_clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A deadline already past gives 0, so poll only checks and returns; a negative number would
    // make it wait without limit.
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
}

}  // namespace

CBridgeProcess::CBridgeProcess(const std::string& program, std::vector<std::string> args)
{
    std::array<int, 2> toChild{-1, -1};
    std::array<int, 2> fromChild{-1, -1};
    // Close-on-exec keeps these ends out of other children: a second bridge holding a copy of this
    // write end would keep the first from seeing end of input. The dup2 copies made below don't
    // carry the flag.
    if (::pipe2(toChild.data(), O_CLOEXEC) != 0) {
        return;
    }
    CUniqueFd childIn(toChild[0]);
    m_toBridge.Reset(toChild[1]);
    if (::pipe2(fromChild.data(), O_CLOEXEC) != 0) {
        return;
    }
    // The parent's copies of the child's ends close when the constructor returns, so a read sees
    // end of file once the bridge is gone.
    CUniqueFd childOut(fromChild[1]);
    m_fromBridge.Reset(fromChild[0]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, childIn.Get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, childOut.Get(), STDOUT_FILENO);
    std::string path = program;
    std::vector<char*> argv{path.data()};
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
        m_pid = pid;
    }
    posix_spawn_file_actions_destroy(&actions);
}

std::optional<int> CBridgeProcess::Stop()
{
    if (m_pid <= 0) {
        return std::nullopt;
    }
    // Clearing the pid first makes a later call, such as the destructor's, return empty instead of
    // waiting for or signalling a reaped pid.
    const pid_t pid = std::exchange(m_pid, -1);
    m_toBridge.Reset();
    const CUniqueFd exited(OpenPidFd(pid));
    pollfd ready{exited.Get(), POLLIN, 0};
    if (!exited.IsValid() || ::poll(&ready, 1, static_cast<int>(EXIT_TIMEOUT.count())) <= 0) {
        std::fprintf(stderr, "kestrel_uhid_bridge did not exit; killing it\n");
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    // Needed after a kill too, to reap the child; a SIGKILL then gives 128 + 9 = 137.
    if (::waitpid(pid, &status, 0) != pid) {
        return std::nullopt;
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

std::optional<std::string> CBridgeProcess::ReadLine(std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        // Buffered text is searched before polling, because one read may bring several lines or
        // part of one; what follows the newline stays for the next call.
        if (const std::size_t end = m_strPending.find('\n'); end != std::string::npos) {
            std::string line = m_strPending.substr(0, end);
            m_strPending.erase(0, end + 1);
            return line;
        }
        pollfd ready{m_fromBridge.Get(), POLLIN, 0};
        const int polled = ::poll(&ready, 1, MillisUntil(deadline));
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        if (polled <= 0) {
            return std::nullopt;
        }
        std::array<char, 512> chunk{};
        const ssize_t got = ::read(m_fromBridge.Get(), chunk.data(), chunk.size());
        if (got <= 0) {
            return std::nullopt;
        }
        m_strPending.append(chunk.data(), static_cast<std::size_t>(got));
    }
}

std::optional<std::string> CBridgeProcess::Request(const std::string& command,
                                                   std::chrono::milliseconds timeout)
{
    if (!IsStarted() || !m_toBridge.IsValid()) {
        return std::nullopt;
    }
    const std::string line = command + '\n';
    if (::write(m_toBridge.Get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        return std::nullopt;
    }
    return ReadLine(std::chrono::steady_clock::now() + timeout);
}

bool CBridgeProcess::SetReleaseCommand(const char* command, std::uint16_t release)
{
    // An empty answer compares unequal to "ok", so a timeout gives false.
    return Request(BridgeReleaseCommand(command, release)) == "ok";
}

std::map<std::string, std::uint64_t> CBridgeProcess::Stats()
{
    return ParseBridgeStats(Request("stats"));
}

std::vector<BridgeArrival> CBridgeProcess::Arrivals()
{
    return ParseBridgeArrivals(Request("arrivals"));
}

std::vector<std::pair<std::string, std::string>> CBridgeProcess::Boards()
{
    return ParseBridgeBoards(Request("boards"));
}

}  // namespace kestrel

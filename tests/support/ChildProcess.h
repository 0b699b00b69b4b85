#pragma once
// A program run as a child process, as a script or an operator runs it: its
// standard output and error on pipes, every read bounded, optionally as
// another user, optionally ended with the test (a server it started). POSIX
// only.

#include "device/UniqueFd.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <spawn.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace kestrel::test {

inline constexpr std::chrono::seconds CHILD_FINISH_LIMIT{60};

// The user and group a child runs as instead of the test's own.
struct RunAs {
    uid_t uid;
    gid_t gid;
};

class CChildProcess {
public:
    // `parentDeathSignal` (Linux): sent to the child when the thread that
    // started it ends, so that a test killed part-way leaves no server
    // behind; 0: none.
    CChildProcess(std::string program, std::vector<std::string> args, std::optional<RunAs> runAs = {},
                  int parentDeathSignal = 0)
    {
        std::array<int, 2> outPipe{-1, -1};
        std::array<int, 2> errPipe{-1, -1};
        if (::pipe2(outPipe.data(), O_CLOEXEC) != 0) {
            return;
        }
        m_out.Reset(outPipe[0]);
        const CUniqueFd outWrite(outPipe[1]);
        if (::pipe2(errPipe.data(), O_CLOEXEC) != 0) {
            return;
        }
        m_err.Reset(errPipe[0]);
        const CUniqueFd errWrite(errPipe[1]);

        std::vector<char*> argv{program.data()};
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        if (runAs || parentDeathSignal != 0) {
            Fork(argv, outWrite.Get(), errWrite.Get(), runAs, parentDeathSignal);
        } else {
            Spawn(argv, outWrite.Get(), errWrite.Get());
        }
    }
    ~CChildProcess()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            Wait();
        }
    }
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    bool Started() const noexcept { return m_pid > 0; }
    pid_t Pid() const noexcept { return m_pid; }

    // Reads both pipes until stdout holds `text` or the child closes them;
    // bounded by `limit`.
    bool ReadUntil(const std::string& text, std::chrono::seconds limit = CHILD_FINISH_LIMIT)
    {
        return ReadUntilOut([&text](const std::string& out) { return out.find(text) != std::string::npos; },
                            limit);
    }

    // Reads both pipes until `done(stdout so far)` holds or the child closes
    // them; bounded by `limit`.
    bool ReadUntilOut(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit)
    {
        const auto giveUp = std::chrono::steady_clock::now() + limit;
        while (!done(m_strOut)) {
            if (std::chrono::steady_clock::now() > giveUp || !ReadSome(giveUp)) {
                return false;
            }
        }
        return true;
    }

    // Reads everything, then reaps the child: its exit status, 128 + the
    // signal that ended it, or -1 when it could not be reaped. A child still
    // running after `limit` is killed.
    int Finish(std::chrono::seconds limit = CHILD_FINISH_LIMIT)
    {
        const auto giveUp = std::chrono::steady_clock::now() + limit;
        while (ReadSome(giveUp)) {
        }
        if (m_out.IsValid() || m_err.IsValid()) {
            Signal(SIGKILL);
        }
        return Wait();
    }

    void Signal(int signal) const
    {
        if (m_pid > 0) {
            ::kill(m_pid, signal);
        }
    }
    const std::string& Out() const noexcept { return m_strOut; }
    const std::string& Err() const noexcept { return m_strErr; }

private:
    void Spawn(std::vector<char*>& argv, int outWrite, int errWrite)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, outWrite, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, errWrite, STDERR_FILENO);
        pid_t pid = -1;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
            m_pid = pid;
        }
        posix_spawn_file_actions_destroy(&actions);
    }

    // posix_spawn cannot change the user. Between fork and exec the child
    // only makes system calls, which is safe in a process with threads.
    void Fork(std::vector<char*>& argv, int outWrite, int errWrite, std::optional<RunAs> runAs,
              int parentDeathSignal)
    {
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::dup2(outWrite, STDOUT_FILENO) < 0 || ::dup2(errWrite, STDERR_FILENO) < 0) {
                ::_exit(126);
            }
            if (runAs &&
                (::setgroups(0, nullptr) != 0 || ::setgid(runAs->gid) != 0 || ::setuid(runAs->uid) != 0)) {
                ::_exit(126);
            }
#ifdef __linux__
            // After the change of user, which clears it; a parent already
            // gone by now would never send it.
            if (parentDeathSignal != 0 &&
                (::prctl(PR_SET_PDEATHSIG, parentDeathSignal) != 0 || ::getppid() != parent)) {
                ::_exit(126);
            }
#else
            (void)parent;
            (void)parentDeathSignal;
#endif
            ::execve(argv[0], argv.data(), environ);
            ::_exit(127);
        }
        m_pid = pid;
    }

    // False once both pipes are closed or the time is up.
    bool ReadSome(std::chrono::steady_clock::time_point giveUp)
    {
        // Both closed: nothing left to wait for (poll would sleep out the
        // whole bound on two ignored descriptors).
        if (!m_out.IsValid() && !m_err.IsValid()) {
            return false;
        }
        std::array<pollfd, 2> fds{{{m_out.Get(), POLLIN, 0}, {m_err.Get(), POLLIN, 0}}};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        const int polled =
            ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
        if (polled < 0 && errno == EINTR) {
            return true;
        }
        if (polled <= 0) {
            return false;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            CUniqueFd& fd = i == 0 ? m_out : m_err;
            std::array<char, 4096> buffer{};
            const ssize_t got = ::read(fd.Get(), buffer.data(), buffer.size());
            if (got > 0) {
                (i == 0 ? m_strOut : m_strErr).append(buffer.data(), static_cast<std::size_t>(got));
            } else {
                fd.Reset();
            }
        }
        return m_out.IsValid() || m_err.IsValid();
    }

    int Wait()
    {
        int status = 0;
        if (m_pid <= 0 || ::waitpid(m_pid, &status, 0) != m_pid) {
            return -1;
        }
        m_pid = -1;
        if (WIFSIGNALED(status)) {
            return 128 + WTERMSIG(status);
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    pid_t m_pid = -1;
    CUniqueFd m_out;
    CUniqueFd m_err;
    std::string m_strOut;
    std::string m_strErr;
};

}  // namespace kestrel::test

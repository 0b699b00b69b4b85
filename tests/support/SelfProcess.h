#pragma once
// The test program started again as a child process, with arguments that
// its main() turns into one job (a second writer, a process that ends or is
// killed part-way), on POSIX and on Windows alike. The child's standard
// input is a pipe this side holds: a child that reads it to the end waits
// for Release(), so that several children can be let go at once. Every wait
// is bounded.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#ifdef _WIN32
// clang-format off
#include <windows.h>
// clang-format on
#else
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

extern char** environ;
#endif

namespace kestrel::test {

// What Finish() answers for a child that KillSelf() ended: 128 + SIGKILL, as
// a shell says it.
inline constexpr int KILLED_STATUS = 137;

// Ends this process at once, as a crash or a kill from outside would: no
// destructors, no flushing, no exit handlers.
[[noreturn]] inline void KillSelf()
{
#ifdef _WIN32
    TerminateProcess(GetCurrentProcess(), KILLED_STATUS);
#else
    ::raise(SIGKILL);
#endif
    std::_Exit(KILLED_STATUS);  // not reached
}

// Reads standard input to its end: how a child waits for Release().
inline void WaitForRelease()
{
#ifdef _WIN32
    std::array<char, 64> buffer{};
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer.data(), static_cast<DWORD>(buffer.size()), &got,
                    nullptr) != 0 &&
           got > 0) {
    }
#else
    std::array<char, 64> buffer{};
    while (::read(STDIN_FILENO, buffer.data(), buffer.size()) > 0) {
    }
#endif
}

class CSelfProcess {
public:
    // main() names the program once, from its argv[0] (Windows asks the
    // system instead).
    static void SetProgram(const char* argv0) { Program() = std::filesystem::absolute(argv0); }

    explicit CSelfProcess(const std::vector<std::string>& args) { Start(args); }
    ~CSelfProcess()
    {
        Release();
        if (IsRunning()) {
            Kill();
        }
        Reap();
    }
    CSelfProcess(const CSelfProcess&) = delete;
    CSelfProcess& operator=(const CSelfProcess&) = delete;

    bool Started() const noexcept { return m_nPid > 0; }
    std::int64_t Pid() const noexcept { return m_nPid; }

    // Closes the child's standard input.
    void Release()
    {
#ifdef _WIN32
        if (m_hInput != nullptr) {
            CloseHandle(m_hInput);
            m_hInput = nullptr;
        }
#else
        if (m_nInput >= 0) {
            ::close(m_nInput);
            m_nInput = -1;
        }
#endif
    }

    // Waits for the child to end: its exit status, 128 + the signal that
    // ended it (POSIX), or -1 when it did not end within `limit` (it is
    // killed then). With keepEnded the system keeps knowing the ended child
    // (a zombie; on Windows an open handle) until this object goes.
    int Finish(std::chrono::milliseconds limit, bool keepEnded = false)
    {
        Release();
        if (!Started()) {
            return -1;
        }
#ifdef _WIN32
        if (WaitForSingleObject(m_hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
            Kill();
            return -1;
        }
        DWORD code = 0;
        GetExitCodeProcess(m_hProcess, &code);
        if (!keepEnded) {
            Reap();
        }
        return static_cast<int>(code);
#else
        if (!WaitEnded(limit)) {
            Kill();
            return -1;
        }
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(m_nPid), &info, WEXITED | (keepEnded ? WNOWAIT : 0)) != 0) {
            return -1;
        }
        if (!keepEnded) {
            m_bReaped = true;
        }
        return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
#endif
    }

private:
    static std::filesystem::path& Program()
    {
        static std::filesystem::path program;
        return program;
    }

#ifdef _WIN32
    void Start(const std::vector<std::string>& args)
    {
        // Arguments are paths and words without quotes: quoting each is
        // enough for the child's command-line parser.
        std::array<char, 4 * MAX_PATH> self{};
        GetModuleFileNameA(nullptr, self.data(), static_cast<DWORD>(self.size()));
        std::string commandLine = "\"" + std::string(self.data()) + "\"";
        for (const std::string& arg : args) {
            commandLine += " \"" + arg + "\"";
        }
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE readEnd = nullptr;
        if (CreatePipe(&readEnd, &m_hInput, &inherit, 0) == 0) {
            return;
        }
        // Only the child's end goes to the child.
        SetHandleInformation(m_hInput, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOA startup{};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = readEnd;
        startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        PROCESS_INFORMATION process{};
        if (CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                           &process) != 0) {
            CloseHandle(process.hThread);
            m_hProcess = process.hProcess;
            m_nPid = process.dwProcessId;
        }
        CloseHandle(readEnd);
    }
    bool IsRunning() const
    {
        return m_hProcess != nullptr && WaitForSingleObject(m_hProcess, 0) == WAIT_TIMEOUT;
    }
    void Kill() const
    {
        TerminateProcess(m_hProcess, KILLED_STATUS);
        WaitForSingleObject(m_hProcess, INFINITE);
    }
    void Reap()
    {
        if (m_hProcess != nullptr) {
            CloseHandle(m_hProcess);
            m_hProcess = nullptr;
        }
    }

    HANDLE m_hProcess = nullptr;
    HANDLE m_hInput = nullptr;
#else
    void Start(const std::vector<std::string>& args)
    {
        std::array<int, 2> input{-1, -1};
        if (::pipe2(input.data(), O_CLOEXEC) != 0) {
            return;
        }
        std::string program = Program().string();
        std::vector<std::string> copies = args;
        std::vector<char*> argv{program.data()};
        for (std::string& arg : copies) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        pid_t pid = -1;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
            m_nPid = pid;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        m_nInput = input[1];
    }
    // A pidfd becomes readable when the process ends. Through syscall():
    // glibc 2.36's header declares pidfd_open without C linkage.
    bool WaitEnded(std::chrono::milliseconds limit) const
    {
        const auto fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(m_nPid), 0));
        if (fd < 0) {
            return false;
        }
        pollfd polled{fd, POLLIN, 0};
        int ready = 0;
        do {
            ready = ::poll(&polled, 1, static_cast<int>(limit.count()));
        } while (ready < 0 && errno == EINTR);
        ::close(fd);
        return ready == 1;
    }
    bool IsRunning() const
    {
        return Started() && !m_bReaped && !WaitEnded(std::chrono::milliseconds(0));
    }
    void Kill() const
    {
        ::kill(static_cast<pid_t>(m_nPid), SIGKILL);
    }
    void Reap()
    {
        if (Started() && !m_bReaped) {
            ::waitpid(static_cast<pid_t>(m_nPid), nullptr, 0);
            m_bReaped = true;
        }
    }

    int m_nInput = -1;
    bool m_bReaped = false;
#endif
    std::int64_t m_nPid = 0;
};

}  // namespace kestrel::test

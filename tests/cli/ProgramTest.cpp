// The real program, as a script or an operator runs it: its output, its
// exit status, and Ctrl-C delivered as a signal.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

// A child process with its stdout and stderr on pipes.
class CChild {
public:
    explicit CChild(std::vector<std::string> args)
    {
        int outPipe[2];
        int errPipe[2];
        if (pipe(outPipe) != 0 || pipe(errPipe) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
        posix_spawn_file_actions_addclose(&actions, outPipe[0]);
        posix_spawn_file_actions_addclose(&actions, errPipe[0]);
        std::string program = KESTREL_CLI_PROGRAM;
        std::vector<char*> argv{program.data()};
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(outPipe[1]);
        close(errPipe[1]);
        m_outFd = outPipe[0];
        m_errFd = errPipe[0];
    }
    ~CChild()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            Wait();
        }
        for (const int fd : {m_outFd, m_errFd}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    CChild(const CChild&) = delete;
    CChild& operator=(const CChild&) = delete;

    bool Started() const noexcept { return m_pid > 0; }

    // Reads both pipes until stdout holds `text` or the child closes them;
    // bounded by `limit`.
    bool ReadUntil(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60))
    {
        const auto giveUp = std::chrono::steady_clock::now() + limit;
        while (m_out.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > giveUp || !ReadSome(giveUp)) {
                return false;
            }
        }
        return true;
    }

    // Reads everything, then reaps the child: its exit status, or -1.
    int Finish()
    {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (ReadSome(giveUp)) {
        }
        return Wait();
    }

    void Signal(int signal) const { kill(m_pid, signal); }
    const std::string& Out() const noexcept { return m_out; }
    const std::string& Err() const noexcept { return m_err; }

private:
    // False once both pipes are closed or the time is up.
    bool ReadSome(std::chrono::steady_clock::time_point giveUp)
    {
        pollfd fds[2] = {{m_outFd, POLLIN, 0}, {m_errFd, POLLIN, 0}};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
        if (left.count() <= 0 || poll(fds, 2, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        bool open = false;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0) {
                continue;
            }
            if ((fds[i].revents & (POLLIN | POLLHUP)) != 0) {
                char buffer[4096];
                const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
                if (got > 0) {
                    (i == 0 ? m_out : m_err).append(buffer, static_cast<std::size_t>(got));
                } else {
                    close(fds[i].fd);
                    (i == 0 ? m_outFd : m_errFd) = -1;
                    continue;
                }
            }
            open = true;
        }
        return open;
    }

    int Wait()
    {
        int status = 0;
        if (m_pid <= 0 || waitpid(m_pid, &status, 0) != m_pid) {
            return -1;
        }
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    pid_t m_pid = -1;
    int m_outFd = -1;
    int m_errFd = -1;
    std::string m_out;
    std::string m_err;
};

TEST(ProgramTest, VersionAndUsage)
{
    CChild version({"--version"});
    ASSERT_TRUE(version.Started());
    EXPECT_EQ(version.Finish(), 0);
    EXPECT_EQ(version.Out(), "kestrel-update-cli 0.1.0\n");

    CChild usage({"update", "--all", "--device", "/dev/hidraw0"});
    EXPECT_EQ(usage.Finish(), 2);
    EXPECT_FALSE(usage.Err().empty());
}

// Two simulated Kestrels at the pace of real ones, updated at once.
TEST(ProgramTest, SimulatedUpdateAllWritesOneJsonObjectPerDevice)
{
    CChild child({"--simulate=2", "update", "--all", "--json"});
    ASSERT_TRUE(child.Started());
    ASSERT_EQ(child.Finish(), 0) << child.Err();

    std::istringstream lines(child.Out());
    std::vector<nlohmann::json> objects;
    for (std::string line; std::getline(lines, line);) {
        objects.push_back(nlohmann::json::parse(line));
    }
    ASSERT_EQ(objects.size(), 2U) << child.Out();
    EXPECT_NE(objects[0]["path"], objects[1]["path"]);
    for (const nlohmann::json& object : objects) {
        EXPECT_EQ(object["outcome"], "success");
        EXPECT_EQ(object["release"], "V1.30");
        EXPECT_EQ(object["exitCode"], 0);
        EXPECT_EQ(object["checksumTotal"].get<std::string>().rfind("0x", 0), 0U);
    }
}

// Ctrl-C arrives while the simulated device is being written: the update
// ends in its result, then the program.
TEST(ProgramTest, WatchStopsOnSigintOnlyAfterTheRunningUpdate)
{
    CChild child({"--simulate", "watch"});
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(child.ReadUntil(": writing 10%")) << child.Out() << child.Err();
    child.Signal(SIGINT);
    EXPECT_EQ(child.Finish(), 130) << child.Err();

    const std::string& out = child.Out();
    const auto stopping = out.find("Stopping: waiting for 1 running update(s) to finish");
    const auto result = out.find(": OK: Update and Verify OK!");
    const auto stopped = out.find("Stopped: updated 1, skipped 0, failed 0");
    ASSERT_NE(stopping, std::string::npos) << out;
    ASSERT_NE(result, std::string::npos) << out;
    ASSERT_NE(stopped, std::string::npos) << out;
    EXPECT_LT(stopping, result);
    EXPECT_LT(result, stopped);
    EXPECT_NE(out.find(": writing 100%"), std::string::npos);
}

}  // namespace

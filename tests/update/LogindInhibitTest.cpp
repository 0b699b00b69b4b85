// The sleep lock through sd-bus. The NoBus cases make their own (absent or
// silent) bus; the others run on the private system bus that
// logind_mock_driver.py sets up, with a mock logind, none, or one that has
// stopped answering, and skip anywhere else so that the real logind is never
// touched. What logind holds is read back from the mock over the bus.
#include "update/SleepInhibitor.h"

#include "device/Trace.h"
#include "device/UniqueFd.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace kestrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// what, who, why, mode
using Inhibitor = std::tuple<std::string, std::string, std::string, std::string>;
const Inhibitor OURS{"sleep:idle", "Kestrel Update", "Updating Kestrel firmware", "block"};

// Taking the lock may take SLEEP_LOCK_TIMEOUT; anything far beyond is a hang.
constexpr auto HANG = SLEEP_LOCK_TIMEOUT + 3s;

// Everything written to stderr (the trace) while it lives.
class CStderrCapture {
public:
    CStderrCapture() : m_pFile(std::tmpfile()), m_fdSaved(::dup(STDERR_FILENO))
    {
        std::fflush(stderr);
        ::dup2(::fileno(m_pFile), STDERR_FILENO);
    }
    ~CStderrCapture()
    {
        Restore();
        std::fclose(m_pFile);
    }
    CStderrCapture(const CStderrCapture&) = delete;
    CStderrCapture& operator=(const CStderrCapture&) = delete;

    std::string Text()
    {
        Restore();
        std::string text;
        std::rewind(m_pFile);
        for (int c = std::fgetc(m_pFile); c != EOF; c = std::fgetc(m_pFile)) {
            text += static_cast<char>(c);
        }
        return text;
    }

private:
    void Restore()
    {
        if (m_fdSaved.IsValid()) {
            std::fflush(stderr);
            ::dup2(m_fdSaved.Get(), STDERR_FILENO);
            m_fdSaved.Reset();
        }
    }

    std::FILE* m_pFile;
    CUniqueFd m_fdSaved;
};

// The inhibitors logind lists now.
std::vector<Inhibitor> ListInhibitors()
{
    std::vector<Inhibitor> result;
    sd_bus* pBus = nullptr;
    sd_bus_message* pReply = nullptr;
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, which is a C compound literal
    int r = sd_bus_open_system(&pBus);
    if (r >= 0) {
        r = sd_bus_call_method(pBus, "org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager", "ListInhibitors", &error, &pReply, "");
    }
    if (r >= 0) {
        r = sd_bus_message_enter_container(pReply, 'a', "(ssssuu)");
    }
    while (r >= 0) {
        const char* what = nullptr;
        const char* who = nullptr;
        const char* why = nullptr;
        const char* mode = nullptr;
        std::uint32_t uid = 0;
        std::uint32_t pid = 0;
        r = sd_bus_message_read(pReply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid);
        if (r <= 0) {
            break;
        }
        result.emplace_back(what, who, why, mode);
    }
    EXPECT_GE(r, 0) << "ListInhibitors failed: " << (error.message ? error.message : std::strerror(-r));
    sd_bus_error_free(&error);
    sd_bus_message_unref(pReply);
    sd_bus_flush_close_unref(pBus);
    return result;
}

// logind notices a dropped lock on its own time: asks until the list is
// empty, within a bound.
std::vector<Inhibitor> AwaitNoInhibitors()
{
    const auto deadline = Clock::now() + 5s;
    auto inhibitors = ListInhibitors();
    while (!inhibitors.empty() && Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        inhibitors = ListInhibitors();
    }
    return inhibitors;
}

// The list once logind has caught up with closes that have already happened:
// it works through a dropped descriptor ahead of the next request, and through
// its own idle work between requests, so a few round trips suffice.
std::vector<Inhibitor> ListSettledInhibitors()
{
    for (int i = 0; i < 3; ++i) {
        (void)ListInhibitors();
    }
    return ListInhibitors();
}

// Tests that need the driver's bus in a given state skip elsewhere.
bool OnDriverBus(const char* scenario)
{
    const char* value = std::getenv("KESTREL_SLEEP_LOCK_SCENARIO");
    return value != nullptr && std::strcmp(value, scenario) == 0;
}

// Takes a hold and checks that the update goes on at once (bounded), without
// the lock, and that the trace says why.
void ExpectUpdateWithoutLock(const std::string& reason)
{
    EnableTrace(true);
    CStderrCapture capture;
    CSleepInhibitor inhibitor(MakePlatformSleepBackend());
    const auto start = Clock::now();
    auto hold = inhibitor.Hold();
    EXPECT_LT(Clock::now() - start, HANG);
    EXPECT_TRUE(hold.IsActive());
    hold.Release();
    EnableTrace(false);
    const std::string trace = capture.Text();
    const auto line = trace.find("sleep lock not taken, the update runs without it: ");
    ASSERT_NE(line, std::string::npos) << trace;
    EXPECT_NE(trace.find(reason, line), std::string::npos) << trace;
}

TEST(MockLogind, TheFirstHoldTakesTheLockAndTheLastReleaseDropsIt)
{
    if (!OnDriverBus("mock")) {
        GTEST_SKIP() << "needs the mock logind of logind_mock_driver.py";
    }
    ASSERT_TRUE(ListInhibitors().empty());
    CSleepInhibitor inhibitor(MakePlatformSleepBackend());

    auto first = inhibitor.Hold();
    EXPECT_EQ(ListInhibitors(), std::vector{OURS});
    // Still there once logind has closed its end and the reply that carried
    // the descriptor is gone: ours is a copy.
    EXPECT_EQ(ListSettledInhibitors(), std::vector{OURS});

    auto second = inhibitor.Hold();
    EXPECT_EQ(ListInhibitors(), std::vector{OURS}) << "one lock for all the updates";
    first.Release();
    EXPECT_EQ(ListSettledInhibitors(), std::vector{OURS}) << "dropped while an update still runs";

    second.Release();
    EXPECT_TRUE(AwaitNoInhibitors().empty()) << "still held after the last update ended";
}

TEST(MockLogind, AFailingUpdateReleasesTheLock)
{
    if (!OnDriverBus("mock")) {
        GTEST_SKIP() << "needs the mock logind of logind_mock_driver.py";
    }
    CSleepInhibitor inhibitor(MakePlatformSleepBackend());
    const auto failingUpdate = [&] {
        const auto hold = inhibitor.Hold();
        EXPECT_EQ(ListInhibitors(), std::vector{OURS});
        throw std::runtime_error("device lost");
    };
    EXPECT_THROW(failingUpdate(), std::runtime_error);
    EXPECT_TRUE(AwaitNoInhibitors().empty());
}

// The driver's bus without logind, and with a logind that has stopped.
TEST(WithoutLogind, TheUpdateGoesOnWithoutTheLockAndTheTraceSaysWhy)
{
    struct Case {
        const char* scenario;
        const char* reason;
    };
    for (const Case& c : {Case{"none", "org.freedesktop.DBus.Error.ServiceUnknown"},
                          Case{"silent", "logind did not answer"}}) {
        if (OnDriverBus(c.scenario)) {
            ExpectUpdateWithoutLock(c.reason);
            return;
        }
    }
    GTEST_SKIP() << "needs logind_mock_driver.py's bus without a working logind";
}

// A system bus of our own making: none at the address, or a socket that
// takes the connection and never says a word.
class NoBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kestrel-bus-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_strDir = pattern;
        m_strSocket = m_strDir + "/system_bus_socket";
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + m_strSocket).c_str(), 1);
    }
    void TearDown() override
    {
        m_fdListener.Reset();
        ::unlink(m_strSocket.c_str());
        ::rmdir(m_strDir.c_str());
    }

    void ListenWithoutAnswering()
    {
        m_fdListener.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(m_fdListener.IsValid());
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, m_strSocket.c_str(), sizeof address.sun_path - 1);
        // The socket API takes the generic address.
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
        ASSERT_EQ(::bind(m_fdListener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(m_fdListener.Get(), 4), 0);
    }

    std::string m_strDir;
    std::string m_strSocket;
    CUniqueFd m_fdListener;
};

TEST_F(NoBus, NoBusAtTheAddress)
{
    ExpectUpdateWithoutLock("no system bus");
}

TEST_F(NoBus, ABusThatNeverAnswers)
{
    ListenWithoutAnswering();
    ExpectUpdateWithoutLock("logind did not answer");
}

}  // namespace
}  // namespace kestrel

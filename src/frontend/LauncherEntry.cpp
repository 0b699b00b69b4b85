// The launcher entry's progress on Linux: the `Update` signal of
// com.canonical.Unity.LauncherEntry on the session bus, which docks and task
// managers (GNOME's Dash to Dock, KDE Plasma's) show on the program's icon.
//
// The window's thread only queues what to show; a thread of the entry's own
// connects, sends and reads the bus, so a slow, mute or absent session bus
// never holds up the window or the update. Without a bus the entry shows
// nothing and says why in one trace line.

#include "frontend/DesktopProgress.h"

#include "device/Trace.h"
#include "device/UniqueFd.h"
#include "update/SdBusHandles.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace kestrel {
namespace {

constexpr const char* ENTRY_INTERFACE = "com.canonical.Unity.LauncherEntry";
constexpr const char* ENTRY_SIGNAL = "Update";
// Listeners take the signal from any path; ours names the program.
constexpr const char* ENTRY_PATH = "/io/kestrel/Update/LauncherEntry";

// What is still queued when the window goes gets this long to leave; a bus
// that takes nothing in that time gets nothing more (a dock drops the entry
// of a program whose connection has gone anyway).
constexpr std::chrono::milliseconds FLUSH_LIMIT{500};

struct EntryState {
    bool bVisible = false;
    double dProgress = 0.0;
    bool bUrgent = false;

    bool IsPlainProgress() const noexcept { return bVisible && !bUrgent; }
};

// sd-bus's time: CLOCK_MONOTONIC, which is steady_clock's on Linux.
std::uint64_t MonotonicMicroseconds()
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

class CLauncherEntry final : public IDesktopProgress {
public:
    explicit CLauncherEntry(std::string appUri)
        : m_strAppUri(std::move(appUri)), m_fdWake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          m_bGivenUp(!m_fdWake.IsValid())
    {
    }

    ~CLauncherEntry() override
    {
        {
            const std::scoped_lock lock(m_mutex);
            m_bStopping = true;
        }
        Wake();
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

    CLauncherEntry(const CLauncherEntry&) = delete;
    CLauncherEntry& operator=(const CLauncherEntry&) = delete;

    void Start() override
    {
        m_dProgress = 0.0;
        Push({.bVisible = true, .dProgress = 0.0, .bUrgent = false});
    }
    void Progress(double fraction) override
    {
        m_dProgress = fraction;
        Push({.bVisible = true, .dProgress = fraction, .bUrgent = false});
    }
    void Failed() override { Push({.bVisible = true, .dProgress = m_dProgress, .bUrgent = true}); }
    void Clear() override { Push({.bVisible = false, .dProgress = 0.0, .bUrgent = false}); }

private:
    void Push(const EntryState& state)
    {
        {
            const std::scoped_lock lock(m_mutex);
            if (m_bGivenUp) {
                return;
            }
            // While the bus lags, only the latest of a row of progress values
            // waits; a change of state (failed, cleared) is never merged away.
            if (!m_queue.empty() && m_queue.back().IsPlainProgress() && state.IsPlainProgress()) {
                m_queue.back() = state;
            } else {
                m_queue.push_back(state);
            }
            // Connected on first use: a window that never updates never
            // touches the bus.
            if (!m_thread.joinable()) {
                m_thread = std::thread([this] { Serve(); });
            }
        }
        Wake();
    }

    void Wake() const noexcept
    {
        if (m_fdWake.IsValid()) {
            const std::uint64_t one = 1;
            (void)!::write(m_fdWake.Get(), &one, sizeof one);
        }
    }

    void GiveUp(const std::string& why)
    {
        {
            const std::scoped_lock lock(m_mutex);
            m_bGivenUp = true;
            m_queue.clear();
        }
        Trace("launcher entry not shown: " + why);
    }

    // The entry's thread: sends what is queued, serves the connection, and
    // at the end sends what is left within FLUSH_LIMIT.
    void Serve()
    {
        sd_bus* pRawBus = nullptr;
        int r = sd_bus_open_user(&pRawBus);
        if (r < 0) {
            GiveUp("no session bus: " + ErrnoText(r));
            return;
        }
        const UniqueBus pBus(pRawBus);
        for (;;) {
            std::deque<EntryState> states;
            bool bStopping = false;
            {
                const std::scoped_lock lock(m_mutex);
                states.swap(m_queue);
                bStopping = m_bStopping;
            }
            for (const EntryState& state : states) {
                r = Send(pBus.get(), state);
                if (r < 0) {
                    GiveUp("cannot send: " + ErrnoText(r));
                    return;
                }
            }
            do {
                r = sd_bus_process(pBus.get(), nullptr);
            } while (r > 0);
            if (r < 0) {
                GiveUp("session bus failed: " + ErrnoText(r));
                return;
            }
            if (bStopping) {
                Flush(pBus.get());
                return;
            }
            WaitForWork(pBus.get());
        }
    }

    int Send(sd_bus* pBus, const EntryState& state) const
    {
        sd_bus_message* pRawMessage = nullptr;
        int r = sd_bus_message_new_signal(pBus, &pRawMessage, ENTRY_PATH, ENTRY_INTERFACE, ENTRY_SIGNAL);
        const UniqueMessage pMessage(pRawMessage);
        if (r >= 0) {
            r = sd_bus_message_append(pMessage.get(), "sa{sv}", m_strAppUri.c_str(), 3, "progress", "d",
                                      state.dProgress, "progress-visible", "b",
                                      static_cast<int>(state.bVisible), "urgent", "b",
                                      static_cast<int>(state.bUrgent));
        }
        if (r >= 0) {
            r = sd_bus_send(pBus, pMessage.get(), nullptr);
        }
        if (r >= 0) {
            TraceF("launcher entry: progress %.3f%s%s", state.dProgress,
                   state.bVisible ? " shown" : " cleared", state.bUrgent ? " urgent" : "");
        }
        return r;
    }

    // Until the bus has work for us or the window has queued more.
    void WaitForWork(sd_bus* pBus) const
    {
        std::array<pollfd, 2> fds{};
        fds[0] = {.fd = m_fdWake.Get(), .events = POLLIN, .revents = 0};
        const int events = sd_bus_get_events(pBus);
        fds[1] = {
            .fd = sd_bus_get_fd(pBus), .events = static_cast<short>(events > 0 ? events : 0), .revents = 0};
        int timeoutMs = -1;
        std::uint64_t until = 0;
        if (sd_bus_get_timeout(pBus, &until) > 0 && until != UINT64_MAX) {
            const std::uint64_t now = MonotonicMicroseconds();
            timeoutMs = until <= now
                            ? 0
                            : static_cast<int>(std::min<std::uint64_t>((until - now + 999) / 1000, 60000));
        }
        if (::poll(fds.data(), fds.size(), timeoutMs) > 0 && (fds[0].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            (void)!::read(m_fdWake.Get(), &count, sizeof count);
        }
    }

    static void Flush(sd_bus* pBus)
    {
        const auto deadline = std::chrono::steady_clock::now() + FLUSH_LIMIT;
        for (;;) {
            std::uint64_t queued = 0;
            if (sd_bus_get_n_queued_write(pBus, &queued) < 0 || queued == 0) {
                return;
            }
            int r = sd_bus_process(pBus, nullptr);
            if (r > 0) {
                continue;
            }
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                deadline - std::chrono::steady_clock::now());
            if (r < 0 || left.count() <= 0) {
                TraceF("launcher entry: %llu signal(s) not sent at the end",
                       static_cast<unsigned long long>(queued));
                return;
            }
            r = sd_bus_wait(pBus, static_cast<std::uint64_t>(left.count()));
            if (r < 0 && r != -EINTR) {
                return;
            }
        }
    }

    const std::string m_strAppUri;
    CUniqueFd m_fdWake;
    // The last fraction shown: a failure shows there. The window's thread only.
    double m_dProgress = 0.0;

    std::mutex m_mutex;
    std::deque<EntryState> m_queue;
    bool m_bStopping = false;
    bool m_bGivenUp = false;
    std::thread m_thread;
};

}  // namespace

std::unique_ptr<IDesktopProgress> MakeLauncherEntryProgress(const std::string& appUri)
{
    return std::make_unique<CLauncherEntry>(appUri);
}

}  // namespace kestrel

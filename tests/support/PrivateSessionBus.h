#pragma once
// A session bus of the test's own: a dbus-daemon listening in a temporary
// folder, killed with the object. Programs under test reach it through
// DBUS_SESSION_BUS_ADDRESS, so the desktop's real session bus is never
// touched. POSIX only.

#include "ChildProcess.h"
#include "TempFolder.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

namespace kestrel::test {

class CPrivateSessionBus {
public:
    CPrivateSessionBus()
    {
        if (::access(DBUS_DAEMON, X_OK) != 0) {
            return;
        }
        m_pDaemon = std::make_unique<CChildProcess>(
            DBUS_DAEMON, std::vector<std::string>{"--session", "--nofork", "--nopidfile", "--print-address=1",
                                                  "--address=unix:dir=" + m_folder.Path().string()});
        // The daemon prints its address once it listens.
        if (m_pDaemon->Started() && m_pDaemon->ReadUntil("\n", std::chrono::seconds{10})) {
            m_strAddress = m_pDaemon->Out().substr(0, m_pDaemon->Out().find('\n'));
        }
    }

    // Empty when dbus-daemon is missing or did not start.
    const std::string& Address() const noexcept { return m_strAddress; }

    // The daemon stops reading: a bus that takes a connection and then
    // answers nothing. It is killed all the same at the end.
    void Freeze() const
    {
        if (m_pDaemon) {
            m_pDaemon->Signal(SIGSTOP);
        }
    }

private:
    static constexpr const char* DBUS_DAEMON = "/usr/bin/dbus-daemon";

    CTempFolder m_folder;
    std::unique_ptr<CChildProcess> m_pDaemon;
    std::string m_strAddress;
};

}  // namespace kestrel::test

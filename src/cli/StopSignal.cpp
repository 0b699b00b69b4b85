#include "cli/StopSignal.h"

#include <csignal>

namespace kestrel::cli {
namespace {

std::atomic<CStopSignal*> g_pInstalled{nullptr};
static_assert(std::atomic<CStopSignal*>::is_always_lock_free && std::atomic<unsigned>::is_always_lock_free,
              "used from a signal handler");

}  // namespace

CStopSignal::~CStopSignal()
{
    if (m_bInstalled) {
        std::signal(SIGINT, SIG_DFL);
#ifdef SIGTERM
        std::signal(SIGTERM, SIG_DFL);
#endif
#ifdef SIGHUP
        std::signal(SIGHUP, SIG_DFL);
#endif
        g_pInstalled.store(nullptr);
    }
}

void CStopSignal::InstallHandlers()
{
    g_pInstalled.store(this);
    m_bInstalled = true;
    std::signal(SIGINT, &CStopSignal::OnSignal);
#ifdef SIGTERM
    std::signal(SIGTERM, &CStopSignal::OnSignal);
#endif
#ifdef SIGHUP
    // A closed terminal or a dropped SSH session: the boards being written
    // are finished as on Ctrl-C, not left half-written. What is printed
    // meanwhile goes nowhere (the stream fails on EIO and stays failed).
    std::signal(SIGHUP, &CStopSignal::OnSignal);
#endif
#ifdef SIGPIPE
    // Ctrl-C also ends a reader down the pipe (`watch | tee`); writing to it
    // must fail, not kill the program while another device is being written.
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

void CStopSignal::OnSignal(int signal)
{
#ifdef _WIN32
    // The C runtime resets the handler before calling it.
    std::signal(signal, &CStopSignal::OnSignal);
#else
    (void)signal;
#endif
    if (CStopSignal* stop = g_pInstalled.load()) {
        stop->m_nRequests.fetch_add(1);
    }
}

void CStopSignal::RequestStop() noexcept
{
    m_nRequests.fetch_add(1);
    Wake();
}

void CStopSignal::Wake() noexcept
{
    {
        const std::lock_guard lock(m_mutex);
        m_bWoken = true;
    }
    m_wake.notify_all();
}

void CStopSignal::WaitFor(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    m_wake.wait_for(lock, timeout, [this] { return m_bWoken; });
    m_bWoken = false;
}

}  // namespace kestrel::cli

/*
 * Runs a thread that waits on a udev monitor and calls the caller's function with a short text for
 * each hidraw node added. Start builds the monitor step by step; a step that fails leaves its
 * reason for Source and returns false before a thread exists. The thread owns the monitor, while
 * the object keeps the eventfd they share. Stop writes to it, joins the thread and then closes it,
 * so Start can be called again.
 */
#include "monitor/udev/UdevDeviceEvents.h"

#include "device/Trace.h"
#include "device/UniqueFd.h"

#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

namespace kestrel {
namespace {

template <auto Unref> struct CUnref {
    template <class T> void operator()(T* handle) const noexcept { Unref(handle); }
};
using CUdev = std::unique_ptr<udev, CUnref<udev_unref>>;
using CUdevMonitor = std::unique_ptr<udev_monitor, CUnref<udev_monitor_unref>>;
using CUdevDevice = std::unique_ptr<udev_device, CUnref<udev_device_unref>>;

// What the listening thread owns: the monitor, and the descriptor that ends
// its wait. Members end in reverse order, the monitor before its context.
struct Listening {
    CUdev context;
    CUdevMonitor monitor;
    // Borrowed from m_stopFd, which stays open until the thread is joined; not closed here.
    int stopFd = -1;
};

std::string ErrorText(int code)
{
    return std::system_category().message(code);
}

void Listen(const Listening& listening, const std::function<void(const std::string&)>& appeared)
{
    const int monitorFd = udev_monitor_get_fd(listening.monitor.get());
    std::array<pollfd, 2> fds{{{monitorFd, POLLIN, 0}, {listening.stopFd, POLLIN, 0}}};
    for (;;) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            TraceF("udev: the monitor cannot be waited on: %s; no more device events",
                   ErrorText(errno).c_str());
            return;
        }
        // Looked at before the monitor, so a stop wins over events that became ready in the same
        // wait.
        if (fds[1].revents != 0) {
            return;
        }
        if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            Trace("udev: the monitor failed; no more device events");
            return;
        }
        // The descriptor does not block: NULL once every event queued has
        // been taken (or one was lost, which the searches make good).
        while (const CUdevDevice device{udev_monitor_receive_device(listening.monitor.get())}) {
            const char* action = udev_device_get_action(device.get());
            if (action == nullptr || std::strcmp(action, "add") != 0) {
                continue;
            }
            const char* node = udev_device_get_devnode(device.get());
            // Runs on the listening thread. With a node the text reads, say, "udev: add
            // /dev/hidraw3"; without one the sysfs path takes its place.
            appeared(std::string("udev: add ") +
                     (node != nullptr ? node : udev_device_get_syspath(device.get())));
        }
    }
}

}  // namespace

CUdevDeviceEvents::CUdevDeviceEvents(std::filesystem::path control) : m_control(std::move(control)) {}

CUdevDeviceEvents::~CUdevDeviceEvents()
{
    Stop();
}

bool CUdevDeviceEvents::Start(std::function<void(const std::string& what)> appeared)
{
    if (m_thread.joinable()) {
        return true;
    }
    // Without udevd the monitor would hear nothing: in a container the host's
    // events do not come through, and no rule has run on a node anyway.
    std::error_code error;
    // With an error code given, exists() does not throw; a path that cannot be examined counts as
    // missing.
    if (!std::filesystem::exists(m_control, error)) {
        m_strSource = "no udevd: " + m_control.string() + " is missing";
        return false;
    }
    Listening listening;
    listening.context.reset(udev_new());
    if (listening.context) {
        listening.monitor.reset(udev_monitor_new_from_netlink(listening.context.get(), "udev"));
    }
    if (!listening.monitor) {
        m_strSource = "the udev monitor cannot be made: " + ErrorText(errno);
        return false;
    }
    // Set before receiving is enabled, so that events of other subsystems are not queued first.
    // libudev returns a negated errno: -22 is shown as ErrorText(22).
    if (const int failed =
            udev_monitor_filter_add_match_subsystem_devtype(listening.monitor.get(), "hidraw", nullptr);
        failed < 0) {
        m_strSource = "the udev monitor cannot be set to hidraw: " + ErrorText(-failed);
        return false;
    }
    if (const int failed = udev_monitor_enable_receiving(listening.monitor.get()); failed < 0) {
        m_strSource = "the udev monitor cannot receive: " + ErrorText(-failed);
        return false;
    }
    const int monitorFd = udev_monitor_get_fd(listening.monitor.get());
    // The flag is added to those already set. On a blocking descriptor the inner loop of Listen
    // would hang after the last queued event and not notice a stop.
    const int flags = ::fcntl(monitorFd, F_GETFL);
    if (flags < 0 || ::fcntl(monitorFd, F_SETFL, flags | O_NONBLOCK) < 0) {
        m_strSource = "the udev monitor cannot be read without blocking: " + ErrorText(errno);
        return false;
    }
    // The counter starts at zero, so poll does not see the descriptor as readable until Stop adds
    // one.
    m_stopFd.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!m_stopFd.IsValid()) {
        m_strSource = "no event descriptor to stop the udev monitor: " + ErrorText(errno);
        return false;
    }
    listening.stopFd = m_stopFd.Get();
    m_strSource = "the udev monitor (hidraw)";
    m_thread = std::thread(
        [listening = std::move(listening), appeared = std::move(appeared)] { Listen(listening, appeared); });
    return true;
}

void CUdevDeviceEvents::Stop()
{
    if (!m_thread.joinable()) {
        return;
    }
    const std::uint64_t one = 1;
    // One write to a fresh eventfd cannot fail for want of room: the wait
    // ends.
    if (::write(m_stopFd.Get(), &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
        TraceF("udev: the monitor's thread cannot be told to stop: %s", ErrorText(errno).c_str());
    }
    // Waits out a call of `appeared` in progress, so that function must not wait for the thread
    // calling Stop. The descriptor is closed after the join: closed earlier, its number could be
    // reused while poll still watches it.
    m_thread.join();
    m_stopFd.Reset();
}

std::string CUdevDeviceEvents::Source() const
{
    return m_strSource;
}

std::unique_ptr<IDeviceEvents> MakeSystemDeviceEvents()
{
    return std::make_unique<CUdevDeviceEvents>();
}

}  // namespace kestrel

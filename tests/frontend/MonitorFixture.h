#pragma once
// A running monitor against the virtual Kestrel, and a probe that lets a test
// wait for what it expects instead of sleeping: one condition variable wakes
// on every change the monitor makes to the window and on every report the
// device is sent.

#include "device/DeviceLink.h"
#include "device/virtual/VirtualHidBus.h"
#include "frontend/DeviceMonitor.h"
#include "frontend/WindowTexts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kestrel {

using namespace std::chrono_literals;

// Long enough for a loaded CI machine under a sanitizer; a passing test never
// waits it out.
inline constexpr std::chrono::seconds WAIT_DEADLINE{10};
inline constexpr MonitorTimings SHORT_TIMINGS{20ms, 10ms};
inline constexpr const char* KESTREL_PATH = "/dev/hidraw0";

// The window as the monitor has left it.
struct ViewState {
    std::string device;
    std::string deviceVersion;
    bool bUpdateEnabled = false;
    int progress = -1;     // never set
    int timesEnabled = 0;  // EnableUpdate(true) calls
};

class CProbe final : public IMonitorView {
public:
    void SetDeviceText(const std::string& text) override
    {
        Change([&](ViewState& s) { s.device = text; });
    }
    void SetDeviceVersionText(const std::string& text) override
    {
        Change([&](ViewState& s) { s.deviceVersion = text; });
    }
    void EnableUpdate(bool enable) override
    {
        Change([&](ViewState& s) {
            s.bUpdateEnabled = enable;
            s.timesEnabled += enable ? 1 : 0;
        });
    }
    void SetProgressPos(int position) override
    {
        Change([&](ViewState& s) { s.progress = position; });
    }

    // Something else happened that a waiting test may be looking for.
    void Notify()
    {
        const std::scoped_lock lock(m_mutex);
        m_changed.notify_all();
    }

    ViewState State() const
    {
        const std::scoped_lock lock(m_mutex);
        return m_state;
    }

    // Waits until `pred(state)` holds; false when the deadline passes first.
    template <class Pred> bool WaitUntil(Pred pred)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, WAIT_DEADLINE, [&] { return pred(std::as_const(m_state)); });
    }

private:
    template <class Fn> void Change(Fn change)
    {
        const std::scoped_lock lock(m_mutex);
        change(m_state);
        m_changed.notify_all();
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    ViewState m_state;
};

// Passes everything to the virtual bus, wakes the probe after every report
// and records the most operations that were ever under way at once, and
// which thread wrote each report. It can also hold one operation inside the
// bus, as a stand-in for a slow keep-alive or discovery in flight, and hide
// every interface from enumeration while the handles already open keep
// working (a device that a fresh discovery no longer finds).
class CObservedBus final : public IHidBus {
public:
    CObservedBus(IHidBus& inner, CProbe& probe) : m_inner(inner), m_probe(probe) {}

    // The next operation, whoever makes it, stops inside the bus until
    // Release().
    void HoldNextOperation()
    {
        const std::scoped_lock lock(m_gateMutex);
        m_bArmed = true;
    }
    bool WaitUntilHolding()
    {
        std::unique_lock lock(m_gateMutex);
        return m_gate.wait_for(lock, WAIT_DEADLINE, [this] { return m_bHolding; });
    }
    void Release()
    {
        {
            const std::scoped_lock lock(m_gateMutex);
            m_bArmed = false;
            m_bHolding = false;
        }
        m_gate.notify_all();
    }

    void HideInterfaces(bool hide) { m_bHidden = hide; }

    std::vector<HidInterfaceInfo> Enumerate() override
    {
        const COperation operation(*this);
        std::vector<HidInterfaceInfo> present = m_inner.Enumerate();
        if (m_bHidden) {
            present.clear();
        }
        return present;
    }
    HidOpenResult Open(const HidInterfaceInfo& info) override
    {
        const COperation operation(*this);
        HidOpenResult opened = m_inner.Open(info);
        if (opened.device) {
            opened.device = std::make_unique<CObservedDevice>(std::move(opened.device), *this);
        }
        return opened;
    }

    int MostConcurrent() const { return m_nMostConcurrent.load(); }
    // The thread that wrote each report accepted so far, in order.
    std::vector<std::thread::id> Writers() const
    {
        const std::scoped_lock lock(m_writersMutex);
        return m_writers;
    }

private:
    class COperation {
    public:
        explicit COperation(CObservedBus& bus) : m_bus(bus)
        {
            const int now = ++m_bus.m_nConcurrent;
            int most = m_bus.m_nMostConcurrent.load();
            while (now > most && !m_bus.m_nMostConcurrent.compare_exchange_weak(most, now)) {
            }
            m_bus.HoldIfArmed();
        }
        ~COperation() { --m_bus.m_nConcurrent; }
        COperation(const COperation&) = delete;
        COperation& operator=(const COperation&) = delete;

    private:
        CObservedBus& m_bus;
    };

    class CObservedDevice final : public IHidDevice {
    public:
        CObservedDevice(HidDevicePtr inner, CObservedBus& bus) : m_inner(std::move(inner)), m_bus(bus) {}

        IoResult WriteReport(std::span<const std::uint8_t, REPORT_SIZE> report) override
        {
            IoResult result;
            {
                const COperation operation(m_bus);
                result = m_inner->WriteReport(report);
                if (result) {
                    const std::scoped_lock lock(m_bus.m_writersMutex);
                    m_bus.m_writers.push_back(std::this_thread::get_id());
                }
            }
            m_bus.m_probe.Notify();
            return result;
        }
        IoResult ReadReport(std::span<std::uint8_t, REPORT_SIZE> report,
                            std::chrono::milliseconds timeout) override
        {
            const COperation operation(m_bus);
            return m_inner->ReadReport(report, timeout);
        }
        std::size_t DiscardPendingInput() override
        {
            const COperation operation(m_bus);
            return m_inner->DiscardPendingInput();
        }

    private:
        HidDevicePtr m_inner;
        CObservedBus& m_bus;
    };

    void HoldIfArmed()
    {
        std::unique_lock lock(m_gateMutex);
        if (!m_bArmed) {
            return;
        }
        m_bArmed = false;
        m_bHolding = true;
        m_gate.notify_all();
        m_gate.wait(lock, [this] { return !m_bHolding; });
    }

    IHidBus& m_inner;
    CProbe& m_probe;
    std::mutex m_gateMutex;
    std::condition_variable m_gate;
    bool m_bArmed = false;
    bool m_bHolding = false;
    std::atomic<int> m_nConcurrent{0};
    std::atomic<int> m_nMostConcurrent{0};
    std::atomic<bool> m_bHidden{false};
    mutable std::mutex m_writersMutex;
    std::vector<std::thread::id> m_writers;
};

class MonitorFixture : public ::testing::Test {
protected:
    MonitorFixture() { virtualBus.Add(KESTREL_PATH, kestrel); }
    // A failed test must not leave the monitor held inside the bus.
    void TearDown() override { bus.Release(); }

    void StartMonitor(MonitorTimings timings = SHORT_TIMINGS)
    {
        monitor = std::make_unique<CDeviceMonitor>(link, probe, timings);
        monitor->Start();
    }

    bool WaitForView(const auto& pred) { return probe.WaitUntil(pred); }
    bool WaitForKeepAlives(std::size_t count)
    {
        return probe.WaitUntil([&](const ViewState&) { return kestrel->State().keepAlives >= count; });
    }
    bool WaitForArrival()
    {
        return WaitForView(
            [](const ViewState& s) { return s.device == DEVICE_NAME_TEXT && s.bUpdateEnabled; });
    }
    static bool ShowsNoDevice(const ViewState& s)
    {
        return s.device.empty() && s.deviceVersion.empty() && !s.bUpdateEnabled && s.progress == 0;
    }

    std::shared_ptr<CVirtualKestrel> kestrel = std::make_shared<CVirtualKestrel>();
    CProbe probe;
    CVirtualHidBus virtualBus;
    CObservedBus bus{virtualBus, probe};
    // Short enough that a silent device costs little, long enough for a
    // loaded machine.
    CDeviceLink link{bus, 500ms};
    // Last, so it stops before anything it uses goes away.
    std::unique_ptr<CDeviceMonitor> monitor;
};

}  // namespace kestrel

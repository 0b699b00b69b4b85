#pragma once
// Passes everything to another bus and tells a waiting test of every
// operation: it logs each enumeration, open and accepted report with its
// time and thread (a timed record of the traffic that the virtual device's
// own log does not keep), and records the most operations that were ever under
// way at once. It can also hold one operation inside the bus, as a stand-in
// for a slow keep-alive or discovery in flight, and hide every interface
// from enumeration while the handles already open keep working (a device
// that a fresh discovery no longer finds).

#include "WaitDeadline.h"

#include "device/HidBus.h"
#include "device/ReportFrames.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kestrel::test {

struct BusOperation {
    enum class Kind : std::uint8_t { Enumerate, Open, Write };
    Kind kind;
    std::chrono::steady_clock::time_point startedAt;
    std::thread::id thread;
    Report report{};  // Write only: the report accepted
};

class CObservedBus final : public IHidBus {
public:
    // `onChange` runs after every operation starts and after it ends, with
    // no lock of the bus held.
    CObservedBus(IHidBus& inner, std::function<void()> onChange)
        : m_inner(inner), m_onChange(std::move(onChange))
    {
    }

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
        Log(BusOperation::Kind::Enumerate, operation.StartedAt());
        return present;
    }
    HidOpenResult Open(const HidInterfaceInfo& info) override
    {
        const COperation operation(*this);
        HidOpenResult opened = m_inner.Open(info);
        if (opened.device) {
            Log(BusOperation::Kind::Open, operation.StartedAt());
            opened.device = std::make_unique<CObservedDevice>(std::move(opened.device), *this);
        }
        return opened;
    }

    int MostConcurrent() const { return m_nMostConcurrent.load(); }
    // Every enumeration, successful open and accepted report so far, each
    // logged as it ended, with the time it started.
    std::vector<BusOperation> Operations() const
    {
        const std::scoped_lock lock(m_logMutex);
        return m_log;
    }
    // The thread that wrote each report accepted so far, in order.
    std::vector<std::thread::id> Writers() const
    {
        const std::scoped_lock lock(m_logMutex);
        std::vector<std::thread::id> writers;
        for (const BusOperation& operation : m_log) {
            if (operation.kind == BusOperation::Kind::Write) {
                writers.push_back(operation.thread);
            }
        }
        return writers;
    }
    std::size_t Count(BusOperation::Kind kind) const
    {
        const std::scoped_lock lock(m_logMutex);
        return static_cast<std::size_t>(std::ranges::count(m_log, kind, &BusOperation::kind));
    }

private:
    class COperation {
    public:
        explicit COperation(CObservedBus& bus) : m_bus(bus), m_startedAt(std::chrono::steady_clock::now())
        {
            const int now = ++m_bus.m_nConcurrent;
            int most = m_bus.m_nMostConcurrent.load();
            while (now > most && !m_bus.m_nMostConcurrent.compare_exchange_weak(most, now)) {
            }
            m_bus.m_onChange();
            m_bus.HoldIfArmed();
        }
        ~COperation()
        {
            --m_bus.m_nConcurrent;
            m_bus.m_onChange();
        }
        COperation(const COperation&) = delete;
        COperation& operator=(const COperation&) = delete;

        std::chrono::steady_clock::time_point StartedAt() const { return m_startedAt; }

    private:
        CObservedBus& m_bus;
        std::chrono::steady_clock::time_point m_startedAt;
    };

    class CObservedDevice final : public IHidDevice {
    public:
        CObservedDevice(HidDevicePtr inner, CObservedBus& bus) : m_inner(std::move(inner)), m_bus(bus) {}

        IoResult WriteReport(std::span<const std::uint8_t, REPORT_SIZE> report) override
        {
            const COperation operation(m_bus);
            IoResult result = m_inner->WriteReport(report);
            if (result) {
                Report accepted{};
                std::ranges::copy(report, accepted.begin());
                m_bus.Log(BusOperation::Kind::Write, operation.StartedAt(), accepted);
            }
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

    void Log(BusOperation::Kind kind, std::chrono::steady_clock::time_point startedAt,
             const Report& report = {})
    {
        const std::scoped_lock lock(m_logMutex);
        m_log.push_back({kind, startedAt, std::this_thread::get_id(), report});
    }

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
    std::function<void()> m_onChange;
    std::mutex m_gateMutex;
    std::condition_variable m_gate;
    bool m_bArmed = false;
    bool m_bHolding = false;
    std::atomic<int> m_nConcurrent{0};
    std::atomic<int> m_nMostConcurrent{0};
    std::atomic<bool> m_bHidden{false};
    mutable std::mutex m_logMutex;
    std::vector<BusOperation> m_log;
};

}  // namespace kestrel::test

#pragma once
// What the end-to-end tests of every platform do alike through
// kestrel_uhid_bridge: wait for the system to see the device, pull the cable
// during an update, check the bridge's account of a complete one.

#include "RecordingObserver.h"
#include "ReportDigest.h"
#include "UpdateTraffic.h"

#include "update/FirmwarePackage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace kestrel {

// The kernel adds the hidraw node a little after the uhid device exists, and
// removes it a little after it is destroyed; there is no event for that short
// of a udev daemon, so look again until the deadline.
inline constexpr std::chrono::milliseconds APPEAR_TIMEOUT{10000};
inline constexpr std::chrono::milliseconds LOOK_AGAIN{20};

inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = APPEAR_TIMEOUT)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(LOOK_AGAIN);
    }
    return true;
}

// What a front end is told of an update, recorded, with a hand on the
// cable: once `unplugAtStep` blocks are verified the device is pulled
// (through the bridge's "unplug"), before the update goes on.
template <class Bridge> class CUnpluggingObserver final : public test::CRecordingObserver {
public:
    CUnpluggingObserver(Bridge& bridge, unsigned unplugAtStep)
        : m_bridge(bridge), m_nUnplugAtStep(unplugAtStep)
    {
    }

    void OnProgress(unsigned done, unsigned total) override
    {
        CRecordingObserver::OnProgress(done, total);
        if (done == m_nUnplugAtStep) {
            m_bUnplugged = m_bridge.Unplug();
            m_unpluggedAt = std::chrono::steady_clock::now();
        }
    }

    bool IsUnplugged() const noexcept { return m_bUnplugged; }
    std::chrono::steady_clock::time_point UnpluggedAt() const noexcept { return m_unpluggedAt; }

private:
    Bridge& m_bridge;
    unsigned m_nUnplugAtStep;
    bool m_bUnplugged = false;
    std::chrono::steady_clock::time_point m_unpluggedAt;
};

// Every report the device was sent came as an output report of 65 bytes,
// report ID 0 first, and every answer went back.
inline void ExpectWholeReports(std::map<std::string, std::uint64_t>& stats)
{
    EXPECT_EQ(stats["output_bad_size"], 0U);
    EXPECT_EQ(stats["output_bad_report_id"], 0U);
    EXPECT_EQ(stats["output_bad_type"], 0U);
    EXPECT_EQ(stats["input_failures"], 0U);
}

// The digest of the first `count` reports of a complete update of
// `package`, as a fresh link builds them.
inline std::uint64_t ExpectedDigest(std::size_t count, const FirmwarePackage& package = EmbeddedFirmware())
{
    std::vector<Report> expected;
    for (const test::ExpectedReport& report : test::ExpectedTraffic(package)) {
        if (expected.size() == count) {
            break;
        }
        expected.push_back(report.bytes);
    }
    return DigestReports(expected);
}

// The bridge's "stats" after a complete update from a cleared log: every
// report reached the device byte for byte as a fresh link builds it, whole
// and with report ID 0, every answer went back, and the flash holds the image.
inline void ExpectCompleteUpdateReachedTheDevice(std::map<std::string, std::uint64_t> stats,
                                                 const FirmwarePackage& package = EmbeddedFirmware())
{
    EXPECT_EQ(stats["writes"], test::TOTAL_WRITES);
    EXPECT_EQ(stats["inputs"], test::TOTAL_READS);
    EXPECT_EQ(stats["written_digest"], ExpectedDigest(test::TOTAL_WRITES, package));
    EXPECT_EQ(stats["flash_is_image"], 1U);
    EXPECT_EQ(stats["finishes"], 1U);
    EXPECT_EQ(stats["protocol_errors"], 0U);
    ExpectWholeReports(stats);
}

}  // namespace kestrel

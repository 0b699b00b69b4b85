#pragma once
// What the end-to-end tests of every platform check alike through
// kestrel_uhid_bridge: a hand on the cable during an update, and the
// bridge's account of a complete one.

#include "RecordingObserver.h"
#include "ReportDigest.h"
#include "UpdateTraffic.h"

#include "update/FirmwarePackage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kestrel {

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

// The bridge's "stats" after a complete update from a cleared log: every
// report reached the device byte for byte as a fresh link builds it, whole
// and with report ID 0, every answer went back, and the flash holds the image.
inline void ExpectCompleteUpdateReachedTheDevice(std::map<std::string, std::uint64_t> stats,
                                                 const FirmwarePackage& package)
{
    std::vector<Report> expected;
    for (const test::ExpectedReport& report : test::ExpectedTraffic(package)) {
        expected.push_back(report.bytes);
    }
    EXPECT_EQ(stats["writes"], test::TOTAL_WRITES);
    EXPECT_EQ(stats["inputs"], test::TOTAL_READS);
    EXPECT_EQ(stats["written_digest"], DigestReports(expected));
    EXPECT_EQ(stats["flash_is_image"], 1U);
    EXPECT_EQ(stats["finishes"], 1U);
    EXPECT_EQ(stats["protocol_errors"], 0U);
    EXPECT_EQ(stats["output_bad_size"], 0U);
    EXPECT_EQ(stats["output_bad_report_id"], 0U);
    EXPECT_EQ(stats["output_bad_type"], 0U);
    EXPECT_EQ(stats["input_failures"], 0U);
}

}  // namespace kestrel

#pragma once
// What a bridge's "stats" must say once a host has written to it: judged
// against the traffic a complete update must produce, built independently of
// the updater (UpdateTraffic.h).

#include "ReportDigest.h"
#include "UpdateTraffic.h"

#include "update/FirmwarePackage.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kestrel {

using BridgeStats = std::map<std::string, std::uint64_t>;

// The digest of the first `count` reports of a complete update.
inline std::uint64_t ExpectedDigest(std::size_t count)
{
    std::vector<Report> expected;
    for (const test::ExpectedReport& report : test::ExpectedTraffic(EmbeddedFirmware())) {
        if (expected.size() == count) {
            break;
        }
        expected.push_back(report.bytes);
    }
    return DigestReports(expected);
}

// Every report reached the device whole and byte for byte, every answer went
// back, and the device holds the image.
inline void ExpectCompleteUpdate(BridgeStats stats)
{
    EXPECT_EQ(stats["writes"], test::TOTAL_WRITES);
    EXPECT_EQ(stats["inputs"], test::TOTAL_READS);
    EXPECT_EQ(stats["written_digest"], ExpectedDigest(test::TOTAL_WRITES));
    EXPECT_EQ(stats["flash_is_image"], 1U);
    EXPECT_EQ(stats["finishes"], 1U);
    EXPECT_EQ(stats["protocol_errors"], 0U);
    EXPECT_EQ(stats["output_bad_size"], 0U);
    EXPECT_EQ(stats["output_bad_report_id"], 0U);
    EXPECT_EQ(stats["input_failures"], 0U);
}

}  // namespace kestrel

#pragma once
// kestrel-update-cli run by the guest tests as a user runs it, to the end:
// its exit status, what it printed, and with --json its objects.

#include "ChildProcess.h"
#include "GuestPrograms.h"
#include "UpdateTraffic.h"

#include "device/Release.h"
#include "update/FirmwarePackage.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace kestrel {

// What one run of the command line printed and how it ended.
struct CliRun {
    int status = -1;
    std::string out;
    std::string err;
    std::vector<nlohmann::json> objects;  // with --json, one per line

    // The object about `path`; a null one when there is none.
    nlohmann::json About(const std::string& path) const
    {
        const auto found = std::ranges::find_if(
            objects, [&](const nlohmann::json& object) { return object.value("path", "") == path; });
        return found == objects.end() ? nlohmann::json() : *found;
    }
};

// The guest's station history: root's runs keep one in the guest's own
// memory; another user, who has no place of his own there, flashes without.
inline constexpr const char* GUEST_HISTORY = "/tmp/kestrel-e2e-history.sqlite3";

inline void AddRecordOptions(std::vector<std::string>& args, bool otherUser)
{
    if (!args.empty() && (args.front() == "update" || args.front() == "watch")) {
        if (otherUser) {
            args.emplace_back("--no-record");
        } else {
            args.insert(args.end(), {"--history", GUEST_HISTORY});
        }
    }
}

inline CliRun RunCli(std::vector<std::string> args, std::optional<test::RunAs> runAs = {})
{
    AddRecordOptions(args, runAs.has_value());
    const bool json = std::ranges::find(args, "--json") != args.end();
    test::CChildProcess child(g_strCliProgram, std::move(args), runAs);
    CliRun run;
    if (!child.Started()) {
        return run;
    }
    run.status = child.Finish();
    run.out = child.Out();
    run.err = child.Err();
    std::istringstream lines(run.out);
    for (std::string line; json && std::getline(lines, line);) {
        run.objects.push_back(nlohmann::json::parse(line, nullptr, false));
    }
    return run;
}

inline std::string Hex(const char* format, std::uint32_t value)
{
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), format, value);
    return text.data();
}

// A result line of a complete update: success, the image's release and its
// checksum total.
inline void ExpectSuccess(const nlohmann::json& object)
{
    const FirmwarePackage& package = EmbeddedFirmware();
    EXPECT_EQ(object["outcome"], "success") << object;
    EXPECT_EQ(object["exitCode"], 0);
    EXPECT_EQ(object["release"], FormatVersionText(package.release));
    EXPECT_EQ(object["checksumTotal"], Hex("0x%08X", test::TableSum(package)));
}

}  // namespace kestrel

#pragma once
// A command line run against virtual Kestrels: the commands' output captured,
// the devices' flash as the yardstick.

#include "cli/CliContext.h"
#include "cli/Commands.h"
#include "device/virtual/VirtualHidBus.h"
#include "device/virtual/VirtualKestrel.h"
#include "update/FirmwarePackage.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace kestrel::cli::test {

using namespace std::chrono_literals;

inline constexpr std::uint16_t OLD_RELEASE = 0x0120;

class CommandFixture : public ::testing::Test {
protected:
    CommandFixture()
    {
        // Virtual devices answer at once or never: a short bound keeps a
        // silent one from slowing the tests.
        context.readTimeout = 200ms;
        context.pollInterval = 10ms;
        context.accessGrace = 0ms;
    }

    std::shared_ptr<CVirtualKestrel> AddKestrel(const std::string& path, std::uint16_t release = OLD_RELEASE)
    {
        auto kestrel = std::make_shared<CVirtualKestrel>();
        kestrel->SetRelease(release);
        kestrel->SetReleaseAfterUpdate(package.release);
        bus.Add(path, kestrel);
        return kestrel;
    }

    bool HoldsImage(const CVirtualKestrel& kestrel) const
    {
        const std::vector<std::uint8_t> flash = kestrel.State().flash;
        return flash.size() == package.image.size() &&
               std::equal(flash.begin(), flash.end(), package.image.begin());
    }

    // Every line of the JSON output, parsed.
    std::vector<nlohmann::json> JsonLines() const
    {
        std::vector<nlohmann::json> objects;
        std::istringstream in(out.str());
        for (std::string line; std::getline(in, line);) {
            objects.push_back(nlohmann::json::parse(line));
        }
        return objects;
    }

    std::string Human() const { return human.str(); }

    const FirmwarePackage& package = EmbeddedFirmware();
    CVirtualHidBus bus;
    std::ostringstream out;
    std::ostringstream human;
    CProgressDisplay display{human, CProgressDisplay::Mode::Lines};
    CStopSignal stop;
    CliContext context{bus, package, out, display, stop};
};

}  // namespace kestrel::cli::test

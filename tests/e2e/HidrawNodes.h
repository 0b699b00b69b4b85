#pragma once
// The Kestrels' hidraw nodes as hidapi lists them (wait for them to come and
// go with WaitUntil), all or the one of a board by its serial number.

#include "E2eChecks.h"

#include "device/DeviceLink.h"
#include "device/HidBus.h"

#include <string>
#include <vector>

namespace kestrel {

inline std::vector<std::string> KestrelNodes(IHidBus& bus)
{
    std::vector<std::string> paths;
    for (const HidInterfaceInfo& info : bus.Enumerate()) {
        if (IsKestrelInterface(info)) {
            paths.push_back(info.path);
        }
    }
    return paths;
}

// Empty while no Kestrel with that serial number is listed.
inline std::string KestrelNodeOf(IHidBus& bus, const std::string& serialNumber)
{
    for (const HidInterfaceInfo& info : bus.Enumerate()) {
        if (IsKestrelInterface(info) && info.serialNumber == serialNumber) {
            return info.path;
        }
    }
    return {};
}

}  // namespace kestrel

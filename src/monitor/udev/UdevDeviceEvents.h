#pragma once
// Device events on Linux: a libudev monitor of the hidraw subsystem. Its
// events come from udevd once it has applied its rules (the node's owner,
// mode and access list), so a board is seldom refused at its event; where
// it is, the watcher's searches try it again within the access grace.

#include "device/UniqueFd.h"
#include "monitor/DeviceEvents.h"

#include <filesystem>
#include <string>
#include <thread>

namespace kestrel {

// Where a running udevd keeps its control socket.
inline constexpr const char* UDEV_CONTROL = "/run/udev/control";

class CUdevDeviceEvents final : public IDeviceEvents {
public:
    // `control`: the file whose presence tells that udevd runs.
    explicit CUdevDeviceEvents(std::filesystem::path control = UDEV_CONTROL);
    ~CUdevDeviceEvents() override;  // Stop()
    CUdevDeviceEvents(const CUdevDeviceEvents&) = delete;
    CUdevDeviceEvents& operator=(const CUdevDeviceEvents&) = delete;

    // Start, Stop and Source from one thread (the watcher's owner).
    bool Start(std::function<void(const std::string& what)> appeared) override;
    void Stop() override;
    std::string Source() const override;

private:
    std::filesystem::path m_control;
    std::string m_strSource;
    CUniqueFd m_stopFd;  // written to end the listening thread's wait
    std::thread m_thread;
};

}  // namespace kestrel

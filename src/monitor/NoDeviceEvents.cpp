// A system that tells nothing of devices as they appear: the watcher's
// searches find every board.

#include "monitor/DeviceEvents.h"

namespace kestrel {
namespace {

class CNoDeviceEvents final : public IDeviceEvents {
public:
    bool Start(std::function<void(const std::string& what)> /*appeared*/) override { return false; }
    void Stop() override {}
    std::string Source() const override { return "this system gives no device events"; }
};

}  // namespace

std::unique_ptr<IDeviceEvents> MakeSystemDeviceEvents()
{
    return std::make_unique<CNoDeviceEvents>();
}

}  // namespace kestrel

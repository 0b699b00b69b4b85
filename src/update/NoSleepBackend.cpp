// Systems without a sleep lock the updater knows: updates run without one.

#include "update/SleepInhibitor.h"

namespace kestrel {
namespace {

class CNoSleepBackend final : public ISleepBackend {
public:
    bool Acquire(std::string& strWhy) override
    {
        strWhy = "this system offers the updater no sleep lock";
        return false;
    }
    void Release() noexcept override {}
};

}  // namespace

std::unique_ptr<ISleepBackend> MakePlatformSleepBackend()
{
    return std::make_unique<CNoSleepBackend>();
}

}  // namespace kestrel

#include "BenchSetup.h"

#include "update/FirmwareRelease.h"

namespace kestrel::bench {

CVirtualDeviceSetup::CVirtualDeviceSetup()
{
    device->SetRelease(0x0120);
    device->SetReleaseAfterUpdate(FILE_RELEASE);
    bus.Add("/dev/hidraw-virtual0", device);
}

}  // namespace kestrel::bench

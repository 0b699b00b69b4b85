/*
 * Sets up a virtual device at release 0x0120 on the virtual bus, and reads the process's CPU clock
 * for the timed runs.
 */
#include "BenchSetup.h"

#include "update/FirmwareRelease.h"

#include <ctime>

namespace kestrel::bench {

CVirtualDeviceSetup::CVirtualDeviceSetup()
{
    device->SetRelease(0x0120);
    device->SetReleaseAfterUpdate(FILE_RELEASE);
    bus.Add("/dev/hidraw-virtual0", device);
}

double ProcessCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    // 2 s and 500,000,000 ns give 2500 ms.
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

}  // namespace kestrel::bench

// Compiled with the update layer's include path: the monitor stands beside
// the update, not below it, so its header must not be found there.
#include "device/DeviceLink.h"
#include "monitor/BusWatcher.h"

int main()
{
    return 0;
}

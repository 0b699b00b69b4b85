// Compiled with the device layer's include path only: a higher layer's header
// must not be found there.
#include "device/DeviceLink.h"
#include "update/UpdateResult.h"

int main()
{
    return 0;
}

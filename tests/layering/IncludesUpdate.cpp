// Compiled with one layer's include path at a time: a header of a layer that
// is neither this one nor one below it must not be found there.
#include "device/DeviceLink.h"
#include "update/UpdateResult.h"

int main()
{
    return 0;
}

// A second program of ours on one board, for the lock's tests: claims the
// board at argv[1], says "locked" and keeps the claim until it is ended; or
// says "refused: " and the reason when the claim is somebody else's.
#include "device/BoardLock.h"

#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        return 2;
    }
    const kestrel::BoardLockResult claim = kestrel::CBoardLock::Take(argv[1]);
    if (!claim.lock) {
        std::printf("refused: %s\n", claim.failure.Describe().c_str());
        return 1;
    }
    std::printf("locked\n");
    std::fflush(stdout);
    for (;;) {
        ::pause();
    }
}

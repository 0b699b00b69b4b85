#pragma once
// One board, one program: whoever of our programs holds a Kestrel open holds
// an exclusive claim on it, so that two programs (two `watch`es, or a window
// beside the command line) never put their reports on one board's wire at
// once. hidraw and HID handles have no exclusive open of their own.
//
// On Linux the claim is an advisory flock on the board's node, which every
// program of ours takes whoever runs it; the kernel drops it with the
// program, however it ends. On Windows it is a named mutex per device path.

#include "device/HidBus.h"

#include <memory>
#include <string>

namespace kestrel {

class CBoardLock;
using BoardLockPtr = std::unique_ptr<CBoardLock>;

struct BoardLockResult {
    // Set: the claim is ours until it is destroyed.
    BoardLockPtr lock;
    // Without a lock: whether another program holds the board (then
    // `failure` says who), or the node could not be opened to lock it (the
    // open that follows says why).
    bool held = false;
    HidFailure failure;
};

class CBoardLock {
public:
    // Takes the claim on the board at `path` without waiting.
    static BoardLockResult Take(const std::string& path);

    struct Handle;
    // Only Take() can name a Key.
    class Key {
        friend class CBoardLock;
        Key() = default;
    };
    CBoardLock(Key key, std::unique_ptr<Handle> handle);
    ~CBoardLock();
    CBoardLock(const CBoardLock&) = delete;
    CBoardLock& operator=(const CBoardLock&) = delete;

private:
    std::unique_ptr<Handle> m_handle;
};

// The failure of a board another program has claimed: "held by another
// program (kestrel-update-cli, pid 1234)", or without the parentheses when
// the holder cannot be told.
HidFailure HeldElsewhere(const std::string& path, const std::string& holder);

#ifndef _WIN32
// Who holds an flock on the file at `path`, from the kernel's table of locks
// (`locks`, normally /proc/locks) and the holder's command line under
// `procRoot`: "kestrel-update-cli, pid 1234"; empty when nobody can be
// named.
std::string FlockHolder(const std::string& path, const std::string& locks = "/proc/locks",
                        const std::string& procRoot = "/proc");
#endif

}  // namespace kestrel

#include "device/BoardLock.h"

#include "device/Text.h"

#ifdef _WIN32
// clang-format off
#include <windows.h>
// clang-format on
#else
#include "device/UniqueFd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#endif

namespace kestrel {

HidFailure HeldElsewhere(const std::string& path, const std::string& holder)
{
    HidFailure failure;
    failure.operation = "open " + path;
    failure.text = holder.empty() ? "held by another program" : "held by another program (" + holder + ")";
    failure.heldElsewhere = true;
    failure.holder = holder;
    return failure;
}

#ifdef _WIN32

struct CBoardLock::Handle {
    HANDLE semaphore = nullptr;
    ~Handle()
    {
        ReleaseSemaphore(semaphore, 1, nullptr);
        CloseHandle(semaphore);
    }
    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

BoardLockResult CBoardLock::Take(const std::string& path)
{
    // A semaphore of one rather than a mutex: a mutex belongs to the thread
    // that took it, and a board is opened on one thread and let go on
    // another. The kernel destroys the object with its last handle, so a
    // program that died leaves no claim behind.
    std::wstring name = L"Global\\kestrel-update-board-";
    for (const char c : path) {
        name += c == '\\' ? L'#' : static_cast<wchar_t>(static_cast<unsigned char>(c));
    }
    HANDLE semaphore = CreateSemaphoreW(nullptr, 1, 1, name.c_str());
    if (semaphore == nullptr) {
        return {};  // the open that follows says what is wrong, if anything
    }
    if (WaitForSingleObject(semaphore, 0) != WAIT_OBJECT_0) {
        CloseHandle(semaphore);
        return {nullptr, true, HeldElsewhere(path, {})};
    }
    auto handle = std::make_unique<Handle>();
    handle->semaphore = semaphore;
    return {std::make_unique<CBoardLock>(Key{}, std::move(handle)), false, {}};
}

#else

struct CBoardLock::Handle {
    CUniqueFd fd;
};

namespace {

// The program's name as its command line gives it, else as the kernel
// keeps it (cut to 15 bytes).
std::string ProgramName(const std::string& procRoot, long pid)
{
    const std::string folder = procRoot + "/" + std::to_string(pid);
    std::ifstream cmdline(folder + "/cmdline", std::ios::binary);
    std::string argv0;
    std::getline(cmdline, argv0, '\0');
    if (!argv0.empty()) {
        const std::size_t slash = argv0.rfind('/');
        return slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
    }
    std::ifstream comm(folder + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

}  // namespace

std::string FlockHolder(const std::string& path, const std::string& locks, const std::string& procRoot)
{
    struct stat node {};
    if (::stat(path.c_str(), &node) != 0) {
        return {};
    }
    std::ifstream table(locks);
    for (std::string line; std::getline(table, line);) {
        // "1: FLOCK  ADVISORY  WRITE 1234 00:05:1045 0 EOF"; a waiter's line
        // has "->" after the number.
        std::istringstream fields(line);
        std::string number;
        std::string kind;
        std::string mode;
        std::string access;
        long pid = 0;
        std::string where;
        if (!(fields >> number >> kind >> mode >> access >> pid >> where) || kind != "FLOCK") {
            continue;
        }
        unsigned major = 0;
        unsigned minor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(where.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3 ||
            major != ::major(node.st_dev) || minor != ::minor(node.st_dev) || inode != node.st_ino) {
            continue;
        }
        if (pid <= 0) {
            return {};  // in another pid namespace: nobody to name
        }
        // Another program's own words: text, whatever they are.
        const std::string name = ValidUtf8(ProgramName(procRoot, pid));
        return (name.empty() ? std::string() : name + ", ") + "pid " + std::to_string(pid);
    }
    return {};
}

BoardLockResult CBoardLock::Take(const std::string& path)
{
    // Read-only and non-blocking: the node is opened only to hang the lock
    // on, and the open must not wait for anything.
    CUniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.IsValid()) {
        return {};  // the open that follows says why
    }
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            return {nullptr, true, HeldElsewhere(path, FlockHolder(path))};
        }
        return {};  // a node that takes no locks: nothing to hold
    }
    auto handle = std::make_unique<Handle>();
    handle->fd = std::move(fd);
    return {std::make_unique<CBoardLock>(Key{}, std::move(handle)), false, {}};
}

#endif

CBoardLock::CBoardLock(Key key, std::unique_ptr<Handle> handle) : m_handle(std::move(handle))
{
    (void)key;
}

CBoardLock::~CBoardLock() = default;

}  // namespace kestrel

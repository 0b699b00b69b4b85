#pragma once
// Program-wide values of the last identification and the last update. Both
// the monitor thread and the update write them, so they are atomic.

#include <atomic>
#include <cstdint>

namespace kestrel {

extern std::atomic<unsigned> g_deviceProductCode;
extern std::atomic<unsigned> g_deviceRelease;
extern std::atomic<std::uint32_t> g_checksumTotal;

}  // namespace kestrel

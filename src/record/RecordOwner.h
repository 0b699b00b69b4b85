#pragma once
// Who opens a record, and whether that process still runs.

#include <cstdint>
#include <string>

namespace kestrel {

// The process that opens a record: its id and when it started, so that a pid
// the system gave to another process since is not taken for the owner.
struct RecordOwner {
    std::int64_t pid = 0;
    std::string start;
};
// This process. On Linux the start is field 22 of /proc/<pid>/stat (clock
// ticks since boot); on Windows its creation time (100 ns steps since 1601);
// elsewhere it is empty, and only this process counts as alive (see
// IsOwnerAlive).
RecordOwner CurrentOwner();
// False once the process has ended (a zombie, or on Windows a process whose
// handle someone still holds, counts as ended) or its pid belongs to another
// process. On Windows a process this user may not look at counts as alive.
// Elsewhere: true only for this process.
bool IsOwnerAlive(const RecordOwner& owner);

}  // namespace kestrel

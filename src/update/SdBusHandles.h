#pragma once
// Owners of sd-bus's objects, for every user of the D-Bus (the sleep lock on
// the system bus, the launcher entry on the session bus).

#include <systemd/sd-bus.h>

#include <memory>
#include <string>
#include <system_error>

namespace kestrel {

struct BusCloser {
    // No flush: it could wait on a bus that does not read; a user with
    // something left to send flushes by its own deadline first.
    void operator()(sd_bus* pBus) const noexcept { sd_bus_close_unref(pBus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* pMessage) const noexcept { sd_bus_message_unref(pMessage); }
};
using UniqueBus = std::unique_ptr<sd_bus, BusCloser>;
using UniqueMessage = std::unique_ptr<sd_bus_message, MessageUnref>;

// sd-bus reports failures as negative errno values.
inline std::string ErrnoText(int negativeErrno)
{
    return std::error_code(-negativeErrno, std::generic_category()).message();
}

}  // namespace kestrel

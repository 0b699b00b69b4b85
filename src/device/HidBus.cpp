/*
 * Builds the one-line text of a failure, leaving out the system text or code when absent.
 */
#include "device/HidBus.h"

namespace kestrel {

std::string HidFailure::Describe() const
{
    std::string description = operation;
    if (!text.empty()) {
        description += ": " + text;
    }
    if (code != 0) {
        description += " (error " + std::to_string(code) + ")";
    }
    return description;
}

}  // namespace kestrel

#pragma once
// A record's id.

#include <string>

namespace kestrel {

// A random UUID (version 4), lower-case: "1b4e28ba-2fa1-4d2e-883f-0016d3cca427".
std::string NewRecordId();

}  // namespace kestrel

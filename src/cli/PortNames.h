#pragma once
// A station's names for its USB ports ("1-2.3 = slot 3"), so that a result
// says which slot of the fixture to look at rather than which node the
// kernel chose.

#include <map>
#include <string>
#include <string_view>

namespace kestrel::cli {

// Port (as BoardInfo::port gives it) to its label.
using PortNames = std::map<std::string, std::string, std::less<>>;

struct ParsedPortNames {
    PortNames names;
    // Empty when the text was read; else the first fault, with its line:
    // "line 4: no \"=\" between port and label".
    std::string error;

    bool Ok() const noexcept { return error.empty(); }
};

// One "PORT = LABEL" a line; blank lines and lines starting with '#' are
// skipped; spaces around '=' and at the ends are dropped. The label may hold
// '=' itself, the port may not.
ParsedPortNames ParsePortNames(std::string_view text);

// The port's label; empty for a port with none or an unknown port.
std::string PortLabel(const PortNames& names, std::string_view port);

}  // namespace kestrel::cli

#pragma once
// The programs the guest tests start, as hidraw_vm_tests was told on its
// command line (--bridge=, --cli=).

#include <string>

namespace kestrel {

extern std::string g_strBridgeProgram;
// Empty when the run has no command line to try.
extern std::string g_strCliProgram;

}  // namespace kestrel

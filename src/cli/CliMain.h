#pragma once
// The program: parses the command line, picks the bus (USB or simulated),
// installs the Ctrl-C handler and runs the command.

namespace kestrel::cli {

int RunCli(int argc, const char* const* argv);

}  // namespace kestrel::cli

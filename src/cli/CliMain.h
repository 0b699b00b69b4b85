#pragma once
// The program: parses the command line, picks the bus (USB or simulated),
// installs the Ctrl-C handler and runs the command.

namespace kestrel::cli {

// `argv` is the program's own: a password given with --record is blanked in
// it as soon as it has been read, so that the process list no longer shows
// it.
int RunCli(int argc, char** argv);

}  // namespace kestrel::cli

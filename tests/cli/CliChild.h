#pragma once
// The command line as a child process, as a script or an operator runs it:
// the program the build made (KESTREL_CLI_PROGRAM, set by the test's
// target), with the given arguments.

#include "ChildProcess.h"

#include <string>
#include <utility>
#include <vector>

namespace kestrel::test {

class CChild : public CChildProcess {
public:
    explicit CChild(std::vector<std::string> args) : CChildProcess(KESTREL_CLI_PROGRAM, std::move(args)) {}
};

}  // namespace kestrel::test

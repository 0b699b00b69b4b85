#pragma once
// The commands that use the bus (history: HistoryCommand.h). Each returns the program's exit status.

#include "cli/CliContext.h"
#include "cli/CliOptions.h"

#include <ostream>
#include <string>
#include <vector>

namespace kestrel::cli {

int RunList(CliContext& context);
int RunUpdate(CliContext& context, const CliOptions& options);
// Runs until a stop is requested and every update it started has ended.
int RunWatch(CliContext& context, const CliOptions& options);

}  // namespace kestrel::cli

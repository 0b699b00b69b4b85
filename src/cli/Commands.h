#pragma once
// The three commands. Each returns the program's exit status.

#include "cli/CliContext.h"
#include "cli/CliOptions.h"
#include "record/RecordStore.h"

#include <ostream>
#include <string>
#include <vector>

namespace kestrel::cli {

int RunList(CliContext& context);
int RunUpdate(CliContext& context, const CliOptions& options);
// The station's records (--summary: per day and station), as text, JSON
// lines or CSV.
int RunHistory(const CliOptions& options, const CRecordStore& store, std::ostream& out, std::ostream& err);
// Runs until a stop is requested and every update it started has ended.
int RunWatch(CliContext& context, const CliOptions& options);

}  // namespace kestrel::cli

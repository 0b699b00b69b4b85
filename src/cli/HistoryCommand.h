#pragma once
// The history command: the attempts kept, from the station's own store or
// from the line's record server, as aligned rows, JSON lines or CSV, summed
// up per day and station (--summary), or as a page with pictures
// (--report). Each returns the program's exit status.

#include "cli/CliOptions.h"
#include "record/RecordServer.h"
#include "record/RecordStore.h"

#include <functional>
#include <ostream>
#include <string>

namespace kestrel::cli {

// Where the history is read: its name as shown (the store's path, or the
// server's address with its password masked), its records, and whether it
// holds any at all.
struct HistorySource {
    std::string name;
    std::function<StoreResult<std::size_t>(const HistoryFilter&,
                                           const std::function<void(const AttemptRecord&)>&)>
        forEach;
    std::function<StoreResult<bool>()> hasAttempts;
};
HistorySource StoreHistory(const CRecordStore& store);
HistorySource ServerHistory(const CRecordServer& server, const std::string& shownUrl);

// The records the options ask for, in the form they ask for.
int RunHistory(const CliOptions& options, const HistorySource& source, std::ostream& out, std::ostream& err);
// history --check: SQLite's full check of the store.
int RunHistoryCheck(const CRecordStore& store, std::ostream& out, std::ostream& err);

}  // namespace kestrel::cli

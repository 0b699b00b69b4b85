#pragma once
// The results the store could not take when they were known (locked by
// another process past its busy timeout, a full disk, an I/O error): kept in
// a small file beside it, synced, and written into the store as soon as it
// takes them (at the latest by the next open), so that a record ends as what
// happened rather than as interrupted.
//
// The file is made at its full size once, so that keeping a result needs no
// new space even on a full disk. Entries are appended; one that has reached
// the store is marked dead by its first byte, and the file is cleared once
// every entry is dead. Processes sharing the store take the file's lock
// around every change.

#include "record/AttemptRecord.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kestrel {

class CResultJournal {
public:
    // Room for about a hundred results.
    static constexpr std::size_t SIZE = std::size_t{64} * 1024;

    explicit CResultJournal(std::filesystem::path path) : m_path(std::move(path)) {}

    const std::filesystem::path& Path() const noexcept { return m_path; }

    // Makes the file at its full size if it is not; empty, or why not.
    std::string Prepare() const;
    // Appends the record, synced; empty, or why it could not.
    std::string Keep(const AttemptRecord& record) const;
    // The live entries, oldest first; none when there is no file. A torn
    // entry (the process ended while writing it) is not one.
    std::vector<AttemptRecord> Read() const;
    // Under the lock: hands the live entries to `apply`, which answers with
    // those that reached the store; they are marked dead. Empty, or why the
    // file could not be changed.
    std::string
    Settle(const std::function<std::vector<std::string>(const std::vector<AttemptRecord>&)>& apply) const;

private:
    std::filesystem::path m_path;
};

// One record as one line of text and back (tabs between the fields; tab,
// line ends, '%' and NUL escaped as %XX). Exposed for the tests.
std::string EncodeRecord(const AttemptRecord& record);
bool DecodeRecord(std::string_view line, AttemptRecord& record);

}  // namespace kestrel

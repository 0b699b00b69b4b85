#pragma once
// The boards of one command: each board's update started on a thread of its
// own, watched until it has ended, and its one report written in the order
// the boards were taken; and what a Ctrl-C means meanwhile.

#include "cli/CliContext.h"
#include "cli/DeviceJob.h"
#include "cli/Tally.h"

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace kestrel::cli {

class CJobSet {
public:
    explicit CJobSet(CliContext& context) : m_context(context) {}

    // Starts the board's update; returns its number: 0 for the first board
    // taken, and so on.
    std::size_t Start(JobSettings settings);
    // A board that ends without an update (it could not be opened, or there
    // was none): its report joins the others in turn.
    std::size_t Add(DeviceReport report);

    std::size_t Running() const noexcept { return m_jobs.size(); }

    // Writes the report of every board that has ended, in the order they
    // were taken (counting each in `tally` first, when there is one), and
    // returns their numbers and reports.
    std::vector<std::pair<std::size_t, DeviceReport>> Harvest(Tally* tally);

    // Says what a Ctrl-C means while updates run. True once a stop has
    // been asked for.
    bool NoteStopRequests();

private:
    struct Job {
        std::size_t number;
        std::unique_ptr<CDeviceJob> job;  // null once ended (or never started)
        std::optional<DeviceReport> report;
    };

    void Write(const DeviceReport& report, const Tally* tally);

    CliContext& m_context;
    std::vector<Job> m_jobs;
    std::size_t m_nTaken = 0;
    unsigned m_nStopsSeen = 0;
};

}  // namespace kestrel::cli

/*
 * Fills a new record store with invented update attempts, spread evenly over days and stations.
 * One loop builds each record from its index and a fixed-seed random roll, and carries a failed
 * board over to the next record. Records collect in a batch that goes to the store when full or at
 * the last record. The first error ends the work and is returned in the result.
 */
#include "HistoryGenerator.h"

#include "record/RecordId.h"
#include "record/RecordStore.h"

#include <chrono>
#include <cstdio>
#include <random>
#include <string_view>
#include <vector>

namespace kestrel::bench {
namespace {

constexpr std::size_t BATCH = 20'000;
// A board that failed comes back for a second attempt.
constexpr const char* FAILURES[] = {"checksum_error", "erase_error", "no_access", "interrupted"};

}  // namespace

GeneratedHistory GenerateHistory(const std::filesystem::path& file, int records)
{
    GeneratedHistory made;
    const auto started = std::chrono::steady_clock::now();
    auto opened = CRecordStore::Open(file);
    if (!opened.Ok()) {
        made.error = opened.error;
        return made;
    }
    CRecordStore& store = *opened.value;
    std::mt19937 random(1);
    std::uniform_int_distribution<int> duration(1500, 2600);
    std::uniform_int_distribution<int> roll(0, 99);
    // 1,000,000 records give 4000 a day, 21.6 s apart; the minimum of 1 keeps the divisions below
    // valid for fewer than 250 records.
    const int perDay = std::max(records / HISTORY_DAYS, 1);
    int board = 0;
    bool retry = false;
    std::vector<AttemptRecord> batch;
    batch.reserve(BATCH);
    for (int i = 0; i < records; ++i) {
        const int day = i / perDay;
        const int secondOfDay = (i % perDay) * 86400 / perDay;
        char startedAt[40];
        // Months of 28 days keep every date valid: day 249 becomes 2026-09-26.
        std::snprintf(startedAt, sizeof startedAt, "2026-%02d-%02dT%02d:%02d:%02d.%03dZ", 1 + day / 28 % 12,
                      1 + day % 28, secondOfDay / 3600, secondOfDay / 60 % 60, secondOfDay % 60, i % 1000);
        const int chance = roll(random);
        // Rolls 95 to 99 fail: 96 % 4 is 0, checksum_error, while 95 and 99 both give interrupted.
        const char* outcome = chance < 90 ? "success" : chance < 95 ? "skipped" : FAILURES[chance % 4];
        AttemptRecord record;
        record.id = NewRecordId();
        record.station = "station-" + std::to_string(i % HISTORY_STATIONS);
        record.startedAt = startedAt;
        record.port = "1-1.4";
        record.label = "slot 3";
        record.path = "/dev/hidraw4";
        // Here `retry` still tells of the previous record, so it must be updated only after this
        // line.
        record.serialNumber = "KS-" + std::to_string(retry ? board : ++board);
        retry = chance >= 95;
        record.productCode = 0x0a01;
        record.releaseBefore = 0x0120;
        record.imageRelease = 0x0130;
        record.outcome = outcome;
        // An interrupted attempt has no end, duration or release afterwards.
        if (std::string_view(outcome) != OUTCOME_INTERRUPTED) {
            record.endedAt = startedAt;
            record.durationMs = duration(random);
            record.releaseAfter = 0x0130;
        }
        record.programVersion = "0.1.0";
        record.ownerPid = 4242;
        record.ownerStart = "123456";
        // Taken before the record is moved into the batch.
        if (i == records / 2) {
            made.someSerial = record.serialNumber;
        }
        batch.push_back(std::move(record));
        // The second condition writes the last, possibly partial batch.
        if (batch.size() == BATCH || i + 1 == records) {
            if (const auto imported = store.Import(batch); !imported.Ok()) {
                made.error = imported.error;
                return made;
            }
            batch.clear();
        }
    }
    made.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return made;
}

}  // namespace kestrel::bench

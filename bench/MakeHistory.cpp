// make_history FILE [RECORDS]: a station's history of RECORDS attempts
// (1,000,000 by default) in FILE, to run the command line against by hand
// (hyperfine, /usr/bin/time) as kestrel_bench does.

#include "HistoryGenerator.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: make_history FILE [RECORDS]\n");
        return 2;
    }
    const std::filesystem::path file = argv[1];
    std::error_code error;
    if (std::filesystem::exists(file, error)) {
        std::fprintf(stderr, "make_history: %s exists already\n", argv[1]);
        return 1;
    }
    const int records = argc == 3 ? std::atoi(argv[2]) : 1'000'000;
    const kestrel::bench::GeneratedHistory made = kestrel::bench::GenerateHistory(file, records);
    if (!made.error.empty()) {
        std::fprintf(stderr, "make_history: %s\n", made.error.c_str());
        return 1;
    }
    std::printf("%d records in %s (%.1f s); a board with attempts: %s\n", records, argv[1], made.seconds,
                made.someSerial.c_str());
    return 0;
}

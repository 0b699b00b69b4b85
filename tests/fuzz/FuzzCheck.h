/*
 * Checks a condition and, when it is false, prints the reason with its source position to stderr
 * and aborts the process.
 */
#pragma once
// A broken promise ends the fuzz run as a crash, with the input saved.

#include <cstdio>
#include <cstdlib>

// The loop that runs once makes the macro a single statement, usable in an unbraced if/else.
// `what` is evaluated only on failure.
#define FUZZ_CHECK(condition, what)                                                                          \
    do {                                                                                                     \
        if (!(condition)) {                                                                                  \
            std::fprintf(stderr, "update_fuzzer: %s (%s:%d)\n", what, __FILE__, __LINE__);                   \
            std::abort();                                                                                    \
        }                                                                                                    \
    } while (false)

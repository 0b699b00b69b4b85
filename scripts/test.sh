#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors, and
# runs every test through CTest; then runs the suite again under
# AddressSanitizer + UndefinedBehaviorSanitizer (clang) and the threaded
# core's tests under ThreadSanitizer. Any sanitizer report fails the run.
# The sanitizer build also runs the update fuzzer for a fixed number of
# inputs from its committed corpus (CTest label "fuzz"); a crash fails it.
# The "packages" stage builds the Debian packages, checks them, installs,
# runs and purges them (scripts/check-packages.sh).
#
#   KESTREL_QUICK=1 bash scripts/test.sh            only the plain build and tests
#   KESTREL_SKIP_PACKAGES=1 bash scripts/test.sh    all but the packages stage
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --test

jobs=$(nproc)
stage() { printf '\n==== %s\n' "$*"; }

stage "build and test"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTREL_WERROR=ON \
  -DKESTREL_BUILD_UI=ON -DKESTREL_BUILD_TESTS=ON -DKESTREL_BUILD_BENCH=ON >/dev/null
cmake --build build
ctest --test-dir build --output-on-failure -j"$jobs"

if [[ -n "${KESTREL_QUICK:-}" ]]; then
  exit 0
fi

if [[ -z "${KESTREL_SKIP_PACKAGES:-}" ]]; then
  stage "packages"
  KESTREL_PROBE_PLUGINS=$PWD/build/bench/plugins scripts/check-packages.sh
fi

export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/scripts/sanitizers/lsan.supp:print_suppressions=0
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

stage "AddressSanitizer + UndefinedBehaviorSanitizer, and the fuzzer"
CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTREL_SANITIZE=address,undefined -DKESTREL_FUZZ=ON -DKESTREL_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan
ctest --test-dir build-asan --output-on-failure -j"$jobs" -LE nosan

stage "ThreadSanitizer (core)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTREL_SANITIZE=thread -DKESTREL_BUILD_UI=OFF -DKESTREL_BUILD_BENCH=OFF >/dev/null
cmake --build build-tsan
ctest --test-dir build-tsan --output-on-failure -j"$jobs" -LE nosan

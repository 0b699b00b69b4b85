#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors, and
# runs every test through CTest; then the static checks (scripts/lint.sh);
# then the suite again under AddressSanitizer + UndefinedBehaviorSanitizer
# (clang) and the threaded core's tests under ThreadSanitizer. Any sanitizer
# report fails the run. The sanitizer build also runs the update fuzzer for a
# fixed number of inputs from its committed corpus (CTest label "fuzz"); a
# crash fails it. Tests labelled "nosan" check scripts, not our compiled
# code, and run in the plain stage only.
#
# A stage whose tests or checks fail does not stop the later ones; the run
# fails at the end, naming them. A build that fails stops the run.
#
# The "packages" stage builds the Debian packages, checks them, installs,
# runs and purges them (scripts/check-packages.sh). Last, the Windows stage:
# the cross-built program and its tests under wine (scripts/test-windows.sh).
#
# The whole run takes about 37 minutes on 2 cores (13 on 15); the aim is
# under 30 (docs/development.md).
#
#   KESTREL_QUICK=1 bash scripts/test.sh           only the plain build and tests
#   KESTREL_SKIP_PACKAGES=1 bash scripts/test.sh   all but the packages stage
#   KESTREL_SKIP_WINDOWS=1 bash scripts/test.sh    all but the Windows stage
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --test

jobs=$(nproc)
# Each stage's heading says when it began, so a slow run shows where its time went.
started=$(date +%s)
stage() { printf '\n==== %s (at %d s)\n' "$*" "$(($(date +%s) - started))"; }
failed=()
finish() {
  printf '\n==== done in %d s\n' "$(($(date +%s) - started))"
  if [[ ${#failed[@]} -gt 0 ]]; then
    printf '\nFAILED: %s\n' "${failed[*]}"
    exit 1
  fi
  exit 0
}

windows_stage() {
  if [[ -n "${KESTREL_SKIP_WINDOWS:-}" ]]; then
    return 0
  fi
  stage "Windows: cross-build, tests under wine, the window, the installer"
  scripts/test-windows.sh || failed+=("Windows stage")
}

stage "build and test"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTREL_WERROR=ON \
  -DKESTREL_BUILD_UI=ON -DKESTREL_BUILD_TESTS=ON -DKESTREL_BUILD_BENCH=ON >/dev/null
cmake --build build
ctest --test-dir build --output-on-failure -j"$jobs" || failed+=("tests")

if [[ -n "${KESTREL_QUICK:-}" ]]; then
  finish
fi

stage "static checks"
scripts/lint.sh build || failed+=("lint")

if [[ -z "${KESTREL_SKIP_PACKAGES:-}" ]]; then
  stage "packages"
  KESTREL_PROBE_PLUGINS=$PWD/build/bench/plugins scripts/check-packages.sh || failed+=("packages")
fi

export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/scripts/sanitizers/lsan.supp:print_suppressions=0
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

stage "AddressSanitizer + UndefinedBehaviorSanitizer, and the fuzzer"
CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTREL_SANITIZE=address,undefined -DKESTREL_FUZZ=ON -DKESTREL_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan
ctest --test-dir build-asan --output-on-failure -j"$jobs" -LE nosan || failed+=("AddressSanitizer tests")

# The virtual machines are left out here: they boot the same programs
# against a real kernel, which the plain and AddressSanitizer stages cover,
# and the threads they drive are the ones the suite runs on the virtual bus.
stage "ThreadSanitizer (core)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTREL_SANITIZE=thread -DKESTREL_BUILD_UI=OFF -DKESTREL_BUILD_BENCH=OFF -DKESTREL_BUILD_E2E=OFF >/dev/null
cmake --build build-tsan
ctest --test-dir build-tsan --output-on-failure -j"$jobs" -LE nosan || failed+=("ThreadSanitizer tests")

windows_stage
finish

#!/usr/bin/env bash
# Builds the optimised program and the benchmark program, and measures:
# the host-side cost of an update (alone, through the window, and through
# the window at wire pace), the command line's update of several devices,
# how soon watch starts updating a board plugged in, the program's start-up
# and peak memory, and the monitor's idle cost. Ends with one line per
# figure and its goal.
# Arguments go to kestrel_bench (e.g. --idle_seconds=2 --launches=5, or
# Google Benchmark's --benchmark_filter=Headless).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --test

build=${KESTREL_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTREL_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target kestrel_bench
# The window's figures run on Qt's offscreen platform, never on a screen.
QT_QPA_PLATFORM=offscreen "$build/bench/kestrel_bench" "$@"

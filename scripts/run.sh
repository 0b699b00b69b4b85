#!/usr/bin/env bash
# Installs what is missing, builds the updater and starts it. Arguments go to
# the program (e.g. --simulate).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

build=${KESTREL_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTREL_BUILD_UI=ON -DKESTREL_BUILD_TESTS=OFF -DKESTREL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target kestrel-update
exec "$build/src/qt/kestrel-update" "$@"

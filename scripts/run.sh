#!/usr/bin/env bash
# Installs what is missing, builds everything that is installed (the window,
# the command line, the manual pages) and starts the window. Arguments go to
# the window (e.g. --simulate).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

build=${KESTREL_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTREL_BUILD_UI=ON -DKESTREL_BUILD_TESTS=OFF -DKESTREL_BUILD_BENCH=OFF >/dev/null
# All, not the window alone: README's first update uses the command line and
# the manual pages, and docs/install.md `cmake --install`, which needs every
# installed file.
cmake --build "$build"
exec "$build/src/qt/kestrel-update" "$@"

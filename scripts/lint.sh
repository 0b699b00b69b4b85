#!/usr/bin/env bash
# Static checks for developers: clang-tidy (.clang-tidy) and cppcheck over
# the project's own sources, using the compile commands of build/.
set -euo pipefail
cd "$(dirname "$0")/.."
[[ -f build/compile_commands.json ]] || cmake -S . -B build -G Ninja >/dev/null
mapfile -t sources < <(git ls-files 'src/*.cpp' 'tools/*.cpp' 'tests/*.cpp' 'bench/*.cpp')
clang-tidy -p build --quiet "${sources[@]}"
cppcheck --enable=warning,performance,portability --std=c++20 --quiet --error-exitcode=1 \
  -I src -I build/src/generated --suppress=missingIncludeSystem src tools

#!/usr/bin/env bash
# Static checks; scripts/test.sh runs them as a stage, after the build.
#
#   scripts/lint.sh [BUILD_DIR]    default build/, configured and built if needed
#
# - clang-format: every tracked C++ file is laid out as .clang-format says,
#   except those named in scripts/format-pending, which still wait for their
#   formatting pass (a listed file that is already clean is reported too, so
#   that the list only shrinks).
# - clang-tidy (.clang-tidy) over every project source in the build's
#   compile database, any finding an error.
# - cppcheck over src and tools.
# - shellcheck over the shell scripts, warnings and errors.
# Needs clang-format, clang-tidy, cppcheck and shellcheck (scripts/install-deps.sh --test).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=$(nproc)
failed=()
section() { printf -- '--- %s\n' "$*"; }

section "clang-format"
declare -A pending=()
while read -r file; do
  [[ -z $file || $file == \#* ]] || pending[$file]=1
done <scripts/format-pending
unformatted=()
while IFS= read -r -d '' file; do
  if clang-format --dry-run --Werror "$file" >/dev/null 2>&1; then
    [[ -z ${pending[$file]:-} ]] || unformatted+=("$file: formatted now, remove it from scripts/format-pending")
  elif [[ -z ${pending[$file]:-} ]]; then
    unformatted+=("$file: not as .clang-format lays it out (clang-format -i $file)")
  fi
  unset "pending[$file]"
done < <(git ls-files -z '*.cpp' '*.h')
for file in "${!pending[@]}"; do
  unformatted+=("$file: in scripts/format-pending but not a tracked C++ file")
done
if [[ ${#unformatted[@]} -gt 0 ]]; then
  printf '%s\n' "${unformatted[@]}"
  failed+=(clang-format)
fi

section "clang-tidy"
if [[ ! -f $build/compile_commands.json ]]; then
  cmake -S . -B "$build" -G Ninja -DKESTREL_BUILD_UI=ON -DKESTREL_BUILD_TESTS=ON -DKESTREL_BUILD_BENCH=ON >/dev/null
fi
# Generated sources and Qt's moc output must exist for the sources to parse.
cmake --build "$build" >/dev/null
# The project's own sources the build compiles (not the generated ones).
mapfile -t sources < <(sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$build/compile_commands.json" |
  grep -E "^$PWD/(src|tools|tests|bench)/" | sort -u)
if [[ ${#sources[@]} -eq 0 ]]; then
  echo "no project sources in $build/compile_commands.json"
  failed+=(clang-tidy)
elif ! printf '%s\0' "${sources[@]}" |
  xargs -0 -n 1 -P "$jobs" clang-tidy -p "$build" --quiet --warnings-as-errors='*' 2>&1 |
  { grep -vE '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' || true; }; then
  failed+=(clang-tidy)
fi

section "cppcheck"
cppcheck --enable=warning,performance,portability --std=c++20 --quiet --error-exitcode=1 \
  -I src -I "$build/src/generated" --suppress=missingIncludeSystem src tools || failed+=(cppcheck)

section "shellcheck"
mapfile -t scripts < <(git ls-files '*.sh')
shellcheck --severity=warning --external-sources "${scripts[@]}" || failed+=(shellcheck)

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "lint: FAILED: ${failed[*]}"
  exit 1
fi
echo "lint: all checks passed"

#!/usr/bin/env bash
# Runs the commands README.md shows, as written, against an existing build:
# each indented block right after a line `<!-- readme-check -->` (or
# `<!-- readme-check: exit N -->` for a command that is meant to end with
# status N) is taken from README itself, so the check and the text cannot
# drift apart. Commands that take long, install system-wide or need
# hardware carry no marker; the check never builds.
#
#   scripts/check-readme.sh BUILD_DIR
#
# The commands run in a scratch folder that looks like the project root
# (the source's files, `build` the given build), with HOME, XDG_STATE_HOME
# and DESTDIR in that folder, so nothing lands in the user's own places.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: check-readme.sh BUILD_DIR}" && pwd)
readme=$root/README.md

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
work=$scratch/project
mkdir -p "$work" "$scratch/home"
for entry in "$root"/* "$root"/.[!.]*; do
  [[ -e $entry && $(basename "$entry") != build ]] && ln -s "$entry" "$work/"
done
ln -s "$build" "$work/build"

# Each marked command, as "STATUS<TAB>COMMAND" (continued lines joined).
commands=$(awk '
  /^<!-- readme-check(: exit [0-9]+)? -->$/ {
    status = 0
    if (match($0, /exit [0-9]+/)) status = substr($0, RSTART + 5, RLENGTH - 5)
    armed = 1; inblock = 0; next
  }
  armed && /^    / {
    inblock = 1
    line = substr($0, 5)
    if (pending != "") { line = pending " " line; pending = "" }
    if (line ~ /\\$/) { pending = substr(line, 1, length(line) - 1); next }
    printf "%s\t%s\n", status, line
    next
  }
  armed && inblock && !/^    / { armed = 0; inblock = 0 }
' "$readme")
if [[ -z $commands ]]; then
  echo "check-readme: no command in $readme is marked <!-- readme-check -->" >&2
  exit 1
fi

failures=0
count=0
while IFS=$'\t' read -r expected command; do
  count=$((count + 1))
  set +e
  output=$(cd "$work" && env HOME="$scratch/home" XDG_STATE_HOME="$scratch/home/state" \
    DESTDIR="$scratch/dest" MANPAGER=cat PAGER=cat MANWIDTH=80 \
    bash -c "set -o pipefail; $command" </dev/null 2>&1)
  status=$?
  set -e
  if [[ $status -ne $expected ]]; then
    failures=$((failures + 1))
    printf 'FAILED (status %d, README expects %d): %s\n%s\n\n' "$status" "$expected" "$command" "$output"
  elif [[ -z $output ]]; then
    failures=$((failures + 1))
    printf 'FAILED (said nothing): %s\n\n' "$command"
  else
    printf 'ok: %s\n' "$command"
  fi
done <<<"$commands"

if [[ $failures -gt 0 ]]; then
  echo "check-readme: $failures of $count README command(s) failed" >&2
  exit 1
fi
echo "check-readme: all $count README command(s) work as written"

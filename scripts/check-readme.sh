#!/usr/bin/env bash
# Checks the README and the pages in docs/ against an existing build:
#
# - Runs the commands they show, as written: each indented block right after
#   a line `<!-- readme-check -->` (or `<!-- readme-check: exit N -->` for a
#   command that is meant to end with status N) is taken from the page
#   itself, so the check and the text cannot drift apart. Commands that take
#   long, install system-wide or need hardware carry no marker; the check
#   never builds.
# - Follows every relative link and picture: the file must be there, and a
#   `#anchor` must name a heading of the page it points into. Every path into
#   the source tree named in backticks must be there too.
#
#   scripts/check-readme.sh BUILD_DIR
#
# The commands run in a scratch folder that looks like the project root
# (the source's files, `build` the given build), with HOME, XDG_STATE_HOME
# and DESTDIR in that folder, so nothing lands in the user's own places.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: check-readme.sh BUILD_DIR}" && pwd)
pages=("$root/README.md" "$root"/docs/*.md)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
work=$scratch/project
mkdir -p "$work" "$scratch/home"
for entry in "$root"/* "$root"/.[!.]*; do
  [[ -e $entry && $(basename "$entry") != build ]] && ln -s "$entry" "$work/"
done
ln -s "$build" "$work/build"

failures=0
count=0

# --- Links and pictures.

# The anchors a page's headings give, one a line, as the web view makes
# them: lower case, without punctuation, spaces as hyphens.
anchors() {
  awk '
    /^```/ { fenced = !fenced; next }
    fenced || /^    / { next }
    /^#+ / {
      heading = $0
      sub(/^#+ +/, "", heading)
      heading = tolower(heading)
      gsub(/[^a-z0-9 _-]/, "", heading)
      gsub(/ /, "-", heading)
      print heading
    }
  ' "$1"
}

# Every link of a page outside code, as "LINE<TAB>TARGET".
links() {
  awk '
    /^```/ { fenced = !fenced; next }
    fenced || /^    / { next }
    {
      line = $0
      gsub(/`[^`]*`/, "", line)
      while (match(line, /\]\([^)]+\)/)) {
        printf "%d\t%s\n", NR, substr(line, RSTART + 2, RLENGTH - 3)
        line = substr(line, RSTART + RLENGTH)
      }
    }
  ' "$1"
}

for page in "${pages[@]}"; do
  name=${page#"$root"/}
  while IFS=$'\t' read -r line target; do
    [[ -z $line ]] && continue
    case $target in
      http://* | https://* | mailto:*) continue ;;
    esac
    count=$((count + 1))
    file=${target%%#*}
    anchor=
    [[ $target == *#* ]] && anchor=${target#*#}
    if [[ -z $file ]]; then
      into=$page
    else
      into=$(dirname "$page")/$file
    fi
    if [[ ! -e $into ]]; then
      failures=$((failures + 1))
      printf 'FAILED: %s:%s links to %s, which is not there\n' "$name" "$line" "$target"
    elif [[ -n $anchor ]] && ! anchors "$into" | grep -qxF -- "$anchor"; then
      failures=$((failures + 1))
      printf 'FAILED: %s:%s links to %s, but no heading there gives #%s\n' "$name" "$line" "$target" "$anchor"
    fi
  done < <(links "$page")
done

# Every path into the source tree the pages name in backticks (`src/...`,
# `scripts/...`) must be there, as a file or folder, or as the stem of one
# (`tools/make_sample_release` for its .cpp). Patterns (`*`, `{`) are passed over.
paths() {
  awk '
    /^```/ { fenced = !fenced; next }
    fenced || /^    / { next }
    {
      line = $0
      while (match(line, /`[^`]+`/)) {
        span = substr(line, RSTART + 1, RLENGTH - 2)
        line = substr(line, RSTART + RLENGTH)
        if (span ~ /^(\.ci|bench|cmake|docs|firmware|packaging|resources|scripts|src|tests|tools)\/[^ *{]*$/)
          printf "%d\t%s\n", NR, span
      }
    }
  ' "$1"
}

for page in "${pages[@]}"; do
  name=${page#"$root"/}
  while IFS=$'\t' read -r line path; do
    [[ -z $line ]] && continue
    count=$((count + 1))
    stems=("$root/$path".*)
    if [[ ! -e $root/$path && ! -e ${stems[0]} ]]; then
      failures=$((failures + 1))
      printf 'FAILED: %s:%s names %s, which is not in the tree\n' "$name" "$line" "$path"
    fi
  done < <(paths "$page")
done
links_checked=$count

# --- Commands.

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
' "${pages[@]}")
if [[ -z $commands ]]; then
  echo "check-readme: no command in README.md or docs/ is marked <!-- readme-check -->" >&2
  exit 1
fi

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
    printf 'FAILED (status %d, the page expects %d): %s\n%s\n\n' "$status" "$expected" "$command" "$output"
  elif [[ -z $output ]]; then
    failures=$((failures + 1))
    printf 'FAILED (said nothing): %s\n\n' "$command"
  else
    printf 'ok: %s\n' "$command"
  fi
done <<<"$commands"

if [[ $failures -gt 0 ]]; then
  echo "check-readme: $failures of $count link(s), path(s) and command(s) failed" >&2
  exit 1
fi
echo "check-readme: all $links_checked link(s) and path(s) lead somewhere, all $((count - links_checked)) command(s) work as written"

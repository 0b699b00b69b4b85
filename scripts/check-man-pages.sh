#!/usr/bin/env bash
# Each manual page says what applies to its program, as rendered by man:
# the window's page has none of the command line's record options and no
# history store; both say that a Kestrel without access is found and named;
# the command line's page lists the history store under FILES.
#
#   scripts/check-man-pages.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: check-man-pages.sh BUILD_DIR}
dir=$build/man
failures=0
render() { MANWIDTH=200 MANPAGER=cat man -l "$dir/$1.1" 2>&1 | col -b; }
has() {
  if ! grep -qF -- "$3" <<<"$2"; then
    echo "FAILED: $1 does not say: $3"
    failures=$((failures + 1))
  fi
}
lacks() {
  if grep -qF -- "$3" <<<"$2"; then
    echo "FAILED: $1 says what does not apply to it: $3"
    failures=$((failures + 1))
  fi
}
window=$(render kestrel-update)
cli=$(render kestrel-update-cli)
for text in "--record" "--no-record" "KESTREL_RECORD_URL" "history.sqlite3" "exit status" "--work-order" "--operator"; do
  lacks kestrel-update.1 "$window" "$text"
done
has kestrel-update.1 "$window" "still found and named"
has kestrel-update.1 "$window" "Device Access..."
has kestrel-update.1 "$window" "--simulate[=KIND,...]"
has kestrel-update-cli.1 "$cli" "still found and named"
has kestrel-update-cli.1 "$cli" "\$XDG_STATE_HOME/kestrel-update/history.sqlite3"
has kestrel-update-cli.1 "$cli" "--simulate[=N|KIND,...]"
for text in "not found" "Device Access..."; do
  lacks kestrel-update-cli.1 "$cli" "$text"
done
# Every kind of board the programs take is described, in both pages: the
# kinds as the command line names them when given none.
kinds=$("$build/src/cli/kestrel-update-cli" --simulate=, list 2>&1 | sed -n 's/.*kinds: \([a-z, ]*\) (or .*/\1/p' | tr -d , || true)
[[ -n $kinds ]] || { echo "FAILED: the command line named no kinds"; exit 1; }
for kind in $kinds; do
  for page in kestrel-update kestrel-update-cli; do
    grep -qE "^ +$kind( |$)" <<<"$(render "$page" | sed -n '/^SIMULATED KESTRELS/,/^[A-Z]/p')" ||
      { echo "FAILED: $page.1 does not describe the kind $kind"; failures=$((failures + 1)); }
  done
done
[[ $failures -eq 0 ]] || exit 1
echo "check-man-pages: both pages say what applies to them"

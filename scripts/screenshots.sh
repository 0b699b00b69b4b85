#!/usr/bin/env bash
# Takes the program's screenshots from the real window with --simulate, on a
# virtual X display with openbox as window manager:
#
#   resources/screenshots/device-found.png  a Kestrel found, ready to update
#   resources/screenshots/updating.png      mid-update
#   resources/screenshots/update-ok.png     the box at the end, over the window
#   resources/screenshots/line-report.png   history --report of two stations'
#                                           simulated boards, in headless chromium
#
#   scripts/screenshots.sh [output-folder]
set -euo pipefail
cd "$(dirname "$0")/.."

out=${1:-resources/screenshots}
KESTREL_EXTRA_PACKAGES="xvfb openbox x11-utils xdotool imagemagick fonts-dejavu-core chromium ${KESTREL_EXTRA_PACKAGES:-}" \
  scripts/install-deps.sh

build=${KESTREL_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target kestrel-update kestrel-update-cli
program=$build/src/qt/kestrel-update
cli=$build/src/cli/kestrel-update-cli

work=$(mktemp -d)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "screenshots: $*" >&2
  exit 1
}

# A display of its own: Xvfb picks a free number and writes it to fd 3.
# Black root (-br), so that a grab can be trimmed to the windows on it.
Xvfb -displayfd 3 -br -nolisten tcp -screen 0 640x480x24 3>"$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 50); do
  [[ -s "$work/display" ]] && break
  sleep 0.1
done
[[ -s "$work/display" ]] || fail "Xvfb did not start"
DISPLAY=":$(head -n1 "$work/display")"
export DISPLAY
unset WAYLAND_DISPLAY QT_QPA_PLATFORM
openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)
# A window mapped while openbox is still starting can stay unmapped: wait
# until openbox has announced itself on the root window.
for _ in $(seq 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.1
done
xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id' || fail "openbox did not start"

"$program" --simulate &
pids+=($!)
# Prints the first visible window titled $1, waiting for it at most $2
# seconds. (xdotool's own --sync misses windows mapped after it starts.)
find_window() {
  local deadline=$((SECONDS + $2)) found
  while ((SECONDS < deadline)); do
    found=$(xdotool search --onlyvisible --name "$1" 2>/dev/null || true)
    if [[ -n "$found" ]]; then
      head -n1 <<<"$found"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

window=$(find_window '^Kestrel Update$' 20) || fail "the window did not appear"

# The screen, cut down to the windows on it, in 8-bit colour to stay small.
grab() {
  import -window root "$work/grab.png"
  convert "$work/grab.png" -trim +repage -strip "PNG8:$1"
}

# Waits until the screen differs from the picture in $1 (at most $2 seconds).
wait_for_change() {
  local deadline=$((SECONDS + $2))
  while ((SECONDS < deadline)); do
    import -window root "$work/now.png"
    if ! compare -metric AE "$work/now.png" "$1" null: 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

mkdir -p "$out"
# The window first shows no device; the virtual Kestrel is plugged in a
# second later and identified.
sleep 0.3
import -window root "$work/empty.png"
wait_for_change "$work/empty.png" 10 || fail "no device appeared"
sleep 0.3
grab "$out/device-found.png"
import -window root "$work/found.png"

# Press Update: the button's centre in the dialog's template, scaled to the
# window's size (76+60/2, 157+16/2 of 215 x 184 dialog units).
eval "$(xdotool getwindowgeometry --shell "$window")"
xdotool mousemove --window "$window" $((WIDTH * 106 / 215)) $((HEIGHT * 165 / 184)) click 1
wait_for_change "$work/found.png" 10 || fail "the update did not start"
sleep 1.2
grab "$out/updating.png"

find_window '^OK$' 30 >/dev/null || fail "no box at the end of the update"
sleep 0.5
grab "$out/update-ok.png"

# The line's report: two stations' fixtures, boards that fail and are tried
# again, rendered at a phone's width.
printf '%s\n' 'sim-1 = slot 1' 'sim-2 = slot 2' 'sim-3 = slot 3' >"$work/fixture.txt"
for run in "line-1 ok,checksum,ok" "line-2 ok,ok,unplug" "line-1 ok,ok,ok" "line-2 ok,checksum,current"; do
  read -r station kinds <<<"$run"
  "$cli" --simulate="$kinds" update --all --station "$station" --port-names "$work/fixture.txt" \
    --history "$work/line.sqlite3" >/dev/null || true
done
"$cli" history --history "$work/line.sqlite3" --report "$work/line-report.html" >/dev/null
sandbox=()
[[ $(id -u) -ne 0 ]] || sandbox=(--no-sandbox)
chromium --headless --disable-gpu --hide-scrollbars --no-first-run --user-data-dir="$work/chromium" "${sandbox[@]}" \
  --host-resolver-rules='MAP * ~NOTFOUND' --window-size=412,1840 --screenshot="$work/report.png" \
  "file://$work/line-report.html" 2>/dev/null
convert "$work/report.png" -trim +repage -strip "PNG8:$out/line-report.png"

ls -l "$out"

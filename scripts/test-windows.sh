#!/usr/bin/env bash
# The Windows stage: cross-builds with mingw-w64, runs the core's and the
# Win32 layer's tests under wine through CTest, runs the program against a
# simulated Kestrel under Xvfb (click Update, wait for the box "OK"), then
# installs the installer silently, checks it and uninstalls it.
# Called at the end of scripts/test.sh; runs alone too.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
started=$(date +%s)
step() { printf '\n---- windows: %s (%ds)\n' "$*" "$(($(date +%s) - started))"; }

step "build and package"
scripts/build-windows.sh --package

# A fresh prefix per run, without the Mono and Gecko prompts and with wine's
# own fonts: without them every dialog falls back to another font and its
# dialog units come out wrong.
work=$(mktemp -d /tmp/kestrel-windows.XXXXXX)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
xvfb_pid=""
app_pid=""
cleanup() {
  [[ -n "$app_pid" ]] && kill "$app_pid" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A display of our own for the window (and for wine's start-up).
display=99
while [[ -e /tmp/.X11-unix/X$display || -e /tmp/.X$display-lock ]]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
export DISPLAY=":$display"
for _ in $(seq 100); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done

step "wine prefix"
wineboot -i >/dev/null 2>&1
mkdir -p "$WINEPREFIX/drive_c/windows/Fonts"
cp /usr/share/wine/fonts/* "$WINEPREFIX/drive_c/windows/Fonts/"
# A running server and a warm start: otherwise wine's helpers hold ctest's
# output pipes and every test waits for them.
wineserver -p
wine cmd /c exit 0 >/dev/null 2>&1

step "tests under wine"
ctest --test-dir build-windows --output-on-failure -j2 --timeout 300

step "the program against a simulated Kestrel"
probe() { timeout 60 wine build-windows/tests/win/window_probe.exe "$@" | tr -d '\r'; }
wine build-windows/src/win/kestrel-update.exe --simulate >/dev/null 2>&1 &
app_pid=$!
window=$(timeout 60 xdotool search --sync --name '^Kestrel Update$' | head -1)
read -r x y < <(probe button 30000)
xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus --sync "$window"
xdotool mousemove --sync "$x" "$y" click 1
result=$(probe box 60000) || { echo "update failed: $result" >&2; exit 1; }
echo "$result"
[[ "$result" == "OK: Update and Verify OK!"* ]]
# Esc ends the window once the box is closed; the monitor stops first.
xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus --sync "$window"
xdotool key --window "$window" Escape
probe gone 20000
timeout 20 tail --pid="$app_pid" -f /dev/null
app_pid=""

step "installer"
installer=$(ls build-windows/kestrel-update-*-win64.exe)
timeout 120 wine "$installer" /S
drive_c=$WINEPREFIX/drive_c
installed="$drive_c/Program Files/Kestrel Update"
test -f "$installed/kestrel-update.exe"
test -f "$installed/Uninstall.exe"
shortcut=$(find "$drive_c" -path '*Start Menu*' -name 'Kestrel Update.lnk' | head -1)
test -n "$shortcut" || { echo "no Start-menu shortcut" >&2; exit 1; }
timeout 120 wine "$installed/Uninstall.exe" /S
# The uninstaller copies itself away and runs from there: wait for its end.
for _ in $(seq 100); do [[ -e "$installed/kestrel-update.exe" ]] || break; sleep 0.2; done
test ! -e "$installed/kestrel-update.exe"
test ! -e "$shortcut"

step "done in $(($(date +%s) - started)) s"

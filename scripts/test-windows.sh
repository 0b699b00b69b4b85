#!/usr/bin/env bash
# The Windows stage: cross-builds with mingw-w64, runs the core's and the
# Win32 layer's tests under wine through CTest (among them e2e_wine_vm: a
# complete update and an unplug through wine's HID stack and a real kernel in
# a virtual machine, scripts/vm/README.md), runs the program against a
# simulated Kestrel under Xvfb (click Update, wait for the box "OK", read
# what the taskbar button was told from the trace), checks the window at 150%
# and 200% (no text clipped, the same shape), then installs the installer,
# signed with a throwaway certificate, silently, checks it and its signatures
# and uninstalls it.
# Called at the end of scripts/test.sh; runs alone too.
set -euo pipefail
# shellcheck source=scripts/wine-env.sh
source "$(dirname "$0")/wine-env.sh"
wine_env_unrandomised "$0" "$@"
cd "$(dirname "$0")/.."
started=$(date +%s)
step() { printf '\n---- windows: %s (%ds)\n' "$*" "$(($(date +%s) - started))"; }

step "build and package: unsigned, with a wrong password, signed"
# Leaves the packages signed with a throwaway certificate, which is kept
# in $signing for checking the installed files.
signing=build-windows/signing-test
tests/win32/signing_test.sh "$signing"

step "wine prefix and display"
wine_env_start

step "the Linux bridge for the wine run in the virtual machine"
# e2e_wine_vm drives kestrel_uhid_bridge of the Linux build (the plain build
# of scripts/test.sh, configured alike when this stage runs alone).
if [[ ! -f build/CMakeCache.txt ]]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTREL_WERROR=ON >/dev/null
fi
cmake --build build -j"${KESTREL_JOBS:-2}" --target kestrel_uhid_bridge

step "tests under wine"
ctest --test-dir build-windows --output-on-failure -j2 --timeout 300

step "the program against a simulated Kestrel"
# Traced, for what the taskbar button was told (below).
window_trace=build-windows/window-trace.txt
KESTREL_TRACE=1 wine build-windows/src/win32/kestrel-update.exe --simulate >/dev/null 2>"$window_trace" &
app_pid=$!
window=$(timeout 60 xdotool search --sync --name '^Kestrel Update$' | head -1)
read -r x y < <(wine_probe button 30000)
# At 100% every text fits too; the window's size and units are the measure
# for 150% and 200% below.
dpi_results=build-windows/high-dpi
rm -rf "$dpi_results" && mkdir -p "$dpi_results"
wine_probe texts 10000 >"$dpi_results/texts-96.txt" || { cat "$dpi_results/texts-96.txt"; exit 1; }

# Wine's shell makes no taskbar button under Xvfb and never says so: the
# probe says it in its stead, so that the window takes the taskbar list.
wine_probe taskbar 10000

# Keyboard and screen reader: the controls in tab order are the window's
# reading order, each label right before the field a screen reader names
# after it, Update last.
controls=$(wine_probe controls 10000)
echo "$controls"
expected_controls=$(printf '%s\t%s\t%s\t%s\n' \
  Button -1 - "Device Information:" Static -1 - "Device:" Edit 1014 tabstop "" \
  Static -1 - "Device Version:" Edit 1008 tabstop "" Button -1 - "File Information:" \
  Static -1 - "File Version:" Edit 1010 tabstop "" Button -1 - "Update Progress" \
  msctls_progress32 1017 - "" Button 1000 tabstop Update)
[[ "$controls" == "$expected_controls" ]]
# Tab walks them from the Device field, where the focus starts, round to it
# again; Space on Update updates with no mouse.
xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus --sync "$window"
wine_probe focus 10000 1014
for id in 1008 1010 1000 1014; do
  xdotool key Tab
  wine_probe focus 10000 "$id"
done
xdotool key Tab Tab Tab
wine_probe focus 10000 1000
xdotool key space
result=$(wine_probe box 60000)
echo "$result"
[[ "$result" == "OK: Update and Verify OK!"* ]]
# The system menu's About command; F1 says there is no help.
about=$(wine_probe about 10000)
echo "$about"
[[ "$about" == "About: Kestrel Updater, Version 0.1.0.0"* ]]
xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus --sync "$window"
xdotool key F1
[[ "$(wine_probe box 10000)" == "kestrel-update: Failed to launch help." ]]
xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus --sync "$window"
xdotool mousemove --sync "$x" "$y" click 1
# Mid-update the window refuses to end: Esc and a second click change nothing.
xdotool key --window "$window" Escape
xdotool click 1
result=$(wine_probe box 60000)
echo "$result"
[[ "$result" == "OK: Update and Verify OK!"* ]]
# Esc ends the window once the box is closed; the monitor stops first.
xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus --sync "$window"
xdotool key --window "$window" Escape
wine_probe gone 20000
timeout 20 tail --pid="$app_pid" -f /dev/null
# The taskbar button: either every call went through (the progress up to the
# end, cleared once the box was closed) or, where the shell offers no taskbar
# list, none was made and the update above ended all the same.
taskbar=$(grep -a 'taskbar button: ' "$window_trace" | tr -d '\r' | sed 's/^\[ *[0-9.]*\] //')
echo "$taskbar" | head -3
if grep -q '^taskbar button: ready$' <<<"$taskbar"; then
  states=$(grep '^taskbar button: state ' <<<"$taskbar")
  # TBPF_NORMAL (2) at the end, then TBPF_NOPROGRESS (0); S_OK for every call.
  grep -qx 'taskbar button: state 2, 1000/1000 (0x00000000, 0x00000000)' <<<"$states"
  [[ "$(tail -1 <<<"$states")" == "taskbar button: state 0, 0/1000 (0x00000000, 0x00000000)" ]]
  if grep -v '(0x00000000, 0x00000000)$' <<<"$states"; then
    echo "a taskbar call failed" >&2
    exit 1
  fi
else
  grep -q '^taskbar button: no taskbar list' <<<"$taskbar"
  if grep -q '^taskbar button: state ' <<<"$taskbar"; then
    echo "taskbar calls without a taskbar list" >&2
    exit 1
  fi
fi

step "the window at 150% and 200%"
# The program is per-monitor DPI aware and the system scales its dialog with
# the dialog's font. At each DPI: no text clipped, by the probe's measure
# (each text in the dialog's font against its control's room) and by what
# OCR reads back from the screen (each text's room, in black and white; OCR
# misses punctuation, so letters and digits are compared); and the window
# keeps its shape: its dialog units are those at 96 DPI times the scale, to
# a pixel. The pictures stay in build-windows/high-dpi/.
letters() { tr -cd '[:alnum:]' | tr '[:upper:]' '[:lower:]'; }
read -r _ base_x base_y < <(grep '^base ' "$dpi_results/texts-96.txt")
for dpi in 144 192; do
  wine_set_dpi "$dpi"
  wine build-windows/src/win32/kestrel-update.exe --simulate >/dev/null 2>&1 &
  app_pid=$!
  texts=$dpi_results/texts-$dpi.txt
  wine_probe texts 30000 >"$texts" || { cat "$texts"; exit 1; }
  read -r _ x_units y_units < <(grep '^base ' "$texts")
  read -r _ width height < <(grep '^client ' "$texts")
  echo "$dpi DPI: client ${width} x ${height}, dialog units ${x_units} x ${y_units} (at 96 DPI: $(grep '^client ' "$dpi_results/texts-96.txt" | cut -d' ' -f2-), ${base_x} x ${base_y})"
  for pair in "$x_units $base_x" "$y_units $base_y"; do
    read -r units units_96 <<<"$pair"
    off=$((units * 96 - units_96 * dpi))
    ((${off#-} <= 96)) || { echo "at $dpi DPI the dialog units are ${x_units} x ${y_units}: not ${base_x} x ${base_y} scaled" >&2; exit 1; }
  done

  pictures=$dpi_results/$dpi
  mkdir -p "$pictures"
  wine_probe shot 30000 "$(winepath -w "$pictures")" >"$pictures/texts.tsv"
  for expected in "Device:" "Device Version:" "File Version:" "Update" "Kestrel Update" "V1.30"; do
    cut -f2 "$pictures/texts.tsv" | grep -qxF "$expected" || { echo "at $dpi DPI the window shows no \"$expected\"" >&2; exit 1; }
  done
  while IFS=$'\t' read -r picture text; do
    read_back=$(tesseract "$pictures/$picture" - --psm 7 2>/dev/null | tr -d '\n')
    if [[ "$(letters <<<"$read_back")" != "$(letters <<<"$text")" ]]; then
      echo "at $dpi DPI the screen shows \"$read_back\" where the window holds \"$text\" ($pictures/$picture)" >&2
      exit 1
    fi
  done <"$pictures/texts.tsv"
  echo "$dpi DPI: OCR read back $(wc -l <"$pictures/texts.tsv") texts whole"
  wine_probe close 20000
  timeout 20 tail --pid="$app_pid" -f /dev/null
done
wine_set_dpi 96

step "the command line against two simulated Kestrels"
# Both updated at once, each with its own result; the exit status is 0 only
# when both succeeded.
cli_results=$(timeout 120 wine build-windows/src/cli/kestrel-update-cli.exe --simulate=2 update --all --json | tr -d '\r')
echo "$cli_results"
[[ $(grep -c '"outcome":"success"' <<<"$cli_results") == 2 ]]
[[ "$(timeout 60 wine build-windows/src/cli/kestrel-update-cli.exe --version | tr -d '\r')" == "kestrel-update-cli 0.1.0" ]]
# Both attempts are in the station's history, under %LOCALAPPDATA%. It is
# the user's, which no uninstaller removes: it goes before the installer's
# check for what is left.
history=$(timeout 60 wine build-windows/src/cli/kestrel-update-cli.exe history --json | tr -d '\r')
echo "$history"
[[ $(grep -c '"outcome":"success"' <<<"$history") == 2 ]]
rm -r "$WINEPREFIX"/drive_c/users/*/AppData/Local/kestrel-update

step "installer"
# From here on wine's server ends with its last program, so that waiting for
# it waits for the installer and the uninstaller, which runs from a copy.
wineserver -k
installer=$(ls build-windows/kestrel-update-*-win64.exe)
drive_c=$WINEPREFIX/drive_c
installed="$drive_c/Program Files/Kestrel Update"
timeout 120 wine "$installer" /S
timeout 120 wineserver -w
test -f "$installed/kestrel-update.exe"
test -f "$installed/kestrel-update-cli.exe"
test -f "$installed/Uninstall.exe"
# What the installer wrote is signed: the uninstaller too, which makensis
# made and packed into it.
tests/win32/signing_test.sh --verify "$signing" \
  "$installed/kestrel-update.exe" "$installed/kestrel-update-cli.exe" "$installed/Uninstall.exe"
shortcut=$(find "$drive_c" -path '*Start Menu*' -name 'Kestrel Update.lnk' | head -1)
test -n "$shortcut" || { echo "no Start-menu shortcut" >&2; exit 1; }
timeout 120 wine "$installed/Uninstall.exe" /S
timeout 120 wineserver -w
left=$(find "$drive_c" -iname '*kestrel*')
test -z "$left" || { echo "left after uninstalling: $left" >&2; exit 1; }

step "done in $(($(date +%s) - started)) s"

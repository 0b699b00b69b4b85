#!/usr/bin/env bash
# The Windows stage: cross-builds with mingw-w64, runs the core's and the
# Win32 layer's tests under wine through CTest (among them e2e_wine_vm: a
# complete update and an unplug through wine's HID stack and a real kernel in
# a virtual machine, scripts/vm/README.md, and cli_server_wine: the command
# line forwarding its records over ODBC to a real PostgreSQL server), runs
# the program against a
# simulated Kestrel under Xvfb (click Update, wait for the box "OK", read
# what the taskbar button was told from the trace), checks the window at
# 100%, 150% and 200% (no text clipped, the same shape), runs the command
# line, then installs the installer, signed with a throwaway certificate,
# silently, checks it and its signatures and uninstalls it.
# Called at the end of scripts/test.sh; runs alone too.
#
#   scripts/test-windows.sh              every step
#   scripts/test-windows.sh STEP...      only these, on the build there is:
#                                        build wine-tests window dpi cli installer
#
# KESTREL_WINDOWS_OUT names the folder for the window's trace and pictures
# (default build-windows), so that runs side by side keep theirs apart
# (scripts/repeat-tests.py -- scripts/test-windows.sh window dpi).
set -euo pipefail
# shellcheck source=scripts/wine-env.sh
source "$(dirname "$0")/wine-env.sh"
wine_env_unrandomised "$0" "$@"
cd "$(dirname "$0")/.."
started=$(date +%s)
out=$(realpath -m "${KESTREL_WINDOWS_OUT:-build-windows}")
mkdir -p "$out"
program=build-windows/src/win32/kestrel-update.exe
cli=build-windows/src/cli/kestrel-update-cli.exe
# Where the build step leaves the throwaway certificate, for checking the
# installed files.
signing=build-windows/signing-test

step() { printf '\n---- windows: %s (%ds)\n' "$*" "$(($(date +%s) - started))"; }
# A failed check names what was checked and what was there instead.
fail() {
  echo "FAILED: $*" >&2
  exit 1
}
expect_equal() { # WHAT FOUND EXPECTED
  [[ "$2" == "$3" ]] || fail "$1: expected \"$3\", found \"$2\""
}
expect_prefix() { # WHAT FOUND PREFIX
  [[ "$2" == "$3"* ]] || fail "$1: expected a text that begins \"$3\", found \"$2\""
}
expect_count() { # WHAT PATTERN TEXT COUNT
  local found
  found=$(grep -c -- "$2" <<<"$3" || true)
  [[ "$found" == "$4" ]] || fail "$1: expected $4 lines with \"$2\", found $found in:"$'\n'"$3"
}
# The window's X window on top, for keys typed with xdotool.
activate() {
  xdotool windowactivate --sync "$1" 2>/dev/null || xdotool windowfocus --sync "$1"
}
# Waits until the program started as PID has ended.
wait_ended() {
  timeout 20 tail --pid="$1" -f /dev/null || fail "the program (pid $1) did not end within 20 s"
}

step_build() {
  step "build and package: unsigned, with a wrong password, signed"
  tests/win32/signing_test.sh "$signing"
}

step_wine_tests() {
  step "the Linux programs the wine tests drive"
  # e2e_wine_vm drives kestrel_uhid_bridge of the Linux build (the plain
  # build of scripts/test.sh, configured alike when this stage runs alone);
  # cli_server_wine is cli_server_wine_tests of that build, which starts a
  # PostgreSQL server and runs the Windows program against it.
  if [[ ! -f build/CMakeCache.txt ]]; then
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTREL_WERROR=ON >/dev/null
  fi
  cmake --build build -j"${KESTREL_JOBS:-2}" --target kestrel_uhid_bridge cli_server_wine_tests
  step "tests under wine"
  ctest --test-dir build-windows --output-on-failure -j2 --timeout 300
}

step_window() {
  step "the program against a simulated Kestrel"
  # Traced, for what the taskbar button was told (below).
  local trace=$out/window-trace.txt
  KESTREL_TRACE=1 wine "$program" --simulate >/dev/null 2>"$trace" &
  local app_pid=$!
  local window x y
  window=$(timeout 60 xdotool search --sync --name '^Kestrel Update$') ||
    fail "no X window \"Kestrel Update\" within 60 s"
  window=${window%%$'\n'*}
  [[ -n "$window" ]] || fail "no X window \"Kestrel Update\" within 60 s"
  read -r x y < <(wine_probe button 30000) || fail "Update was not enabled within 30 s (trace: $trace)"

  # Wine's shell makes no taskbar button under Xvfb and never says so: the
  # probe says it in its stead, so that the window takes the taskbar list.
  wine_probe taskbar 10000 || fail "the window did not take the taskbar button's message"

  # Keyboard and screen reader: the controls in tab order are the window's
  # reading order, each label right before the field a screen reader names
  # after it, Update last.
  local controls expected_controls
  controls=$(wine_probe controls 10000) || fail "the probe could not list the window's controls: $controls"
  echo "$controls"
  expected_controls=$(printf '%s\t%s\t%s\t%s\n' \
    Button -1 - "Device Information:" Static -1 - "Device:" Edit 1014 tabstop "" \
    Static -1 - "Device Version:" Edit 1008 tabstop "" Button -1 - "File Information:" \
    Static -1 - "File Version:" Edit 1010 tabstop "" Button -1 - "Update Progress" \
    msctls_progress32 1017 - "" Button 1000 tabstop Update)
  expect_equal "the controls in tab order" "$controls" "$expected_controls"
  # Tab walks them from the Device field, where the focus starts, round to it
  # again; Space on Update updates with no mouse.
  activate "$window"
  wine_probe focus 10000 1014 >/dev/null || fail "the focus did not start on the Device field"
  local id
  for id in 1008 1010 1000 1014; do
    xdotool key Tab
    wine_probe focus 10000 "$id" >/dev/null || fail "Tab did not move the focus to control $id"
  done
  xdotool key Tab Tab Tab
  wine_probe focus 10000 1000 >/dev/null || fail "three Tabs did not move the focus to Update"
  xdotool key space
  local result
  result=$(wine_probe box 60000) || fail "no box within 60 s after Space on Update: $result"
  echo "$result"
  expect_prefix "the box after Space on Update" "$result" "OK: Update and Verify OK!"
  # The system menu's About command; F1 says there is no help.
  local about
  about=$(wine_probe about 10000) || fail "no About box within 10 s of its command: $about"
  echo "$about"
  expect_prefix "the About box" "$about" "About: Kestrel Updater, Version 0.1.0.0"
  activate "$window"
  xdotool key F1
  expect_equal "the box after F1" "$(wine_probe box 10000)" "kestrel-update: Failed to launch help."
  activate "$window"
  xdotool mousemove --sync "$x" "$y" click 1
  # Mid-update the window refuses to end: Esc and a second click change nothing.
  xdotool key --window "$window" Escape
  xdotool click 1
  result=$(wine_probe box 60000) || fail "no box within 60 s after a click on Update: $result"
  echo "$result"
  expect_prefix "the box after a click on Update, Esc and a second click" "$result" "OK: Update and Verify OK!"
  # Esc ends the window once the box is closed; the monitor stops first.
  activate "$window"
  xdotool key --window "$window" Escape
  wine_probe gone 20000 || fail "Esc did not end the window"
  wait_ended "$app_pid"

  # The taskbar button: either every call went through (the progress up to
  # the end, cleared once the box was closed) or, where the shell offers no
  # taskbar list, none was made and the update above ended all the same.
  local taskbar states
  taskbar=$(grep -a 'taskbar button: ' "$trace" | tr -d '\r' | sed 's/^\[ *[0-9.]*\] //' || true)
  head -3 <<<"$taskbar"
  if grep -q '^taskbar button: ready$' <<<"$taskbar"; then
    states=$(grep '^taskbar button: state ' <<<"$taskbar" || true)
    # TBPF_NORMAL (2) at the end, then TBPF_NOPROGRESS (0); S_OK for every call.
    grep -qxF 'taskbar button: state 2, 1000/1000 (0x00000000, 0x00000000)' <<<"$states" ||
      fail "the taskbar button was never told the end (state 2, 1000/1000) in:"$'\n'"$states"
    expect_equal "the taskbar button's last state" "$(tail -1 <<<"$states")" \
      "taskbar button: state 0, 0/1000 (0x00000000, 0x00000000)"
    if grep -v '(0x00000000, 0x00000000)$' <<<"$states"; then
      fail "a taskbar call failed (above)"
    fi
  else
    grep -q '^taskbar button: no taskbar list' <<<"$taskbar" ||
      fail "the trace says neither that the taskbar list was taken nor that there is none"
    if grep -q '^taskbar button: state ' <<<"$taskbar"; then
      fail "taskbar calls without a taskbar list"
    fi
  fi
}

# One start of the window at DPI: no text clipped by the probe's measure
# (each text in the dialog's font against its control's room); at more than
# 96 DPI also by what OCR reads back from the screen (each text's room, in
# black and white; OCR misses punctuation, so letters and digits are
# compared), and the window keeps its shape: its dialog units are those at
# 96 DPI times the scale, to a pixel.
window_at_dpi() { # DPI RESULTS
  local dpi=$1 results=$2
  wine_set_dpi "$dpi"
  wine "$program" --simulate >/dev/null 2>&1 &
  local app_pid=$!
  local texts=$results/texts-$dpi.txt
  wine_probe texts 30000 >"$texts" || { cat "$texts"; fail "at $dpi DPI a text is clipped, or the window showed no device (above)"; }
  if ((dpi != 96)); then
    local base_x base_y x_units y_units width height pair units units_96 off
    read -r _ base_x base_y < <(grep '^base ' "$results/texts-96.txt") ||
      fail "no dialog units (a \"base\" line) in $results/texts-96.txt"
    read -r _ x_units y_units < <(grep '^base ' "$texts") || fail "no dialog units (a \"base\" line) in $texts"
    read -r _ width height < <(grep '^client ' "$texts") || fail "no client size (a \"client\" line) in $texts"
    echo "$dpi DPI: client ${width} x ${height}, dialog units ${x_units} x ${y_units} (at 96 DPI: $(grep '^client ' "$results/texts-96.txt" | cut -d' ' -f2-), ${base_x} x ${base_y})"
    for pair in "$x_units $base_x" "$y_units $base_y"; do
      read -r units units_96 <<<"$pair"
      off=$((units * 96 - units_96 * dpi))
      ((${off#-} <= 96)) || fail "at $dpi DPI the dialog units are ${x_units} x ${y_units}: not ${base_x} x ${base_y} scaled"
    done

    local pictures=$results/$dpi expected picture text read_back
    mkdir -p "$pictures"
    wine_probe shot 30000 "$(winepath -w "$pictures")" >"$pictures/texts.tsv" ||
      fail "no pictures of the window at $dpi DPI"
    for expected in "Device:" "Device Version:" "File Version:" "Update" "Kestrel Update" "V1.30"; do
      grep -qxF "$expected" < <(cut -f2 "$pictures/texts.tsv") || fail "at $dpi DPI the window shows no \"$expected\""
    done
    while IFS=$'\t' read -r picture text; do
      read_back=$(tesseract "$pictures/$picture" - --psm 7 2>/dev/null | tr -d '\n') ||
        fail "OCR could not read $pictures/$picture"
      if [[ "$(letters <<<"$read_back")" != "$(letters <<<"$text")" ]]; then
        fail "at $dpi DPI the screen shows \"$read_back\" where the window holds \"$text\" ($pictures/$picture)"
      fi
    done <"$pictures/texts.tsv"
    echo "$dpi DPI: OCR read back $(wc -l <"$pictures/texts.tsv") texts whole"
  fi
  wine_probe close 20000 || fail "the window at $dpi DPI did not close"
  wait_ended "$app_pid"
}
letters() { tr -cd '[:alnum:]' | tr '[:upper:]' '[:lower:]'; }

step_dpi() {
  step "the window at 100%, 150% and 200%"
  # The program is per-monitor DPI aware and the system scales its dialog
  # with the dialog's font. The pictures stay in $out/high-dpi.
  local results=$out/high-dpi dpi
  rm -rf "$results" && mkdir -p "$results"
  for dpi in 96 144 192; do
    window_at_dpi "$dpi" "$results"
  done
  wine_set_dpi 96
}

step_cli() {
  step "the command line against two simulated Kestrels"
  # Both updated at once, each with its own result; the exit status is 0
  # only when both succeeded.
  local results history
  results=$(timeout 120 wine "$cli" --simulate=2 update --all --json | tr -d '\r') ||
    fail "update --all of two simulated Kestrels did not exit 0 within 120 s: $results"
  echo "$results"
  expect_count "the command line's results" '"outcome":"success"' "$results" 2
  expect_equal "the command line's version" "$(timeout 60 wine "$cli" --version | tr -d '\r')" \
    "kestrel-update-cli 0.1.0 (built-in image V1.30)"
  # Both attempts are in the station's history, under %LOCALAPPDATA%. It is
  # the user's, which no uninstaller removes: it goes before the installer's
  # check for what is left.
  history=$(timeout 60 wine "$cli" history --json | tr -d '\r') ||
    fail "history did not exit 0 within 60 s: $history"
  echo "$history"
  expect_count "the station's history" '"outcome":"success"' "$history" 2
  rm -r "$WINEPREFIX"/drive_c/users/*/AppData/Local/kestrel-update ||
    fail "no history folder under %LOCALAPPDATA% to remove"
}

step_installer() {
  step "installer"
  # From here on wine's server ends with its last program, so that waiting
  # for it waits for the installer and the uninstaller, which runs from a copy.
  wineserver -k
  local installer drive_c installed shortcut left
  installer=$(ls build-windows/kestrel-update-*-win64.exe) || fail "no installer in build-windows (the build step makes it)"
  drive_c=$WINEPREFIX/drive_c
  installed="$drive_c/Program Files/Kestrel Update"
  timeout 120 wine "$installer" /S || fail "the installer did not exit 0 within 120 s"
  timeout 120 wineserver -w || fail "wine did not end within 120 s of the installer"
  for file in kestrel-update.exe kestrel-update-cli.exe Uninstall.exe; do
    [[ -f "$installed/$file" ]] || fail "the installer left no $installed/$file"
  done
  # What the installer wrote is signed: the uninstaller too, which makensis
  # made and packed into it.
  tests/win32/signing_test.sh --verify "$signing" \
    "$installed/kestrel-update.exe" "$installed/kestrel-update-cli.exe" "$installed/Uninstall.exe"
  shortcut=$(find "$drive_c" -path '*Start Menu*' -name 'Kestrel Update.lnk' -print -quit)
  [[ -n "$shortcut" ]] || fail "no Start-menu shortcut"
  timeout 120 wine "$installed/Uninstall.exe" /S || fail "the uninstaller did not exit 0 within 120 s"
  timeout 120 wineserver -w || fail "wine did not end within 120 s of the uninstaller"
  left=$(find "$drive_c" -iname '*kestrel*')
  [[ -z "$left" ]] || fail "left after uninstalling: $left"
}

steps=("$@")
[[ ${#steps[@]} -gt 0 ]] || steps=(build wine-tests window dpi cli installer)
for name in "${steps[@]}"; do
  case "$name" in
    build | wine-tests | window | dpi | cli | installer) ;;
    *) echo "usage: $0 [build|wine-tests|window|dpi|cli|installer]..." >&2; exit 2 ;;
  esac
done
wine_started=""
for name in "${steps[@]}"; do
  if [[ "$name" != build && -z "$wine_started" ]]; then
    step "wine prefix and display"
    wine_env_start
    wine_started=1
  fi
  "step_${name//-/_}"
done
step "done in $(($(date +%s) - started)) s"

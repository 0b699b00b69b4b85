#!/usr/bin/env bash
# Makes resources/screenshots/windows-main.png: the Windows program under
# wine (Xvfb, openbox for the frame) against a simulated Kestrel, once the
# device is shown. Builds first if needed (scripts/build-windows.sh).
#
#   scripts/windows-screenshot.sh         at 96 DPI (100%)
#   scripts/windows-screenshot.sh 192     at 192 DPI (200%): windows-main-192dpi.png
set -euo pipefail
# shellcheck source=scripts/wine-env.sh
source "$(dirname "$0")/wine-env.sh"
wine_env_unrandomised "$0" "$@"
cd "$(dirname "$0")/.."
[[ -x build-windows/src/win32/kestrel-update.exe ]] || scripts/build-windows.sh

dpi=${1:-96}
picture=resources/screenshots/windows-main.png
[[ "$dpi" == 96 ]] || picture=resources/screenshots/windows-main-${dpi}dpi.png

wine_env_start --window-manager
wine_set_dpi "$dpi"

wine build-windows/src/win32/kestrel-update.exe --simulate >/dev/null 2>&1 &
window=$(timeout 60 xdotool search --sync --name '^Kestrel Update$')
window=${window%%$'\n'*}
wine_probe button 30000 >/dev/null
# The frame is openbox's: take the window with it.
frame=$(xwininfo -id "$window" -tree | awk '/Parent window id/ {print $4}')
[[ "$frame" == 0x* && "$frame" != "$(xwininfo -root | awk '/Window id/ {print $4}')" ]] || frame=$window
mkdir -p resources/screenshots
import -window "$frame" -colors 64 "png8:$picture"
ls -l "$picture"

#!/usr/bin/env bash
# Makes resources/screenshots/windows-main.png: the Windows program under
# wine (Xvfb, openbox for the frame) against a simulated Kestrel, once the
# device is shown. Builds first if needed (scripts/build-windows.sh).
set -euo pipefail
# shellcheck source=scripts/wine-env.sh
source "$(dirname "$0")/wine-env.sh"
wine_env_unrandomised "$0" "$@"
cd "$(dirname "$0")/.."
[[ -x build-windows/src/win32/kestrel-update.exe ]] || scripts/build-windows.sh

wine_env_start --window-manager

wine build-windows/src/win32/kestrel-update.exe --simulate >/dev/null 2>&1 &
window=$(timeout 60 xdotool search --sync --name '^Kestrel Update$' | head -1)
wine_probe button 30000 >/dev/null
# The frame is openbox's: take the window with it.
frame=$(xwininfo -id "$window" -tree | awk '/Parent window id/ {print $4}')
[[ "$frame" == 0x* && "$frame" != "$(xwininfo -root | awk '/Window id/ {print $4}')" ]] || frame=$window
mkdir -p resources/screenshots
import -window "$frame" -colors 64 png8:resources/screenshots/windows-main.png
ls -l resources/screenshots/windows-main.png

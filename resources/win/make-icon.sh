#!/usr/bin/env bash
# Remakes kestrel-update.ico (the Windows program's icon IDR_MAINFRAME) from
# the icon art in resources/icons: 16 to 64 pixels as bitmaps, 256 as PNG.
set -euo pipefail
cd "$(dirname "$0")/.."
convert icons/kestrel-update-{16,32,48,64,256}.png win/kestrel-update.ico

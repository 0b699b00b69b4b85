#!/usr/bin/env bash
# Writes the seed corpus (tests/fuzz/corpus): one file per kind of device
# trouble, in the script format of FuzzScript.h. Host I/O events, counted
# from 0 with identification on: 0-1 identification; 2-3 the update's
# read-version; 4-13 the deferred block's erase, answer and 8 packets; then
# 14 per programmed block (erase, answer, 8 packets, write, answer, checksum
# request, answer), the deferred block last; 1918-1919 the release re-read;
# 1920 finish.
set -euo pipefail
out=${1:-"$(dirname "$0")/corpus"}
mkdir -p "$out"

byte() { for b in "$@"; do printf "\\x$(printf %02x "$b")"; done; }
gap() { byte $(($1 & 255)) $(($1 >> 8)); }  # events that pass before the next action

# Setup byte only: clean runs of each kind of device.
byte 0x00 >"$out/clean-update"
byte 0x04 >"$out/downgrade-refused"
byte 0x05 >"$out/downgrade-with-shift"
byte 0x06 >"$out/release-none"
byte 0x08 >"$out/foreign-product"
# Setup byte, then records: gap, action (write % 3, read % 6), [mask length, mask].
{ byte 0x00; gap 1; byte 2; } >"$out/identification-silent"
{ byte 0x10; gap 1; byte 3; } >"$out/no-identification-version-late"
{ byte 0x00; gap 27; byte 4 9 0 0 0 0 0 1 0 0 0; } >"$out/block0-checksum-altered"
{ byte 0x00; gap 15; byte 3; } >"$out/block0-erase-answer-late"
# Block 117 expects checksum 0, as zero-filled acknowledgements would fake.
{ byte 0x00; gap 1649; byte 3; } >"$out/block117-write-answer-late"
{ byte 0x00; gap 1651; byte 3; } >"$out/block117-checksum-answer-late"
{ byte 0x00; gap 3; byte 5 9 0 0xA5 0xE1 0x5A 0x1E 0x00 0x9B 0x01 0x40; } >"$out/unsolicited-newer-release"
{ byte 0x00; gap 700; byte 1; } >"$out/write-fails-mid-update"
{ byte 0x00; gap 1917; byte 2; } >"$out/deferred-checksum-silent"
{ byte 0x00; gap 1919; byte 1; } >"$out/reread-fails"
{ byte 0x00; gap 1920; byte 2; } >"$out/unplug-at-finish"
{ byte 0x01; gap 100; byte 4 3 0xFF 0xFF 0xFF; gap 40; byte 3; gap 200; byte 5 0; } >"$out/several-troubles"

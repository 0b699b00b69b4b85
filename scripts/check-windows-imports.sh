#!/usr/bin/env bash
# Fails when a Windows program imports a DLL that is not part of Windows
# itself: every library, SQLite and the C++ runtime among them, is linked in.
#
#   scripts/check-windows-imports.sh PROGRAM.exe...
set -euo pipefail
system_dlls='^(advapi32|bcrypt|comctl32|comdlg32|gdi32|hid|kernel32|msvcrt|odbc32|ole32|oleaut32|setupapi|shell32|shlwapi|user32|uxtheme|version|winmm|ws2_32)\.dll$'
status=0
for program in "$@"; do
  imports=$(x86_64-w64-mingw32-objdump -p "$program" | awk '/DLL Name:/ {print $3}')
  if [[ -z $imports ]]; then
    echo "$program: no imports found" >&2
    status=1
  fi
  for dll in $imports; do
    if ! grep -qiE "$system_dlls" <<<"$dll"; then
      echo "$program: imports $dll, which Windows does not have" >&2
      status=1
    fi
  done
  echo "$program: $(tr '\n' ' ' <<<"$imports")"
done
exit $status

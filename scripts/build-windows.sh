#!/usr/bin/env bash
# Cross-builds the Windows program with mingw-w64 into build-windows/:
# kestrel-update.exe (the window, one file importing only system DLLs) and
# the tests, which run under wine through CTest.
#
#   scripts/build-windows.sh             build
#   scripts/build-windows.sh --package   build, then the installer and the .zip
#
# With --package and a certificate (KESTREL_SIGN_PKCS12 and its password,
# scripts/sign-windows.sh) the programs, the installer and its uninstaller
# are signed; without one they are not, and the script says so.
set -euo pipefail
cd "$(dirname "$0")/.."

package=""
[[ "${1:-}" == "--package" ]] && package=1

scripts/install-deps.sh --windows
sqlite_dir=$(scripts/fetch-sqlite.sh)

if [[ -n "$package" ]]; then
  # Before the build: a wrong password fails at once.
  # shellcheck source=scripts/sign-windows.sh
  source scripts/sign-windows.sh
  sign_windows_begin
fi

export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR=1
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-mingw64.cmake" \
  -DCMAKE_BUILD_TYPE=MinSizeRel -DKESTREL_WERROR=ON -DKESTREL_SQLITE_AMALGAMATION_DIR="$sqlite_dir" \
  "${launcher[@]}" >/dev/null
cmake --build build-windows -j"${KESTREL_JOBS:-2}"

exe=build-windows/src/win32/kestrel-update.exe
stripped=$(mktemp)
x86_64-w64-mingw32-strip -o "$stripped" "$exe"
echo "$exe: $(stat -c %s "$exe") bytes, $(stat -c %s "$stripped") stripped"
rm -f "$stripped"

if [[ -n "$package" ]]; then
  (cd build-windows && cpack -G "NSIS;ZIP" >/dev/null) || { sign_windows_failures; exit 1; }
  ls -l build-windows/kestrel-update-*-win64.{exe,zip}
fi

#!/usr/bin/env bash
# Builds every artifact a user downloads into dist/, with a SHA256SUMS file:
# the Debian packages (kestrel-update-common, kestrel-update and, where the
# command line is part of the build, kestrel-update-cli), and, where the
# Windows build exists (scripts/build-windows.sh), its installer and zip.
#
#   scripts/package.sh              everything
#   scripts/package.sh --deb-only   only the Debian packages
#
# The Debian packages are built in build-pkg/ with Debian's own compiler
# flags (dpkg-buildflags, all hardening on) and stripped.
set -euo pipefail
cd "$(dirname "$0")/.."

deb_only=""
[[ "${1:-}" == "--deb-only" ]] && deb_only=1

scripts/install-deps.sh --package

build="build-pkg"
dist=dist
rm -rf "$dist" "$build/packages"
mkdir -p "$dist"

flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKESTREL_BUILD_UI=ON -DKESTREL_BUILD_TESTS=OFF -DKESTREL_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="$(flags CXXFLAGS) $(flags CPPFLAGS)" \
  -DCMAKE_C_FLAGS="$(flags CFLAGS) $(flags CPPFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" >/dev/null
cmake --build "$build"
(cd "$build" && cpack -G DEB >/dev/null)
cp "$build"/packages/*.deb "$dist"/

if [[ -z "$deb_only" && -x scripts/build-windows.sh ]]; then
  scripts/build-windows.sh --package
  shopt -s nullglob
  windows=(build-windows/*.exe build-windows/*.zip)
  shopt -u nullglob
  if [[ ${#windows[@]} -eq 0 ]]; then
    echo "package.sh: the Windows build left no installer or zip in build-windows/" >&2
    exit 1
  fi
  cp "${windows[@]}" "$dist"/
fi

(
  cd "$dist"
  artifacts=(*)
  sha256sum -- "${artifacts[@]}" >SHA256SUMS
)
echo "Artifacts in $dist/:"
(cd "$dist" && ls -l --time-style=+ -- *)

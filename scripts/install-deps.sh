#!/usr/bin/env bash
# Installs what building and running Kestrel Update needs, from Debian's
# packages; with --test, also what the tests, sanitizer runs, benchmarks and
# the end-to-end virtual machine need. Quiet and quick when all is there.
#
#   scripts/install-deps.sh             build and run
#   scripts/install-deps.sh --package   also build the Debian packages
#   scripts/install-deps.sh --test      build, run, package and test
#   scripts/install-deps.sh --windows   cross-build for Windows, test under wine,
#                                       package (scripts/build-windows.sh)
set -euo pipefail

with_tests=""
with_packaging=""
with_windows=""
for arg in "$@"; do
  case "$arg" in
    --test) with_tests=1 with_packaging=1 ;;
    --package) with_packaging=1 ;;
    --windows) with_windows=1 ;;
    *) echo "usage: $0 [--package] [--test] [--windows]" >&2; exit 2 ;;
  esac
done

packages=(
  g++ cmake ninja-build pkg-config
  libhidapi-dev
  libsystemd-dev
  # watch's udev monitor: a board taken as its node appears
  libudev-dev
  # the command line's history of update attempts
  libsqlite3-dev
  # its forwarding to the line's PostgreSQL server (--record)
  libpq-dev
  qt6-base-dev
  # the command line: argument parsing and --json (header-only)
  libcli11-dev nlohmann-json3-dev
)
if [[ -n "$with_windows" ]]; then
  packages+=(
    g++-mingw-w64-x86-64-posix
    # GoogleTest's sources, built for Windows with the tests
    googletest
    # running and testing it: wine, its fonts, a display without a screen;
    # OCR reads the window's texts back from the screen at 150% and 200%
    wine wine64 fonts-wine xvfb xdotool tesseract-ocr
    # the installer and the portable .zip; their Authenticode signatures
    # (scripts/sign-windows.sh); the signing test's throwaway certificates
    # and time-stamp server, unzip for a look into the .zip
    nsis zip osslsigncode openssl python3 unzip
    # the wine run in the end-to-end virtual machine (scripts/vm/): its
    # Linux side is a test program of the plain build; udev in the guest
    libgtest-dev qemu-system-x86 busybox-static udev
    # forwarding over ODBC under wine, against a server the test starts:
    # wine's 64-bit odbc32 calls the host's 64-bit unixODBC and its
    # PostgreSQL driver
    unixodbc odbc-postgresql postgresql
  )
fi
# npm fetches SQLite's source for the Windows build (scripts/fetch-sqlite.sh);
# the machine's own npm serves as well as Debian's.
if [[ -n "$with_windows" ]] && ! command -v npm >/dev/null; then
  packages+=(npm)
fi
if [[ -n "$with_packaging" ]]; then
  # CPack's Debian generator: dpkg-shlibdeps and dpkg-buildflags, file
  packages+=(dpkg-dev file)
fi
if [[ -n "$with_tests" ]]; then
  packages+=(
    # checks of the packages and their metadata; man and col for the checks
    # of the manual pages and of the commands the README and docs/ show
    lintian appstream desktop-file-utils groff-base man-db bsdextrautils
    libgtest-dev libgmock-dev libbenchmark-dev
    # sanitizer runs and the fuzzer
    clang libclang-rt-dev
    # the end-to-end test's virtual machine (scripts/vm/); udev for its USB
    # run, where systemd-udevd applies the project's rule in the guest
    qemu-system-x86 busybox-static udev
    # the record server's tests and benchmark start a server of their own;
    # the Windows build's ODBC link is tested on Linux too, through unixODBC
    # and Debian's PostgreSQL driver
    postgresql unixodbc-dev odbc-postgresql
    # the history report rendered by a real browser, headless
    chromium
    # the benchmark measures each whole process's memory through /usr/bin/time
    time
    # the sleep lock's test: a private bus with a mock logind
    dbus-daemon python3-dbusmock
    # the window through a screen reader's eyes: the accessibility bus and
    # registry, their Python client, a display without a screen
    at-spi2-core python3-pyatspi xvfb
    # static checks (scripts/lint.sh)
    clang-format clang-tidy cppcheck shellcheck
  )
fi
# Extra packages for a profile, e.g. KESTREL_EXTRA_PACKAGES="xvfb" scripts/install-deps.sh
if [[ -n "${KESTREL_EXTRA_PACKAGES:-}" ]]; then
  read -r -a extra <<<"$KESTREL_EXTRA_PACKAGES"
  packages+=("${extra[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [[ ${#missing[@]} -gt 0 ]]; then
  # shellcheck source=scripts/apt-wait.sh
  source "$(dirname "$0")/apt-wait.sh"
  sudo=()
  if [[ $(id -u) -ne 0 ]]; then
    sudo=(sudo)
  fi
  # apt-get's words go to a log, shown only when the install fails.
  log_dir=${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/kestrel-update
  mkdir -p "$log_dir"
  log=$log_dir/install-deps.log
  : >"$log"
  echo "Installing: ${missing[*]}"
  if ! apt_wait_get "$log" "${sudo[@]}" update -q ||
    ! apt_wait_get "$log" "${sudo[@]}" install -y -q --no-install-recommends "${missing[@]}"; then
    echo "Installing the packages failed; apt-get's output ($log):" >&2
    cat "$log" >&2
    exit 1
  fi
  echo "Installed ${#missing[@]} package(s) (apt-get's output: $log)"
fi

# Debian's kernel for that virtual machine, kept in a cache, never installed.
# Without it the end-to-end test skips (fails in CI); nothing else needs it.
if [[ -n "$with_tests" || -n "$with_windows" ]]; then
  "$(dirname "$0")/vm/fetch-kernel.sh" || echo "warning: no kernel for the end-to-end test's virtual machine" >&2
fi

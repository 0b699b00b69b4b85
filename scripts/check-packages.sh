#!/usr/bin/env bash
# The "packages" stage of scripts/test.sh: builds the Debian packages
# (scripts/package.sh --deb-only), checks them and their metadata, installs
# them on this machine, runs what they installed, purges them and checks that
# nothing they installed is left. Needs root (or sudo) for apt-get and dpkg.
#
#   KESTREL_PROBE_PLUGINS=<dir>  Qt plugin folder holding the start-up probe
#                                (bench/plugins of a build with benchmarks):
#                                the window must paint its first frame
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --test
sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"

fail() {
  echo "check-packages: $*" >&2
  exit 1
}

scripts/package.sh --deb-only
mapfile -t debs < <(ls dist/*.deb)
mapfile -t names < <(for deb in "${debs[@]}"; do dpkg-deb -f "$deb" Package; done)
echo "packages: ${names[*]}"
for required in kestrel-update-common kestrel-update; do
  [[ " ${names[*]} " == *" $required "* ]] || fail "no $required package in dist/"
done

echo "-- lintian (errors fail; warnings are shown)"
lintian --fail-on error "${debs[@]}"

echo "-- metadata"
appstreamcli validate --no-net resources/io.kestrel.Update.metainfo.xml
desktop-file-validate resources/kestrel-update.desktop
# Both pages, also the one of a program not built yet: groff must not warn.
for page in build-pkg/man/*.1; do
  warnings=$(groff -man -ww -z "$page" 2>&1)
  [[ -z "$warnings" ]] || fail "$page: $warnings"
done

echo "-- install"
# A run that stopped half-way may have left them installed.
DEBIAN_FRONTEND=noninteractive $sudo apt-get purge -y -qq "${names[@]}" >/dev/null 2>&1 || true
# Paths of the packages that are not on the machine yet: all must go with the purge.
mapfile -t new_paths < <(for deb in "${debs[@]}"; do dpkg-deb -c "$deb"; done |
  awk '{ sub(/^\./, "", $6); sub(/\/$/, "", $6); print $6 }' | sort -u |
  while read -r path; do [[ -e "$path" || -L "$path" ]] || echo "$path"; done)
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${debs[@]/#/./}" >/dev/null
cleanup() { DEBIAN_FRONTEND=noninteractive $sudo apt-get purge -y -qq "${names[@]}" >/dev/null 2>&1 || true; }
trap cleanup EXIT

# The paths dpkg says it installed.
declare -A installed=()
while read -r path; do [[ -z "$path" ]] || installed[$path]=1; done < <(dpkg -L "${names[@]}")
for path in "${new_paths[@]}"; do
  [[ -n "${installed[$path]:-}" ]] || fail "$path is in a package but not in dpkg -L"
  [[ -e "$path" ]] || fail "$path was not installed"
done

echo "-- installed files"
rule=/usr/lib/udev/rules.d/70-kestrel-update.rules
[[ -f "$rule" ]] || fail "no udev rule at $rule"
grep -q 'ATTRS{idVendor}=="2f24", ATTRS{idProduct}=="0001", TAG+="uaccess"' "$rule" || fail "$rule does not grant the seat access"
for file in /usr/bin/kestrel-update /usr/share/man/man1/kestrel-update.1.gz \
  /usr/share/metainfo/io.kestrel.Update.metainfo.xml /usr/share/applications/kestrel-update.desktop; do
  [[ -e "$file" ]] || fail "$file is missing"
done
file /usr/bin/kestrel-update | grep ', stripped' >/dev/null || fail "/usr/bin/kestrel-update is not stripped"
appstreamcli validate --no-net /usr/share/metainfo/io.kestrel.Update.metainfo.xml >/dev/null
man -l /usr/share/man/man1/kestrel-update.1.gz 2>/dev/null | grep -- '--simulate' >/dev/null || fail "the man page does not render"

echo "-- run the installed programs"
# --version and --help need no display.
version=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM timeout 10 /usr/bin/kestrel-update --version)
[[ "$version" == "kestrel-update 0.1.0"* ]] || fail "kestrel-update --version printed '$version'"
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM timeout 10 /usr/bin/kestrel-update --help | grep -- '--simulate' >/dev/null ||
  fail "kestrel-update --help does not list --simulate"

# The window starts, paints, stays up and ends cleanly.
if [[ -n "${KESTREL_PROBE_PLUGINS:-}" ]]; then
  out=$(QT_QPA_PLATFORM=offscreen QT_PLUGIN_PATH="$KESTREL_PROBE_PLUGINS" QT_QPA_GENERIC_PLUGINS=kestrelstartupprobe \
    KESTREL_PROBE_STAY_MS=2000 timeout 20 /usr/bin/kestrel-update --simulate) || fail "the window did not end cleanly"
  [[ "$out" == *"kestrel-startup-probe: shown"* ]] || fail "the window never painted: '$out'"
else
  QT_QPA_PLATFORM=offscreen /usr/bin/kestrel-update --simulate &
  pid=$!
  sleep 2
  kill -0 "$pid" 2>/dev/null || fail "the window ended within 2 s"
  kill -TERM "$pid"
  wait "$pid" || true
fi

if [[ " ${names[*]} " == *" kestrel-update-cli "* ]]; then
  [[ -e /usr/share/man/man1/kestrel-update-cli.1.gz ]] || fail "no man page for kestrel-update-cli"
  timeout 10 /usr/bin/kestrel-update-cli --version | grep '0\.1\.0' >/dev/null || fail "kestrel-update-cli --version"
  timeout 20 /usr/bin/kestrel-update-cli --simulate list >/dev/null || fail "kestrel-update-cli --simulate list"
  # The command line needs no Qt.
  if ldd /usr/bin/kestrel-update-cli | grep libQt >/dev/null; then
    fail "kestrel-update-cli links Qt"
  fi
fi

echo "-- purge"
trap - EXIT
DEBIAN_FRONTEND=noninteractive $sudo apt-get purge -y -qq "${names[@]}" >/dev/null
for name in "${names[@]}"; do
  if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep installed >/dev/null; then
    fail "$name is still installed"
  fi
done
for path in "${new_paths[@]}"; do
  [[ ! -e "$path" && ! -L "$path" ]] || fail "$path is left after the purge"
done
echo "packages: ok (${#new_paths[@]} paths installed and removed)"

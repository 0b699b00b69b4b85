#!/usr/bin/env bash
# Installs what building, running and testing Kestrel Update needs, from
# Debian's packages. Quiet and quick when everything is already there.
set -euo pipefail

packages=(
  clang libclang-rt-dev
  g++ cmake ninja-build pkg-config
  libhidapi-dev
  qt6-base-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)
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
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=""
if [[ $(id -u) -ne 0 ]]; then
  sudo="sudo"
fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

#!/usr/bin/env bash
# Fetches Debian's kernel for the end-to-end test's virtual machine into a
# cache folder (see common.sh): the kernel image, its HID modules, those
# the wine run's guest shares the host's files with (virtio, 9p, overlayfs)
# and those the USB run's guest makes its Kestrels with (USB core, the dummy
# device controller, configfs gadgets), taken out of the package with
# dpkg-deb. Nothing is installed and /boot is never
# touched. Quiet and quick when the cache already holds a kernel.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=common.sh
source "$here/common.sh"

vm_kernel_ready && vm_kernel_has_share_modules && vm_kernel_has_usb_modules && exit 0

# Two clones installing at once fetch it once.
mkdir -p "$KESTREL_VM_CACHE"
exec 9>"$KESTREL_VM_CACHE/.lock"
flock 9
vm_kernel_ready && vm_kernel_has_share_modules && vm_kernel_has_usb_modules && exit 0

for tool in apt-get apt-cache dpkg-deb tar; do
  if ! command -v "$tool" >/dev/null; then
    echo "fetch-kernel: $tool is missing; the end-to-end test will be skipped" >&2
    exit 1
  fi
done

# shellcheck source=scripts/apt-wait.sh
source "$here/../apt-wait.sh"
sudo=()
if [[ $(id -u) -ne 0 ]] && command -v sudo >/dev/null; then
  sudo=(sudo)
fi
# apt-get's words go to a log, shown only when the fetch fails.
log=$KESTREL_VM_CACHE/fetch-kernel.log
: >"$log"
failed() {
  echo "fetch-kernel: $*; apt-get's output ($log):" >&2
  cat "$log" >&2
  exit 1
}
# Another install may hold the lists' lock: wait for it (apt-wait.sh).
refresh_lists() {
  if [[ $(id -u) -eq 0 || ${#sudo[@]} -gt 0 ]]; then
    apt_wait_get "$log" "${sudo[@]}" update -q || failed "apt-get update failed"
  fi
}

# linux-image-amd64 only depends on the current kernel package.
kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}'
}
package=$(kernel_package)
if [[ -z $package ]]; then
  refresh_lists
  package=$(kernel_package)
fi
if [[ -z $package ]]; then
  echo "fetch-kernel: apt knows no linux-image-amd64" >&2
  exit 1
fi
version=${package#linux-image-}

stage=$(mktemp -d "$KESTREL_VM_CACHE/.fetch.XXXXXX")
trap 'rm -rf "$stage"' EXIT

echo "Fetching $package for the end-to-end test's virtual machine"
# Stale lists name a file the mirror no longer has: refresh once and retry.
# A download takes no lock of the package manager's.
if ! (cd "$stage" && apt-get download -q "$package" >>"$log" 2>&1); then
  refresh_lists
  package=$(kernel_package)
  version=${package#linux-image-}
  (cd "$stage" && apt-get download -q "$package" >>"$log" 2>&1) || failed "cannot download $package"
fi
deb=$(find "$stage" -maxdepth 1 -name '*.deb' | head -n 1)

dpkg-deb --fsys-tarfile "$deb" |
  tar -x -C "$stage" --wildcards './boot/vmlinuz-*' './lib/modules/*/kernel/drivers/hid/*' \
    './lib/modules/*/kernel/drivers/virtio/*' './lib/modules/*/kernel/net/9p/*' \
    './lib/modules/*/kernel/fs/9p/*' './lib/modules/*/kernel/fs/netfs/*' \
    './lib/modules/*/kernel/fs/fscache/*' './lib/modules/*/kernel/fs/overlayfs/*' \
    './lib/modules/*/kernel/drivers/usb/core/*' './lib/modules/*/kernel/drivers/usb/common/*' \
    './lib/modules/*/kernel/drivers/usb/gadget/*' './lib/modules/*/kernel/fs/configfs/*'
rm -f "$deb"

dest="$stage/linux-$version"
mkdir -p "$dest"
mv "$stage"/boot/vmlinuz-* "$dest/vmlinuz"
mv "$stage"/lib/modules/*/kernel "$dest/modules"

# Under software emulation unpacking the compressed kernel costs the guest
# about ten seconds on every boot. Unpack it once here; qemu boots the plain
# ELF kernel through its PVH entry point. Kept only if that entry point is
# there; otherwise the compressed image boots as it is.
offset=$(LC_ALL=C grep -obUaP '\xFD7zXZ\x00' "$dest/vmlinuz" | head -n 1 | cut -d: -f1 || true)
if [[ -n $offset ]] && command -v xz >/dev/null && command -v readelf >/dev/null; then
  tail -c +"$((offset + 1))" "$dest/vmlinuz" | xz -dc 2>/dev/null >"$dest/vmlinux" || true
  # Note 0x12 of the "Xen" owner: the PVH entry point.
  if ! readelf -n "$dest/vmlinux" 2>/dev/null | grep 'Unknown note type: (0x00000012)' >/dev/null; then
    rm -f "$dest/vmlinux"
  fi
fi

rm -rf "$KESTREL_VM_CACHE/linux-$version"
mv "$dest" "$KESTREL_VM_CACHE/linux-$version"
ln -sfn "linux-$version" "$KESTREL_VM_KERNEL_DIR"
echo "Kernel for the virtual machine: $KESTREL_VM_CACHE/linux-$version"

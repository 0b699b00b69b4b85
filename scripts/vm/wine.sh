# shellcheck shell=bash
# Uses run-e2e.sh's here, work, root, tests, bridge, skip and add_module, and
# sets its wine_qemu_args.
# shellcheck disable=SC2154,SC2034
# The wine mode of run-e2e.sh (sourced by it): the guest runs the Windows
# test program under the host's own wine. Rather than copying wine into the
# initramfs, the guest mounts the host's /usr and /etc read-only over
# virtio-9p and works in a chroot on them; the Windows program and the bridge
# come in a third share, and a wine prefix made once here in a fourth, with
# a writable overlay in the guest (scripts/vm/guest-wine.sh).

# A wine prefix for the guest, made once per work folder: wine's HID bus
# without SDL (wine 8 never starts its hidraw side when SDL's start fails for
# lack of libSDL2) and without taking over input devices. Its fonts, which
# Debian's wine does not find on its own, are copied in.
wine_vm_prefix() {
  local prefix=$1
  [[ -f $prefix/.kestrel-ready ]] && return 0
  command -v wine >/dev/null || return 1
  rm -rf "$prefix"
  mkdir -p "$prefix"
  (
    export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    unset DISPLAY
    timeout 120 wineboot -i >/dev/null 2>&1
    mkdir -p "$prefix/drive_c/windows/Fonts"
    cp /usr/share/wine/fonts/* "$prefix/drive_c/windows/Fonts/" 2>/dev/null || true
    local key='HKLM\System\CurrentControlSet\Services\winebus'
    timeout 60 wine reg add "$key" /v "Enable SDL" /t REG_DWORD /d 0 /f >/dev/null 2>&1
    timeout 60 wine reg add "$key" /v "DisableInput" /t REG_DWORD /d 1 /f >/dev/null 2>&1
    # The registry reaches its files when the server ends.
    timeout 60 wineserver -k 2>/dev/null || true
    timeout 60 wineserver -w 2>/dev/null || true
  ) || return 1
  grep -q '"Enable SDL"=dword:00000000' "$prefix/system.reg" || return 1
  touch "$prefix/.kestrel-ready"
}

# Lays out the shares ($work/share: the program and the bridge; the prefix
# in $work/prefix), adds
# the guest's script and modules to the initramfs at $root and sets
# wine_qemu_args. Skips (through run-e2e.sh's skip) when wine is missing.
wine_vm_prepare() {
  local share="$work/share"
  command -v wine >/dev/null || skip "wine not found (scripts/install-deps.sh --windows installs it)"
  [[ -x /usr/lib/systemd/systemd-udevd || -x /lib/systemd/systemd-udevd ]] ||
    skip "systemd-udevd not found (Debian package udev; scripts/install-deps.sh --windows installs it)"
  vm_kernel_has_share_modules || skip "the kernel in $KESTREL_VM_CACHE has no 9p or overlayfs modules (scripts/vm/fetch-kernel.sh fetches them)"
  mkdir -p "$share"
  if ! wine_vm_prefix "$work/prefix"; then
    echo "FAIL: cannot make the wine prefix in $work/prefix"
    exit 1
  fi
  # An old layout's copy of the prefix (it is 700 MB: shared, not copied).
  rm -rf "$share/prefix"
  cp "$tests" "$share/wine_vm_tests.exe"
  cp "$bridge" "$share/kestrel_uhid_bridge"
  cp "$here/guest-wine.sh" "$root/bin/kestrel-wine-run"
  chmod +x "$root/bin/kestrel-wine-run"
  local module
  for module in virtio_pci 9pnet_virtio 9p overlay; do
    add_module "$module"
  done
  wine_qemu_args=(
    -virtfs "local,path=/usr,mount_tag=usr,security_model=none,readonly=on"
    -virtfs "local,path=/etc,mount_tag=etc,security_model=none,readonly=on"
    -virtfs "local,path=$share,mount_tag=kestrel,security_model=none,readonly=on"
    -virtfs "local,path=$work/prefix,mount_tag=prefix,security_model=none,readonly=on"
  )
}

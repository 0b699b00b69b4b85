# shellcheck shell=bash
# Uses run-e2e.sh's here, root, skip, add_program and add_module.
# shellcheck disable=SC2154
# The USB mode of run-e2e.sh (sourced by it): the guest's Kestrels are real
# USB devices. The dummy device controller (two of them: two Kestrels at
# once) connects configfs HID gadgets, which kestrel_usb_bridge makes and
# serves through /dev/hidgN, to the guest's own USB host side, where usbhid
# and hid-generic give them hidraw nodes. systemd-udevd runs with the
# project's rule, so that the tests can see what the rule does to a node
# (scripts/vm/guest-usb.sh).

usb_vm_prepare() {
  local udevadm
  udevadm=$(PATH=$PATH:/usr/bin:/bin:/usr/sbin:/sbin command -v udevadm || true)
  [[ -n $udevadm ]] || skip "udevadm not found (Debian package udev; scripts/install-deps.sh --test installs it)"
  vm_kernel_has_usb_modules ||
    skip "the kernel in $KESTREL_VM_CACHE has no USB gadget modules (scripts/vm/fetch-kernel.sh fetches them)"
  # systemd-udevd is udevadm under another name.
  add_program "$udevadm" bin/udevadm
  ln -s udevadm "$root/bin/systemd-udevd"
  mkdir -p "$root/etc/udev/rules.d"
  cp "$here/../../resources/70-kestrel-update.rules" "$root/etc/udev/rules.d/"
  # A mark on every hidraw node udev has handled, set after the project's
  # rule: udev keeps nothing about a node no rule touched, so without it a
  # node the rule rightly left alone looks like one udev never saw.
  echo 'SUBSYSTEM=="hidraw", ENV{KESTREL_E2E_HANDLED}="1"' >"$root/etc/udev/rules.d/99-kestrel-e2e-handled.rules"
  cp "$here/guest-usb.sh" "$root/bin/kestrel-usb-run"
  chmod +x "$root/bin/kestrel-usb-run"
  add_module usbhid
  add_module usb_f_hid
  add_module dummy_hcd num=2
}

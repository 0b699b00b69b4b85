#!/bin/busybox sh
# shellcheck shell=dash
# The USB run inside the guest (run-e2e.sh --usb), started by its init once
# the modules are loaded: configfs for the gadgets, systemd-udevd with the
# project's rule, then the USB tests. Exits with the tests' status.

fail() { echo "kestrel-usb-run: $*"; exit 1; }

mount -t configfs configfs /sys/kernel/config || fail "cannot mount configfs"
for udc in dummy_udc.0 dummy_udc.1; do
  [ -e /sys/class/udc/$udc ] || fail "no device controller $udc (dummy_hcd num=2)"
done
mkdir -p /run
mount -t tmpfs -o mode=0755 tmpfs /run || fail "no tmpfs for /run"
/bin/systemd-udevd --daemon || fail "systemd-udevd did not start"
# What was there before udevd, as at boot; then nothing is left pending.
udevadm trigger --action=add
udevadm settle --timeout=30 || fail "udev did not settle"

# Sanitizer options and test arguments handed over by the host.
[ -f /etc/kestrel/env ] && . /etc/kestrel/env
cli=""
[ -x /bin/kestrel-update-cli ] && cli=--cli=/bin/kestrel-update-cli
echo "kestrel-usb-run: starting the USB tests at uptime $(cut -d' ' -f1 /proc/uptime)s"
# The arguments are words on one line, split on purpose.
# shellcheck disable=SC2046,SC2086
/bin/usb_vm_tests --bridge=/bin/kestrel_usb_bridge $cli --gtest_color=no $(cat /etc/kestrel/test-args)
status=$?
echo "kestrel-usb-run: the USB tests exited with $status at uptime $(cut -d' ' -f1 /proc/uptime)s"
udevadm control --exit
exit $status

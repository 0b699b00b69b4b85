#!/bin/busybox sh
# shellcheck shell=dash
# PID 1 of the end-to-end test's virtual machine. Loads the modules, runs
# the guest tests and powers off. The host reads the one result line from
# the serial console.

/bin/busybox mkdir -p /proc /sys /dev /tmp
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

uptime_s() { cut -d' ' -f1 /proc/uptime; }

finish() {
  echo "KESTREL-E2E-RESULT: $1 uptime=$(uptime_s)s"
  sync
  poweroff -f
  # Should power-off fail, PID 1 ending panics the kernel, which reboots,
  # which qemu (-no-reboot) takes as the end.
  exit 1
}

echo "KESTREL-E2E-GUEST-UP uptime=$(uptime_s)s"

# One module a line, its parameters after its name (split on purpose).
# shellcheck disable=SC2086
while read -r module params; do
  insmod "/lib/modules/$module" $params || finish "FAIL (cannot load $module)"
done </etc/kestrel/modules
[ -c /dev/uhid ] || finish "FAIL (no /dev/uhid after loading uhid)"

# The USB run (run-e2e.sh --usb) has a script of its own.
if [ -x /bin/kestrel-usb-run ]; then
  /bin/kestrel-usb-run
  status=$?
  [ "$status" -eq 0 ] && finish "PASS"
  finish "FAIL (the USB run exited with $status)"
fi

# The wine run (run-e2e.sh --wine) has a script of its own.
if [ -x /bin/kestrel-wine-run ]; then
  /bin/kestrel-wine-run
  status=$?
  [ "$status" -eq 0 ] && finish "PASS"
  finish "FAIL (the wine run exited with $status)"
fi

# Sanitizer options and test arguments handed over by the host.
[ -f /etc/kestrel/env ] && . /etc/kestrel/env
# The command line is there when the host put it in.
cli=""
[ -x /bin/kestrel-update-cli ] && cli=--cli=/bin/kestrel-update-cli
# The arguments are words on one line, split on purpose.
# shellcheck disable=SC2046,SC2086
/bin/hidraw_vm_tests --bridge=/bin/kestrel_uhid_bridge $cli --gtest_color=no $(cat /etc/kestrel/test-args)
status=$?
if [ "$status" -eq 0 ]; then
  finish "PASS"
fi
finish "FAIL (guest tests exited with $status)"

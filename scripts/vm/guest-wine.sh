#!/bin/busybox sh
# shellcheck shell=dash
# The wine run inside the guest (run-e2e.sh --wine), started by its init once
# the modules are loaded: a chroot on the host's /usr and /etc (virtio-9p,
# read-only), the prefix with a writable overlay, udev, the bridge behind two
# named pipes, then the Windows test program under wine. Exits with the
# program's status, or non-zero when the bridge ended badly.

new=/newroot
fail() { echo "kestrel-wine-run: $*"; exit 1; }

mkdir -p $new
mount -t tmpfs -o mode=0755 tmpfs $new || fail "no tmpfs"
mkdir -p $new/usr $new/etc $new/kestrel $new/kestrel-prefix $new/proc $new/sys $new/dev $new/run $new/tmp $new/root $new/var/tmp
for link in bin lib lib64 sbin; do
  ln -s usr/$link $new/$link
done
# Host files do not change during the run: cache them in the guest.
for tag in usr etc kestrel prefix; do
  dir=$new/$tag
  [ $tag = prefix ] && dir=$new/kestrel-prefix
  mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=262144 $tag $dir ||
    fail "cannot mount the host's $tag over 9p"
done
mount -t proc proc $new/proc
mount -t sysfs sysfs $new/sys
mount -t devtmpfs devtmpfs $new/dev
chmod 1777 $new/tmp $new/var/tmp

# Wine writes to its prefix: an overlay on the shared one.
mkdir -p $new/tmp/overlay/upper $new/tmp/overlay/work $new/root/prefix
mount -t overlay overlay \
  -o lowerdir=$new/kestrel-prefix,upperdir=$new/tmp/overlay/upper,workdir=$new/tmp/overlay/work \
  $new/root/prefix || fail "cannot lay the overlay on the wine prefix"

in_root() { chroot $new /usr/bin/env -i PATH=/usr/bin:/usr/sbin HOME=/root "$@"; }

# Without a udev daemon a device plugged in later never reaches SetupAPI:
# wine's bus hears of hidraw nodes through udev.
in_root /usr/lib/systemd/systemd-udevd --daemon || fail "systemd-udevd did not start"

# The bridge's input and output as named pipes; this script holds the input
# open, so that the bridge never sees its end before the program sends quit.
pipes=$new/tmp/kestrel
mkdir -p $pipes
mkfifo $pipes/bridge.in $pipes/bridge.out
chroot $new /kestrel/kestrel_uhid_bridge <$pipes/bridge.in >$pipes/bridge.out &
bridge=$!
exec 3>$pipes/bridge.in

# Sanitizer options and test arguments handed over by the host.
[ -f /etc/kestrel/env ] && . /etc/kestrel/env
echo "kestrel-wine-run: starting wine_vm_tests.exe under wine at uptime $(cut -d' ' -f1 /proc/uptime)s"
# Its output goes through a pipe: on the serial console wine would act as
# a terminal and lay out its text with cursor movements. Without address
# randomisation, as on the host (scripts/wine-env.sh says why).
# The arguments are words on one line, split on purpose.
# shellcheck disable=SC2046
{
  in_root WINEPREFIX=/root/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
    /usr/bin/setarch --addr-no-randomize /usr/bin/wine /kestrel/wine_vm_tests.exe --gtest_color=no \
    '--bridge-in=Z:\tmp\kestrel\bridge.in' '--bridge-out=Z:\tmp\kestrel\bridge.out' \
    $(cat /etc/kestrel/test-args) </dev/null 2>&1
  echo $? >/tmp/wine-status
} | tr -d '\r'
status=$(cat /tmp/wine-status)
echo "kestrel-wine-run: wine_vm_tests.exe exited with $status at uptime $(cut -d' ' -f1 /proc/uptime)s"

# The program ends the bridge with "quit"; should it not have, end it here.
exec 3>&-
bridge_status=""
for _ in $(seq 50); do
  if ! kill -0 $bridge 2>/dev/null; then
    wait $bridge
    bridge_status=$?
    break
  fi
  sleep 0.1
done
if [ -z "$bridge_status" ]; then
  kill -KILL $bridge 2>/dev/null
  fail "kestrel_uhid_bridge did not exit"
fi
[ "$bridge_status" -eq 0 ] || fail "kestrel_uhid_bridge exited with $bridge_status"
exit "$status"

#!/usr/bin/env bash
# The end-to-end test through a real kernel. Builds a small initramfs
# (busybox, Debian's hid, hid-generic and uhid modules, the two guest
# programs and the shared libraries they need), boots Debian's kernel on it
# under qemu, and reads the guest's result line from the serial console.
#
#   run-e2e.sh --work-dir DIR --tests PATH --bridge PATH [-- guest test args]
#
# Exit: 0 passed, 1 failed, 77 skipped because the virtual machine cannot
# start here (no qemu, no static busybox, or no kernel fetched). With
# KESTREL_VM_REQUIRED=1 (the default when CI=true) a skip is a failure, so a
# broken install step cannot hide behind it.
# KESTREL_VM_TIMEOUT bounds the whole boot and test (seconds, default 300).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=common.sh
source "$here/common.sh"

work="" tests="" bridge=""
test_args=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --work-dir) work=$2; shift 2 ;;
    --tests) tests=$2; shift 2 ;;
    --bridge) bridge=$2; shift 2 ;;
    --) shift; test_args=("$@"); break ;;
    *) echo "run-e2e: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [[ -z $work || ! -x $tests || ! -x $bridge ]]; then
  echo "usage: run-e2e.sh --work-dir DIR --tests PATH --bridge PATH [-- guest test args]" >&2
  exit 2
fi

required=${KESTREL_VM_REQUIRED:-}
if [[ -z $required && ${CI:-} == true ]]; then
  required=1
fi
skip() {
  echo "SKIPPED: the virtual machine cannot start: $1"
  if [[ $required == 1 ]]; then
    echo "FAIL: KESTREL_VM_REQUIRED=1 does not allow skipping"
    exit 1
  fi
  exit 77
}

qemu=$(command -v qemu-system-x86_64 || true)
[[ -n $qemu ]] || skip "qemu-system-x86_64 not found (Debian package qemu-system-x86; scripts/install-deps.sh --test installs it)"
busybox=""
for candidate in /bin/busybox /usr/bin/busybox; do
  [[ -x $candidate ]] && busybox=$candidate && break
done
[[ -n $busybox ]] || skip "busybox not found (Debian package busybox-static; scripts/install-deps.sh --test installs it)"
vm_kernel_ready || skip "no kernel in $KESTREL_VM_CACHE (scripts/vm/fetch-kernel.sh fetches it; scripts/install-deps.sh --test runs that)"

# --- initramfs ---------------------------------------------------------------
mkdir -p "$work"
work=$(cd "$work" && pwd)
root="$work/root"
rm -rf "$root"
mkdir -p "$root"/{bin,dev,proc,sys,tmp,etc/kestrel,lib/modules}

# Copies a program and every shared library ldd names (with the loader) to
# the same paths inside the initramfs. A static program has none.
add_program() {
  local program=$1 dest=$2
  cp "$program" "$root/$dest"
  local lib
  while read -r lib; do
    [[ -n $lib && ! -e "$root$lib" ]] || continue
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done < <(ldd "$program" 2>/dev/null | awk '$2 == "=>" && $3 ~ /^\// {print $3} $1 ~ /^\// {print $1}')
}
add_program "$busybox" bin/busybox
add_program "$tests" bin/hidraw_vm_tests
add_program "$bridge" bin/kestrel_uhid_bridge
cp "$here/guest-init.sh" "$root/init"
chmod +x "$root/init"

# Modules with their dependencies first, as named in each module's modinfo.
moddir="$KESTREL_VM_KERNEL_DIR/modules"
loaded=()
add_module() {
  local name=$1 file stem plain loaded_name
  for loaded_name in "${loaded[@]}"; do
    [[ $loaded_name == "$name" ]] && return 0
  done
  file=$(find "$moddir" \( -name "$name.ko*" -o -name "${name//-/_}.ko*" -o -name "${name//_/-}.ko*" \) | head -n 1)
  if [[ -z $file ]]; then
    echo "FAIL: module $name is not in $moddir" >&2
    exit 1
  fi
  stem=$(basename "$file")
  plain="$root/lib/modules/${stem%%.ko*}.ko"
  case $file in
    *.ko.xz) xz -dc "$file" >"$plain" ;;
    *.ko.zst) zstd -qdc "$file" >"$plain" ;;
    *.ko.gz) gzip -dc "$file" >"$plain" ;;
    *) cp "$file" "$plain" ;;
  esac
  local dep
  for dep in $(tr '\0' '\n' <"$plain" | sed -n 's/^depends=//p' | tr ',' ' '); do
    add_module "$dep"
  done
  loaded+=("$name")
  basename "$plain" >>"$root/etc/kestrel/modules"
}
: >"$root/etc/kestrel/modules"
for module in hid hid-generic uhid; do
  add_module "$module"
done

# Test arguments and the sanitizers' options, if the host has any set.
printf '%s ' "${test_args[@]}" >"$root/etc/kestrel/test-args"
: >"$root/etc/kestrel/env"
# A suppressions file they name goes into the guest at the same path.
for name in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS TSAN_OPTIONS; do
  value=${!name:-}
  [[ -n $value ]] || continue
  printf 'export %s=%q\n' "$name" "$value" >>"$root/etc/kestrel/env"
  IFS=: read -r -a options <<<"$value"
  for option in "${options[@]}"; do
    file=${option#suppressions=}
    if [[ $option == suppressions=* && -f $file ]]; then
      mkdir -p "$root$(dirname "$file")"
      cp "$file" "$root$file"
    fi
  done
done

initrd="$work/initrd.cpio.gz"
(cd "$root" && find . | "$busybox" cpio -o -H newc -R 0:0 2>/dev/null | gzip -1 >"$initrd")

# --- boot --------------------------------------------------------------------
kernel_dir=$(readlink -f "$KESTREL_VM_KERNEL_DIR")
kernel="$kernel_dir/vmlinuz"
[[ -f "$kernel_dir/vmlinux" ]] && kernel="$kernel_dir/vmlinux"
accel=(-accel tcg -cpu max)
accel_name="software emulation (TCG)"
if [[ -r /dev/kvm && -w /dev/kvm ]]; then
  accel=(-accel kvm -cpu host)
  accel_name="KVM"
fi
vm_timeout=${KESTREL_VM_TIMEOUT:-300}
console="$work/console.log"

echo "Booting $(basename "$kernel_dir") under $accel_name, at most ${vm_timeout}s"
start=$(date +%s%N)
status=0
# -no-reboot: a guest that panics or reboots ends qemu instead of looping.
timeout --kill-after=10 "$vm_timeout" "$qemu" \
  -nodefaults -no-user-config -nographic -serial stdio -monitor none \
  "${accel[@]}" -smp 1 -m 512 -no-reboot \
  -kernel "$kernel" -initrd "$initrd" \
  -append "console=ttyS0 panic=-1 quiet loglevel=3 mitigations=off" \
  </dev/null >"$console" 2>&1 || status=$?
elapsed_ms=$((($(date +%s%N) - start) / 1000000))

# The guest's own lines; terminal control sequences and CRs stripped.
sed -e 's/\x1b\[[0-9;?]*[a-zA-Z]//g' -e 's/\r$//' "$console"
echo "---"
wall=$(printf '%d.%03d' $((elapsed_ms / 1000)) $((elapsed_ms % 1000)))
up=$(sed -n 's/.*KESTREL-E2E-GUEST-UP uptime=\([0-9.]*\)s.*/\1/p' "$console" | head -n 1)
result=$(grep -a -m 1 'KESTREL-E2E-RESULT:' "$console" | tr -d '\r' || true)
echo "Virtual machine: ${wall}s wall, guest up after ${up:-?}s, result line: ${result:-none}"

if [[ $status -eq 124 || $status -eq 137 ]]; then
  echo "FAIL: the virtual machine did not finish within ${vm_timeout}s"
  exit 1
fi
if [[ -z $up ]]; then
  echo "FAIL: the guest never reached its init (qemu exit status $status)"
  exit 1
fi
if [[ $result == *"KESTREL-E2E-RESULT: PASS"* ]]; then
  echo "PASS"
  exit 0
fi
echo "FAIL: ${result:-the guest ended without a result line}"
exit 1

#!/usr/bin/env bash
# The end-to-end test through a real kernel. Builds a small initramfs
# (busybox, Debian's hid, hid-generic and uhid modules, the two guest
# programs and the shared libraries they need), boots Debian's kernel on it
# under qemu, and reads the guest's result line from the serial console.
#
#   run-e2e.sh --work-dir DIR --tests PATH --bridge PATH [--cli PATH] [-- guest test args]
#   run-e2e.sh --wine --work-dir DIR --tests wine_vm_tests.exe --bridge PATH [-- ...]
#   run-e2e.sh --usb --work-dir DIR --tests usb_vm_tests --bridge kestrel_usb_bridge [--cli PATH] [-- ...]
#
# --cli adds kestrel-update-cli, which the guest tests then run as a program.
# --usb: the Kestrels are real USB devices in the guest (configfs HID
# gadgets on the dummy device controller, reached through usbhid), with
# systemd-udevd and the project's udev rule (scripts/vm/guest-usb.sh).
# --wine: the Windows test program under the host's wine in the guest, over
# wine's HID stack (scripts/vm/wine.sh, scripts/vm/guest-wine.sh).
#
# Exit: 0 passed, 1 failed, 77 skipped because the virtual machine cannot
# start here (no qemu, no static busybox, or no kernel fetched). With
# KESTREL_VM_REQUIRED=1 (the default when CI=true) a skip is a failure, so a
# broken install step cannot hide behind it.
# KESTREL_VM_ACCEL: auto (default; KVM, falling back to software emulation
# when KVM fails), kvm or tcg. KESTREL_VM_BOOT_TIMEOUT and KESTREL_VM_TIMEOUT
# bound each boot until the guest's init and in all (seconds; below).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=common.sh
source "$here/common.sh"

work="" tests="" bridge="" cli="" wine_mode="" usb_mode=""
test_args=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --work-dir) work=$2; shift 2 ;;
    --tests) tests=$2; shift 2 ;;
    --bridge) bridge=$2; shift 2 ;;
    --cli) cli=$2; shift 2 ;;
    --wine) wine_mode=1; shift ;;
    --usb) usb_mode=1; shift ;;
    --) shift; test_args=("$@"); break ;;
    *) echo "run-e2e: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [[ -z $work || ! -x $tests || ! -x $bridge || ( -n $cli && ! -x $cli ) || ( -n $wine_mode && -n $usb_mode ) ]]; then
  echo "usage: run-e2e.sh --work-dir DIR --tests PATH --bridge PATH [--cli PATH] [-- guest test args]" >&2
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

# The guest under software emulation on the 2-core build machine, with other
# builds running (scripts/vm/README.md, Time): from qemu's start to the guest's init
# 3-9 s, 16 s at worst; the whole run 10-22 s, 66 s at worst in the
# AddressSanitizer build. The bounds are about three and two times the worst.
# A working KVM starts the kernel well within 10 s; one that does not is no
# faster than software emulation, which takes over.
# The wine run (scripts/vm/README.md, Time): about 45 s alone under software
# emulation, most of it wine starting; its bound is about four times that.
# The USB run (scripts/vm/README.md, Through real USB): 27-51 s under software
# emulation, most of it the updates at USB's pace; its bound is about
# three and a half times the worst.
run_bound_s=${KESTREL_VM_TIMEOUT:-120}
[[ -z $wine_mode && -z $usb_mode ]] || run_bound_s=${KESTREL_VM_TIMEOUT:-180}
init_bound_s=${KESTREL_VM_BOOT_TIMEOUT:-45}
kvm_init_bound_s=${KESTREL_VM_BOOT_TIMEOUT:-10}
for bound in "$run_bound_s" "$init_bound_s"; do
  if [[ ! $bound =~ ^[1-9][0-9]*$ ]]; then
    echo "run-e2e: KESTREL_VM_TIMEOUT and KESTREL_VM_BOOT_TIMEOUT are whole seconds, not '$bound'" >&2
    exit 2
  fi
done

# /dev/kvm opening is no proof that KVM works: some hosts' KVM cannot emulate
# an instruction this kernel uses. "auto" tries KVM and falls back to
# software emulation when qemu cannot start it, reports a KVM internal error,
# or the guest does not reach its init in time.
kvm_device=${KESTREL_VM_KVM_DEVICE:-/dev/kvm}
accel_mode=${KESTREL_VM_ACCEL:-auto}
case $accel_mode in
  kvm) accel=kvm why="KESTREL_VM_ACCEL=kvm" ;;
  tcg) accel=tcg why="KESTREL_VM_ACCEL=tcg" ;;
  auto)
    if [[ -r $kvm_device && -w $kvm_device ]]; then
      accel=kvm why="$kvm_device opens; software emulation if KVM fails"
    else
      accel=tcg why="$kvm_device is missing or not usable here"
    fi
    ;;
  *)
    echo "run-e2e: KESTREL_VM_ACCEL is kvm, tcg or auto, not '$accel_mode'" >&2
    exit 2
    ;;
esac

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
if [[ -n $usb_mode ]]; then
  add_program "$tests" bin/usb_vm_tests
  add_program "$bridge" bin/kestrel_usb_bridge
  [[ -z $cli ]] || add_program "$cli" bin/kestrel-update-cli
elif [[ -z $wine_mode ]]; then
  add_program "$tests" bin/hidraw_vm_tests
  add_program "$bridge" bin/kestrel_uhid_bridge
  [[ -z $cli ]] || add_program "$cli" bin/kestrel-update-cli
fi
cp "$here/guest-init.sh" "$root/init"
chmod +x "$root/init"

# Modules with their dependencies first, as named in each module's modinfo;
# one a line in the guest's list, with the parameters given after the name.
moddir="$KESTREL_VM_KERNEL_DIR/modules"
loaded=()
add_module() {
  local name=$1 file stem plain loaded_name
  shift
  local params="$*"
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
  echo "$(basename "$plain")${params:+ $params}" >>"$root/etc/kestrel/modules"
}
: >"$root/etc/kestrel/modules"
for module in hid hid-generic uhid; do
  add_module "$module"
done
wine_qemu_args=()
vm_memory=512
tcg_cpu=max
if [[ -n $wine_mode ]]; then
  # shellcheck source=wine.sh
  source "$here/wine.sh"
  wine_vm_prepare
  vm_memory=1536
  # Software emulation applies SMAP to the stack reads of an iretq from user
  # mode, which wine returns from its system calls with: the guest kernel
  # would kill wine on its first one.
  tcg_cpu=max,-smap
fi
if [[ -n $usb_mode ]]; then
  # shellcheck source=usb.sh
  source "$here/usb.sh"
  usb_vm_prepare
fi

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
console="$work/console.log"

# now_ms: milliseconds since the epoch, without a fork.
now_ms() {
  local t=${EPOCHREALTIME//[!0-9]/}
  now=$((10#$t / 1000))
}
seconds() { printf '%d.%03d' $(($1 / 1000)) $(($1 % 1000)); }

qemu_pid=""
stop_qemu_now() {
  if [[ -n $qemu_pid ]]; then
    kill -KILL "$qemu_pid" 2>/dev/null || true
    wait "$qemu_pid" 2>/dev/null || true
    qemu_pid=""
  fi
}
trap stop_qemu_now EXIT
trap 'stop_qemu_now; exit 143' TERM INT HUP

# Boots once under $1 (kvm or tcg), the guest having $2 ms to reach its init
# and $3 ms for everything, and copies qemu's output (the serial console and
# qemu's own messages) to $4 line by line as it comes, so that a broken
# accelerator is seen at once: after "KVM internal error" qemu pauses the
# guest and would wait forever. Sets boot_outcome (exited, kvm-error,
# no-init, timeout), boot_why (the line or the bound), qemu_status,
# init_ms (until the guest's init spoke, if it did) and elapsed_ms.
boot() {
  local accel=$1 init_bound=$2 run_bound=$3 log=$4
  local accel_args=(-accel tcg -cpu "$tcg_cpu")
  [[ $accel == kvm ]] && accel_args=(-accel kvm -cpu host)
  local fifo="$work/qemu.out"
  rm -f "$fifo"
  mkfifo "$fifo"
  # -no-reboot: a guest that panics or reboots ends qemu instead of looping.
  "$qemu" -nodefaults -no-user-config -nographic -serial stdio -monitor none \
    "${accel_args[@]}" -smp 1 -m "$vm_memory" -no-reboot \
    -kernel "$kernel" -initrd "$initrd" "${wine_qemu_args[@]}" \
    -append "console=ttyS0 panic=-1 quiet loglevel=3 mitigations=off" \
    </dev/null >"$fifo" 2>&1 &
  qemu_pid=$!
  local in out
  exec {in}<"$fifo" {out}>"$log"
  rm -f "$fifo"

  local start now deadline line partial="" text up="" stopping="" killed="" left eof
  now_ms
  start=$now
  boot_outcome=exited boot_why="" init_ms=""
  # Ends qemu (TERM, then KILL if it lingers) and keeps reading until its
  # output closes.
  stop_boot() {
    boot_outcome=$1 boot_why=$2
    kill -TERM "$qemu_pid" 2>/dev/null || true
    stopping=$((now + 5000))
  }
  while true; do
    now_ms
    if [[ -n $stopping ]]; then
      deadline=$stopping
    elif [[ -z $up ]] && ((init_bound < run_bound)); then
      deadline=$((start + init_bound))
    else
      deadline=$((start + run_bound))
    fi
    if ((now >= deadline)); then
      if [[ -n $killed ]]; then
        break
      elif [[ -n $stopping ]]; then
        kill -KILL "$qemu_pid" 2>/dev/null || true
        killed=1 stopping=$((now + 5000))
      elif [[ -z $up ]] && ((init_bound < run_bound)); then
        stop_boot no-init "the guest did not reach its init within $((init_bound / 1000))s"
      else
        stop_boot timeout "the virtual machine did not finish within $((run_bound / 1000))s"
      fi
      continue
    fi
    left=$((deadline - now))
    eof=""
    if IFS= read -r -t "$(seconds "$left")" -u "$in" line; then
      text=$partial$line partial=""
      printf '%s\n' "$text" >&"$out"
    else
      # Either the bound came first or the output ended; a line may be half
      # read either way.
      (($? > 128)) || eof=1
      partial+=$line
      text=$partial
      [[ -z $eof || -z $partial ]] || printf '%s' "$partial" >&"$out"
    fi
    now_ms
    if [[ -z $up && $text == *KESTREL-E2E-GUEST-UP* ]]; then
      up=1
      init_ms=$((now - start))
    fi
    if [[ -z $stopping && $text == *"KVM internal error"* ]]; then
      stop_boot kvm-error "KVM internal error${text#*KVM internal error}"
    fi
    [[ -z $eof ]] || break
  done
  exec {in}<&- {out}>&-
  qemu_status=0
  wait "$qemu_pid" || qemu_status=$?
  qemu_pid=""
  now_ms
  elapsed_ms=$((now - start))
}

accel_title() { [[ $1 == kvm ]] && echo "KVM" || echo "software emulation (TCG)"; }

while true; do
  init_bound=$init_bound_s
  [[ $accel == kvm && $accel_mode == auto ]] && init_bound=$kvm_init_bound_s
  echo "Booting $(basename "$kernel_dir") under $(accel_title "$accel") ($why)," \
    "init within ${init_bound}s, all within ${run_bound_s}s"
  boot "$accel" $((init_bound * 1000)) $((run_bound_s * 1000)) "$console"
  if [[ $accel == kvm ]]; then
    kvm_failure=""
    case $boot_outcome in
      kvm-error) kvm_failure=${boot_why//$'\r'/} ;;
      no-init) kvm_failure=$boot_why ;;
      exited)
        [[ -n $init_ms ]] ||
          kvm_failure="qemu ended with status $qemu_status before the guest started: $(grep -av '^\s*$' "$console" | tail -n 1 | tr -d '\r')"
        ;;
    esac
    if [[ -n $kvm_failure ]]; then
      echo "KVM failed after $(seconds "$elapsed_ms")s: $kvm_failure"
      mv "$console" "$work/console-kvm.log"
      if [[ $accel_mode == auto ]]; then
        echo "(qemu's output under KVM is in $work/console-kvm.log)"
        accel=tcg why="KVM failed: ${kvm_failure:0:80}"
        continue
      fi
      sed -e 's/\x1b\[[0-9;?]*[a-zA-Z]//g' -e 's/\r$//' -e '40q' "$work/console-kvm.log"
      echo "---"
      echo "FAIL: KVM does not work here (KESTREL_VM_ACCEL=kvm forbids software emulation)"
      exit 1
    fi
  fi
  break
done

# The guest's own lines; terminal control sequences and CRs stripped.
sed -e 's/\x1b\[[0-9;?]*[a-zA-Z]//g' -e 's/\r$//' "$console"
echo "---"
up=$(sed -n 's/.*KESTREL-E2E-GUEST-UP uptime=\([0-9.]*\)s.*/\1/p;T;q' "$console")
result=$(grep -a -m 1 'KESTREL-E2E-RESULT:' "$console" | tr -d '\r' || true)
init_wall="?"
[[ -z $init_ms ]] || init_wall=$(seconds "$init_ms")
echo "Virtual machine under $(accel_title "$accel"): $(seconds "$elapsed_ms")s wall, init after" \
  "${init_wall}s wall (guest uptime ${up:-?}s), result line: ${result:-none}"

if [[ $boot_outcome == timeout || $boot_outcome == no-init ]]; then
  echo "FAIL: $boot_why"
  exit 1
fi
if [[ -z $up ]]; then
  echo "FAIL: the guest never reached its init (qemu exit status $qemu_status)"
  exit 1
fi
if [[ $result == *"KESTREL-E2E-RESULT: PASS"* ]]; then
  echo "PASS"
  exit 0
fi
echo "FAIL: ${result:-the guest ended without a result line}"
exit 1

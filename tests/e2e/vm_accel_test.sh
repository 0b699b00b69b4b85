#!/usr/bin/env bash
# How scripts/vm/run-e2e.sh chooses between KVM and software emulation, with
# a fake qemu-system-x86_64 that acts out a working, a broken or a missing KVM
# and a guest that passes, hangs or never starts. Each case checks the exit
# code, the order of accelerators qemu was started with, the reason printed,
# and that no qemu is left running.
#
#   vm_accel_test.sh RUN_E2E_SCRIPT
#
# Exit: 0 all cases passed, 1 a case failed, 77 skipped (no busybox, which
# the script needs to pack the initramfs).
set -uo pipefail
run_e2e=$1

busybox=""
for candidate in /bin/busybox /usr/bin/busybox; do
  [[ -x $candidate ]] && busybox=$candidate && break
done
if [[ -z $busybox ]]; then
  echo "SKIPPED: busybox not found (scripts/install-deps.sh --test installs it)"
  exit 77
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A kernel cache, guest programs and /dev/kvm stand-ins that only need to
# exist: the fake qemu boots none of them.
mkdir -p "$tmp/cache/current/modules" "$tmp/bin"
: >"$tmp/cache/current/vmlinuz"
for module in hid hid-generic uhid; do
  : >"$tmp/cache/current/modules/$module.ko"
done
printf '#!/bin/sh\nexit 0\n' >"$tmp/guest-program"
chmod +x "$tmp/guest-program"
: >"$tmp/kvm"

# The fake qemu: logs its accelerator and pid, then plays the part that
# FAKE_KVM or FAKE_TCG names.
cat >"$tmp/bin/qemu-system-x86_64" <<'EOF'
#!/usr/bin/env bash
accel=""
while [[ $# -gt 0 ]]; do
  [[ $1 == -accel ]] && accel=$2
  shift
done
echo "$accel $$" >>"$FAKE_LOG"
part=$FAKE_TCG
[[ $accel == kvm ]] && part=$FAKE_KVM
up() { echo "KESTREL-E2E-GUEST-UP uptime=0.50s"; }
internal_error() {
  # As qemu shows it: the firmware's line still open, qemu's own message on
  # stderr, then the guest paused for good.
  printf 'SeaBIOS (version 1.16.2-debian-1.16.2-1)\r\nBooting from ROM..'
  printf 'KVM internal error. Suberror: 1\nemulation failure\n' >&2
  exec sleep 600
}
case $part in
  pass) up; echo "KESTREL-E2E-RESULT: PASS uptime=1.00s" ;;
  fail) up; echo "KESTREL-E2E-RESULT: FAIL (guest tests exited with 1) uptime=1.00s" ;;
  internal-error) internal_error ;;
  internal-error-late) up; echo "[ RUN      ] HidrawVm.Identifies"; internal_error ;;
  no-start) echo "qemu-system-x86_64: failed to initialize kvm: Permission denied" >&2; exit 1 ;;
  silent) exec sleep 600 ;;
  hang-after-init) up; exec sleep 600 ;;
  *) echo "fake qemu: no part '$part'" >&2; exit 3 ;;
esac
EOF
chmod +x "$tmp/bin/qemu-system-x86_64"

failures=0
# check NAME ACCEL KVM_PART TCG_PART EXPECTED_EXIT EXPECTED_ACCELERATORS EXPECTED_TEXT [VAR=VALUE...]
check() {
  local name=$1 accel=$2 kvm=$3 tcg=$4 want_exit=$5 want_order=$6 want_text=$7
  shift 7
  local log="$tmp/$name.qemu" out="$tmp/$name.out" status order pid leftover=""
  : >"$log"
  # The bounds are kept long unless a case sets them, so that a case can only
  # pass through the path it names; timeout stops a script that hangs.
  env PATH="$tmp/bin:$PATH" KESTREL_VM_CACHE="$tmp/cache" KESTREL_VM_KVM_DEVICE="$tmp/kvm" \
    KESTREL_VM_REQUIRED=1 KESTREL_VM_ACCEL="$accel" KESTREL_VM_TIMEOUT=300 KESTREL_VM_BOOT_TIMEOUT=300 \
    FAKE_LOG="$log" FAKE_KVM="$kvm" FAKE_TCG="$tcg" "$@" \
    timeout --kill-after=5 30 bash "$run_e2e" --work-dir "$tmp/work-$name" \
    --tests "$tmp/guest-program" --bridge "$tmp/guest-program" >"$out" 2>&1
  status=$?
  order=$(awk '{printf "%s%s", sep, $1; sep=" "}' "$log")
  while read -r _ pid; do
    if kill -0 "$pid" 2>/dev/null; then
      leftover+=" $pid"
      kill -KILL "$pid" 2>/dev/null
    fi
  done <"$log"

  local problems=()
  [[ $status -eq $want_exit ]] || problems+=("exit $status, expected $want_exit")
  [[ $order == "$want_order" ]] || problems+=("qemu started with '$order', expected '$want_order'")
  grep -qF -- "$want_text" "$out" || problems+=("no '$want_text' in the output")
  [[ -z $leftover ]] || problems+=("qemu still running:$leftover")
  if [[ ${#problems[@]} -eq 0 ]]; then
    echo "ok   $name"
    return
  fi
  failures=$((failures + 1))
  echo "FAIL $name: $(printf '%s; ' "${problems[@]}")"
  sed 's/^/    | /' "$out"
}

# A broken KVM: qemu's message alone must bring software emulation, at once
# (the boot bounds are 300 s here, the case's own limit 30 s).
check kvm-internal-error auto internal-error pass 0 "kvm tcg" \
  "under software emulation (TCG) (KVM failed: KVM internal error. Suberror: 1)"
check kvm-internal-error-during-tests auto internal-error-late pass 0 "kvm tcg" \
  "under software emulation (TCG) (KVM failed: KVM internal error. Suberror: 1)"
check kvm-cannot-start auto no-start pass 0 "kvm tcg" \
  "qemu ended with status 1 before the guest started: qemu-system-x86_64: failed to initialize kvm"
check kvm-silent auto silent pass 0 "kvm tcg" \
  "(KVM failed: the guest did not reach its init within 2s)" KESTREL_VM_BOOT_TIMEOUT=2
check kvm-works auto pass silent 0 "kvm" \
  "Virtual machine under KVM"
check no-kvm-device auto pass pass 0 "tcg" \
  "/nonexistent/kvm is missing or not usable here" KESTREL_VM_KVM_DEVICE=/nonexistent/kvm
# Forced: no fallback either way.
check forced-kvm-broken kvm internal-error pass 1 "kvm" \
  "FAIL: KVM does not work here (KESTREL_VM_ACCEL=kvm forbids software emulation)"
check forced-tcg tcg pass pass 0 "tcg" \
  "under software emulation (TCG) (KESTREL_VM_ACCEL=tcg)"
check unknown-accel hvf pass pass 2 "" \
  "KESTREL_VM_ACCEL is kvm, tcg or auto, not 'hvf'"
# The guest's own failures stay failures; a hang is ended by the bounds.
check guest-fails auto fail pass 1 "kvm" \
  "FAIL: KESTREL-E2E-RESULT: FAIL (guest tests exited with 1)"
check guest-hangs tcg pass hang-after-init 1 "tcg" \
  "FAIL: the virtual machine did not finish within 2s" KESTREL_VM_TIMEOUT=2
check guest-never-starts tcg pass silent 1 "tcg" \
  "FAIL: the guest did not reach its init within 1s" KESTREL_VM_BOOT_TIMEOUT=1
check kvm-hangs-after-init auto hang-after-init pass 1 "kvm" \
  "FAIL: the virtual machine did not finish within 2s" KESTREL_VM_TIMEOUT=2

if [[ $failures -gt 0 ]]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "all cases passed"

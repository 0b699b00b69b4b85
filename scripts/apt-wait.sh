# shellcheck shell=bash
# Sourced by the scripts that install or fetch Debian packages: apt-get that
# waits while another install holds the package manager's locks (a fresh
# desktop often runs one at boot) instead of failing at once.
#
#   apt_wait_get LOG [sudo] ARGS...   apt-get ARGS as root (through sudo when
#                                     given), its output appended to LOG;
#                                     waits up to KESTREL_APT_WAIT seconds
#                                     (600) for the locks, saying so once

KESTREL_APT_WAIT=${KESTREL_APT_WAIT:-600}

apt_wait_get() {
  local log=$1
  shift
  local run=()
  if [[ "${1:-}" == sudo ]]; then
    run=(sudo)
    shift
  fi
  # The plain words, to tell a held lock from any other failure; no questions.
  run+=(env LC_ALL=C DEBIAN_FRONTEND=noninteractive apt-get)
  local deadline=$((SECONDS + KESTREL_APT_WAIT)) timeout=0 told="" start status holder
  while true; do
    start=$(($(stat -c %s "$log" 2>/dev/null || echo 0) + 1))
    status=0
    # dpkg's locks apt-get waits for itself once told to; the lists lock
    # (apt-get update) it never waits for.
    "${run[@]}" -o DPkg::Lock::Timeout="$timeout" "$@" >>"$log" 2>&1 || status=$?
    if ((status == 0)) ||
      ! tail -c +"$start" "$log" | grep -Eq 'Could not get lock|Unable to lock|Unable to acquire the dpkg frontend lock'; then
      return "$status"
    fi
    timeout=$((deadline - SECONDS))
    if ((timeout <= 0)); then
      echo "Gave up after ${KESTREL_APT_WAIT} s: another package install still holds the package manager's lock" >&2
      return "$status"
    fi
    if [[ -z $told ]]; then
      holder=$(tail -c +"$start" "$log" | grep -Eom1 'held by process [0-9]+( \([^)]*\))?' || true)
      echo "Waiting up to ${KESTREL_APT_WAIT} s for another package install to finish${holder:+ (the lock is $holder)}" >&2
      told=1
    fi
    sleep 2
  done
}

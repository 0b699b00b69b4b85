#!/usr/bin/env bash
# Authenticode signing of the Windows packages (osslsigncode), driven by
#
#   KESTREL_SIGN_PKCS12          the PKCS#12 file (.p12/.pfx): certificate and key
#   KESTREL_SIGN_PASSWORD        its password, or
#   KESTREL_SIGN_PASSWORD_FILE   a file whose first line is the password
#   KESTREL_SIGN_TIMESTAMP_URL   an RFC 3161 time-stamp server (optional)
#
# Sourced by scripts/build-windows.sh --package: sign_windows_begin checks the
# certificate and its password before anything is built, and leaves the
# password in a file only this user can read, in a private folder removed
# on exit. CPack then signs what it packs (cmake/WindowsSigning.cmake) by
# running this script on each file:
#
#   scripts/sign-windows.sh FILE...   sign in place, after sign_windows_begin
#
# The password never goes on a command line (where ps shows it), into the
# environment of what runs next, or into any output, set -x's trace included.

# The private folder's password file: what osslsigncode and openssl read.
sign_windows_password_file() {
  printf '%s/password' "$KESTREL_SIGN_PRIVATE_DIR"
}

# Run by CPack or makensis, a failure is told to the private folder, and
# scripts/build-windows.sh shows it once CPack has failed: makensis keeps
# what the commands it runs print to itself.
sign_windows_to_file=""

sign_windows_fail() {
  if [[ -n "$sign_windows_to_file" && -d "${KESTREL_SIGN_PRIVATE_DIR:-}" ]]; then
    echo "$*" >>"$KESTREL_SIGN_PRIVATE_DIR/failures"
  else
    echo "$*" >&2
  fi
}

sign_windows_end() {
  if [[ -n "${KESTREL_SIGN_PRIVATE_DIR:-}" ]]; then
    rm -rf -- "$KESTREL_SIGN_PRIVATE_DIR"
    unset KESTREL_SIGN_PRIVATE_DIR
  fi
}

# Prints what signing failed inside CPack, if anything did.
sign_windows_failures() {
  if [[ -n "${KESTREL_SIGN_PRIVATE_DIR:-}" && -s "$KESTREL_SIGN_PRIVATE_DIR/failures" ]]; then
    cat "$KESTREL_SIGN_PRIVATE_DIR/failures" >&2
  fi
  return 0
}

# Checks the certificate and password and readies signing for what runs
# next; without a certificate, says the packages will be unsigned. Sets an
# EXIT trap (and INT and TERM ones, so that it runs then too). Not traced
# under set -x, which would show the password.
sign_windows_begin() {
  local traced="" status=0
  [[ $- != *x* ]] || traced=1
  { set +x; } 2>/dev/null
  sign_windows_check || status=$?
  [[ -z "$traced" ]] || set -x
  return "$status"
}

# sign_windows_begin's work; runs without set -e, so each step checks.
sign_windows_check() {
  unset KESTREL_SIGN_PRIVATE_DIR
  if [[ -z "${KESTREL_SIGN_PKCS12:-}" ]]; then
    unset KESTREL_SIGN_PASSWORD
    echo "Not signing: no certificate (KESTREL_SIGN_PKCS12); the Windows programs and installer are unsigned."
    return 0
  fi
  local p12=$KESTREL_SIGN_PKCS12
  if [[ ! -f "$p12" || ! -r "$p12" ]]; then
    sign_windows_fail "no signing certificate at $p12 (KESTREL_SIGN_PKCS12)"
    return 1
  fi
  local password="" have_password=""
  if [[ -n "${KESTREL_SIGN_PASSWORD_FILE:-}" ]]; then
    if [[ -n "${KESTREL_SIGN_PASSWORD+set}" ]]; then
      unset KESTREL_SIGN_PASSWORD
      sign_windows_fail "both KESTREL_SIGN_PASSWORD and KESTREL_SIGN_PASSWORD_FILE are set; set one"
      return 1
    fi
    if [[ ! -f "$KESTREL_SIGN_PASSWORD_FILE" || ! -r "$KESTREL_SIGN_PASSWORD_FILE" ]]; then
      sign_windows_fail "cannot read the password file $KESTREL_SIGN_PASSWORD_FILE (KESTREL_SIGN_PASSWORD_FILE)"
      return 1
    fi
    # The first line, without a line end of either kind.
    IFS= read -r password <"$KESTREL_SIGN_PASSWORD_FILE" || true
    password=${password%$'\r'}
    have_password=1
  elif [[ -n "${KESTREL_SIGN_PASSWORD+set}" ]]; then
    password=$KESTREL_SIGN_PASSWORD
    have_password=1
  fi
  # Nothing started from here on inherits it.
  unset KESTREL_SIGN_PASSWORD
  if [[ -z "$have_password" ]]; then
    sign_windows_fail "no password for the signing certificate $p12: set KESTREL_SIGN_PASSWORD or KESTREL_SIGN_PASSWORD_FILE"
    return 1
  fi

  local private_dir
  if ! private_dir=$(mktemp -d "${TMPDIR:-/tmp}/kestrel-sign.XXXXXX"); then
    sign_windows_fail "cannot make a private folder for signing in ${TMPDIR:-/tmp}"
    return 1
  fi
  export KESTREL_SIGN_PRIVATE_DIR=$private_dir
  trap sign_windows_end EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  # printf is bash's own: the password is no process's argument.
  if ! chmod 700 "$private_dir" || ! (umask 077 && printf '%s' "$password" >"$(sign_windows_password_file)"); then
    password=""
    sign_windows_fail "cannot write to the private folder $private_dir"
    sign_windows_end
    return 1
  fi
  password=""

  # CPack runs in the build folder: the certificate by its full path.
  KESTREL_SIGN_PKCS12=$(realpath -- "$p12")
  export KESTREL_SIGN_PKCS12
  local why
  if ! why=$(openssl pkcs12 -in "$KESTREL_SIGN_PKCS12" -noout -passin "file:$(sign_windows_password_file)" 2>&1) &&
    # Older .pfx files use ciphers OpenSSL 3 keeps in its legacy provider.
    ! openssl pkcs12 -legacy -in "$KESTREL_SIGN_PKCS12" -noout \
      -passin "file:$(sign_windows_password_file)" >/dev/null 2>&1; then
    if grep -qi 'mac verify\|invalid password\|wrong password' <<<"$why"; then
      sign_windows_fail "wrong password for the signing certificate $p12"
    else
      sign_windows_fail "cannot read the signing certificate $p12 as PKCS#12: $(head -1 <<<"$why")"
    fi
    sign_windows_end
    return 1
  fi
  if [[ -n "${KESTREL_SIGN_TIMESTAMP_URL:-}" ]]; then
    export KESTREL_SIGN_TIMESTAMP_URL
    echo "Signing with $p12, time-stamped by $KESTREL_SIGN_TIMESTAMP_URL."
  else
    unset KESTREL_SIGN_TIMESTAMP_URL
    echo "Signing with $p12, without a time-stamp (KESTREL_SIGN_TIMESTAMP_URL): the signatures lapse with the certificate."
  fi
}

# Signs one .exe or .dll in place (SHA-256), time-stamped when a server is
# named. What osslsigncode says goes to the log, shown only on failure.
sign_windows_file() {
  local file=$1
  if [[ -z "${KESTREL_SIGN_PRIVATE_DIR:-}" || ! -f "$(sign_windows_password_file)" ]]; then
    sign_windows_fail "cannot sign $file: signing was not readied (sign_windows_begin)"
    return 1
  fi
  local signed log
  signed=$(mktemp "$KESTREL_SIGN_PRIVATE_DIR/signed.XXXXXX")
  log=$signed.log
  local timestamp=()
  if [[ -n "${KESTREL_SIGN_TIMESTAMP_URL:-}" ]]; then
    timestamp=(-ts "$KESTREL_SIGN_TIMESTAMP_URL")
  fi
  rm -f "$signed"
  # Bounded: a time-stamp server that does not answer must not hang the build.
  if ! timeout 120 osslsigncode sign -pkcs12 "$KESTREL_SIGN_PKCS12" -readpass "$(sign_windows_password_file)" \
    -h sha256 -n "Kestrel Update" -i "https://kestrel.io/update" "${timestamp[@]}" \
    -in "$file" -out "$signed" >"$log" 2>&1; then
    sign_windows_fail "signing $file failed; osslsigncode said:
$(cat "$log")"
    rm -f "$signed" "$log"
    return 1
  fi
  # In place, keeping the file's mode.
  cat "$signed" >"$file"
  rm -f "$signed" "$log"
  echo "Signed $file"
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  set -euo pipefail
  sign_windows_to_file=1
  if [[ $# -eq 0 ]]; then
    echo "usage: $0 FILE... (after sign_windows_begin in the calling script)" >&2
    exit 2
  fi
  for file in "$@"; do
    sign_windows_file "$file"
  done
fi

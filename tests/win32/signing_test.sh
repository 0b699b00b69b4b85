#!/usr/bin/env bash
# Authenticode signing of the Windows packages, with a throwaway self-signed
# code-signing certificate made here. Run by scripts/test-windows.sh as its
# build step: scripts/build-windows.sh --package first without a certificate
# (the build itself), then with a wrong password, then signed; what it
# leaves in build-windows/ is the signed installer and .zip, which the
# Windows stage then installs. osslsigncode verify, trusting only the
# throwaway certificate, is the judge of every signature.
#
#   tests/win32/signing_test.sh WORK_DIR
#
# WORK_DIR gets the certificate (cert.pem, for checking the installed files
# afterwards) and the test's logs.
set -euo pipefail
work=$(realpath -m "$1")
cd "$(dirname "$0")/../.."
# shellcheck source=scripts/sign-windows.sh
source scripts/sign-windows.sh

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

rm -rf "$work"
mkdir -p "$work"
chmod 700 "$work"
unset KESTREL_SIGN_PKCS12 KESTREL_SIGN_PASSWORD KESTREL_SIGN_PASSWORD_FILE KESTREL_SIGN_TIMESTAMP_URL

# The throwaway certificate: self-signed, for code signing only, two days.
password="right-$(openssl rand -hex 8)"
wrong="wrong-$(openssl rand -hex 8)"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Kestrel Update test signer" \
  -addext "basicConstraints=critical,CA:FALSE" -addext "keyUsage=critical,digitalSignature" \
  -addext "extendedKeyUsage=critical,codeSigning" \
  -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1
printf '%s\n' "$password" >"$work/password"
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" -name "Kestrel Update test signer" \
  -passout "file:$work/password" -out "$work/cert.p12"
# As a file written on Windows would have it.
printf '%s\r\n' "$password" >"$work/password"
printf '%s\n' "$wrong" >"$work/wrong-password"
rm -f "$work/key.pem"
p12=$work/cert.p12

# Neither password may appear in anything the scripts print.
check_no_password() {
  local what=$1 log=$2
  if grep -qF -e "$password" -e "$wrong" "$log"; then
    fail "$what: a password appears in the output"
  fi
}

verify() {
  osslsigncode verify -CAfile "$work/cert.pem" -in "$1" >"$work/verify.log" 2>&1
}

# --- The check before the build, for each way of giving the certificate.
# Each case runs sign_windows_begin in a shell of its own, with TMPDIR in a
# folder of the test's, and checks the outcome, the message, that the
# private folder is gone when that shell ends and that nothing it starts
# inherits the password.
private_root=$work/tmp
mkdir -p "$private_root"
begin_case() {
  local name=$1 want_status=$2 want_text=$3
  shift 3
  local log="$work/begin-$name.log" status=0
  (
    export TMPDIR=$private_root
    for setting in "$@"; do export "${setting?}"; done
    sign_windows_begin || exit
    [[ -n "${KESTREL_SIGN_PRIVATE_DIR:-}" ]] || exit 0
    # Ready to sign: the password only in a file of this user's.
    [[ $(stat -c %a "$KESTREL_SIGN_PRIVATE_DIR") == 700 ]] || echo "private folder not 0700"
    [[ $(stat -c %a "$(sign_windows_password_file)") == 600 ]] || echo "password file not 0600"
    env >"$work/child-env"
    if grep -qF -e "$password" -e "$wrong" "$work/child-env"; then
      echo "the password is in a child's environment"
    fi
    rm -f "$work/child-env"
  ) >"$log" 2>&1 || status=$?
  if [[ $status -ne $want_status ]]; then
    fail "$name: status $status, wanted $want_status"
  fi
  if ! grep -qF -- "$want_text" "$log"; then
    fail "$name: no \"$want_text\""
  fi
  if grep -q "not 0700\|not 0600\|in a child's environment" "$log"; then
    fail "$name: $(grep "not 0700\|not 0600\|in a child's environment" "$log")"
  fi
  check_no_password "$name" "$log"
  if [[ -n "$(ls -A "$private_root")" ]]; then
    fail "$name: left behind: $(ls -A "$private_root")"
    rm -rf "${private_root:?}"/*
  fi
  [[ $status -ne 0 || -n "$(cat "$log")" ]] || fail "$name: said nothing"
}
begin_case no-certificate 0 "Not signing: no certificate (KESTREL_SIGN_PKCS12); the Windows programs and installer are unsigned."
begin_case password 0 "Signing with $p12" KESTREL_SIGN_PKCS12="$p12" KESTREL_SIGN_PASSWORD="$password"
begin_case password-file 0 "Signing with $p12" KESTREL_SIGN_PKCS12="$p12" KESTREL_SIGN_PASSWORD_FILE="$work/password"
begin_case time-stamp 0 "time-stamped by http://127.0.0.1:9/" KESTREL_SIGN_PKCS12="$p12" \
  KESTREL_SIGN_PASSWORD="$password" KESTREL_SIGN_TIMESTAMP_URL=http://127.0.0.1:9/
begin_case wrong-password 1 "wrong password for the signing certificate $p12" \
  KESTREL_SIGN_PKCS12="$p12" KESTREL_SIGN_PASSWORD="$wrong"
begin_case wrong-password-file 1 "wrong password for the signing certificate $p12" \
  KESTREL_SIGN_PKCS12="$p12" KESTREL_SIGN_PASSWORD_FILE="$work/wrong-password"
begin_case no-password 1 "no password for the signing certificate $p12" KESTREL_SIGN_PKCS12="$p12"
begin_case two-passwords 1 "both KESTREL_SIGN_PASSWORD and KESTREL_SIGN_PASSWORD_FILE are set" \
  KESTREL_SIGN_PKCS12="$p12" KESTREL_SIGN_PASSWORD="$password" KESTREL_SIGN_PASSWORD_FILE="$work/password"
begin_case no-such-certificate 1 "no signing certificate at $work/missing.p12" \
  KESTREL_SIGN_PKCS12="$work/missing.p12" KESTREL_SIGN_PASSWORD="$password"
begin_case not-pkcs12 1 "cannot read the signing certificate $work/cert.pem as PKCS#12" \
  KESTREL_SIGN_PKCS12="$work/cert.pem" KESTREL_SIGN_PASSWORD="$password"
begin_case no-password-file 1 "cannot read the password file $work/missing" \
  KESTREL_SIGN_PKCS12="$p12" KESTREL_SIGN_PASSWORD_FILE="$work/missing"

# --- Without a certificate: the build (this is where it is built) goes on,
# says so, and the packages carry no signature.
echo "build-windows.sh --package without a certificate"
if ! scripts/build-windows.sh --package 2>&1 | tee "$work/unsigned.log"; then
  echo "FAIL: the build without a certificate failed" >&2
  exit 1
fi
grep -qF "Not signing: no certificate (KESTREL_SIGN_PKCS12); the Windows programs and installer are unsigned." \
  "$work/unsigned.log" || fail "unsigned build: does not say it is unsigned"
installer=$(ls build-windows/kestrel-update-*-win64.exe)
zip=$(ls build-windows/kestrel-update-*-win64.zip)
verify "$installer" && fail "unsigned build: $installer verifies as signed"

# --- A wrong password: fails at once, before building, and says why.
echo "build-windows.sh --package with a wrong password"
status=0
KESTREL_SIGN_PKCS12=$p12 KESTREL_SIGN_PASSWORD=$wrong \
  scripts/build-windows.sh --package >"$work/wrong.log" 2>&1 || status=$?
[[ $status -ne 0 ]] || fail "wrong password: the build succeeded"
grep -qxF "wrong password for the signing certificate $p12" "$work/wrong.log" ||
  fail "wrong password: no clear message: $(cat "$work/wrong.log")"
grep -q "bytes, .* stripped" "$work/wrong.log" && fail "wrong password: built anyway"
check_no_password "wrong password build" "$work/wrong.log"

# --- Signed, the password from a file: the programs, in the .zip and in
# the installer, the installer and its uninstaller.
echo "build-windows.sh --package with the throwaway certificate"
if ! KESTREL_SIGN_PKCS12=$p12 KESTREL_SIGN_PASSWORD_FILE=$work/password \
  scripts/build-windows.sh --package >"$work/signed.log" 2>&1; then
  cat "$work/signed.log" >&2
  echo "FAIL: the signed build failed" >&2
  exit 1
fi
cat "$work/signed.log"
check_no_password "signed build" "$work/signed.log"
verify "$installer" || fail "$installer: $(cat "$work/verify.log")"
rm -rf "$work/zip"
mkdir "$work/zip"
unzip -q "$zip" -d "$work/zip"
mapfile -t zipped < <(find "$work/zip" -iname '*.exe' -o -iname '*.dll')
[[ ${#zipped[@]} -ge 2 ]] || fail "the .zip holds ${#zipped[@]} programs"
for program in "${zipped[@]}"; do
  verify "$program" || fail "${program#"$work/zip/"} in the .zip: $(cat "$work/verify.log")"
done
# The installer's programs and the uninstaller are checked where they land:
# the Windows stage installs this installer under wine.

((failures == 0)) || { echo "$failures check(s) failed" >&2; exit 1; }
echo "signing: all checks passed"

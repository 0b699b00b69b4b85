#!/usr/bin/env bash
# Authenticode signing of the Windows packages, with a throwaway self-signed
# code-signing certificate and a time-stamp server of its own on loopback
# (timestamp_server.py, openssl ts). Run by scripts/test-windows.sh as its
# build step: scripts/build-windows.sh --package first without a certificate
# (the build itself), then with a wrong password, then signed and
# time-stamped; what it leaves in build-windows/ is the signed installer and
# .zip, which the Windows stage then installs. osslsigncode verify, trusting
# only the throwaway certificates, is the judge of every signature.
#
#   tests/win32/signing_test.sh WORK_DIR
#   tests/win32/signing_test.sh --verify WORK_DIR FILE...
#
# WORK_DIR gets the certificates and the test's logs; --verify checks more
# files against them afterwards (the installed ones).
set -euo pipefail
verify_only=""
if [[ "${1:-}" == "--verify" ]]; then
  verify_only=1
  shift
fi
work=$(realpath -m "$1")
shift
tests_dir=$(realpath "$(dirname "$0")")
cd "$tests_dir/../.."
# shellcheck source=scripts/sign-windows.sh
source scripts/sign-windows.sh

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Signed by the test's certificate, time-stamped by its server.
verify() {
  osslsigncode verify -CAfile "$work/cert.pem" -TSA-CAfile "$work/tsa.pem" -in "$1" >"$work/verify.log" 2>&1 &&
    grep -q "^Timestamp Server Signature verification: ok" "$work/verify.log"
}

if [[ -n "$verify_only" ]]; then
  for file in "$@"; do
    verify "$file" || fail "$file: $(tail -5 "$work/verify.log")"
  done
  ((failures == 0)) || exit 1
  exit 0
fi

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
    [[ -z "${trace:-}" ]] || set -x
    sign_windows_begin || exit
    { set +x; } 2>/dev/null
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
# Traced (set -x): the trace shows the call, never the password.
begin_case traced 0 "+ sign_windows_begin" trace=1 KESTREL_SIGN_PKCS12="$p12" KESTREL_SIGN_PASSWORD="$password"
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
osslsigncode verify -in "$installer" >/dev/null 2>&1 && fail "unsigned build: $installer carries a signature"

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

# --- Signed, the password from a file, time-stamped: the programs, in the
# .zip and in the installer, the installer and its uninstaller.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Kestrel Update test time-stamps" \
  -addext "basicConstraints=critical,CA:FALSE" -addext "keyUsage=critical,digitalSignature" \
  -addext "extendedKeyUsage=critical,timeStamping" \
  -keyout "$work/tsa.key" -out "$work/tsa.pem" >/dev/null 2>&1
echo 01 >"$work/tsa-serial"
cat >"$work/tsa.cnf" <<END
[ tsa ]
default_tsa = test_tsa
[ test_tsa ]
serial = $work/tsa-serial
crypto_device = builtin
signer_cert = $work/tsa.pem
certs = $work/tsa.pem
signer_key = $work/tsa.key
signer_digest = sha256
default_policy = 1.3.6.1.4.1.4146.2.3
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = no
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
END
mkfifo "$work/tsa-port"
python3 "$tests_dir/timestamp_server.py" "$work/tsa.cnf" >"$work/tsa-port" 2>"$work/tsa.log" &
tsa_pid=$!
trap '[[ -z "$tsa_pid" ]] || kill "$tsa_pid" 2>/dev/null || true' EXIT
tsa_port=""
read -r -t 30 tsa_port <"$work/tsa-port" || true
[[ -n "$tsa_port" ]] || { echo "FAIL: the time-stamp server did not start: $(cat "$work/tsa.log")" >&2; exit 1; }

echo "build-windows.sh --package with the throwaway certificate and time-stamps"
if ! KESTREL_SIGN_PKCS12=$p12 KESTREL_SIGN_PASSWORD_FILE=$work/password \
  KESTREL_SIGN_TIMESTAMP_URL=http://127.0.0.1:$tsa_port/ \
  scripts/build-windows.sh --package >"$work/signed.log" 2>&1; then
  cat "$work/signed.log" >&2
  echo "FAIL: the signed build failed" >&2
  exit 1
fi
cat "$work/signed.log"
kill "$tsa_pid"
wait "$tsa_pid" 2>/dev/null || true
tsa_pid=""
check_no_password "signed build" "$work/signed.log"
grep -qF "time-stamped by http://127.0.0.1:$tsa_port/" "$work/signed.log" || fail "signed build: no word of the time-stamps"
verify "$installer" || fail "$installer: $(tail -5 "$work/verify.log")"
rm -rf "$work/zip"
mkdir "$work/zip"
unzip -q "$zip" -d "$work/zip"
mapfile -t zipped < <(find "$work/zip" -iname '*.exe' -o -iname '*.dll')
for program in kestrel-update.exe kestrel-update-cli.exe; do
  grep -q "/$program\$" < <(printf '%s\n' "${zipped[@]}") || fail "no $program in the .zip"
done
for program in "${zipped[@]}"; do
  verify "$program" || fail "${program#"$work/zip/"} in the .zip: $(tail -5 "$work/verify.log")"
done
# The installer's programs and the uninstaller are checked where they land:
# the Windows stage installs this installer under wine.

((failures == 0)) || { echo "$failures check(s) failed" >&2; exit 1; }
echo "signing: all checks passed"

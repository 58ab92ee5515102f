#!/bin/sh
# Signs an executable in place with Authenticode (SHA-256) through osslsigncode.
#   sign.sh PFX EXE
# The password comes from the file named by CORVIDEL_SIGN_PASSFILE, else from the environment
# variable CORVIDEL_SIGN_PASSWORD (empty for a PKCS#12 file without one); it is handed to
# osslsigncode in a private temporary file, never on a command line. CORVIDEL_SIGN_TIMESTAMP_URL,
# when set, adds an RFC 3161 timestamp. OSSLSIGNCODE names the program (default: osslsigncode).
set -eu
pfx=$1
exe=$2
tool=${OSSLSIGNCODE:-osslsigncode}

umask 077
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM
if [ -n "${CORVIDEL_SIGN_PASSFILE:-}" ]; then
  cp "$CORVIDEL_SIGN_PASSFILE" "$tmp/pass"
else
  printf '%s' "${CORVIDEL_SIGN_PASSWORD:-}" >"$tmp/pass"
fi

set -- sign -pkcs12 "$pfx" -readpass "$tmp/pass" -h sha256 -n CORVIDEL
if [ -n "${CORVIDEL_SIGN_TIMESTAMP_URL:-}" ]; then
  set -- "$@" -ts "$CORVIDEL_SIGN_TIMESTAMP_URL"
fi
"$tool" "$@" -in "$exe" -out "$tmp/signed.exe" >"$tmp/log" 2>&1 || {
  cat "$tmp/log" >&2
  echo "sign.sh: could not sign $exe" >&2
  exit 1
}
# Written over in place, so the file keeps its mode.
cat "$tmp/signed.exe" >"$exe"

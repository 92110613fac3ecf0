#!/usr/bin/env bash
# package-build.sh SOURCE_DIR VPACK STUB
# `make package` end to end (tools/make-package): a broken package is refused
# with its diagnostics; the sample is built twice from the release stub with
# no compiler or CMake in reach, once signed; the signature verifies, carries
# the caption as its description and never shows the password; without it the
# two builds are the same bytes.
set -euo pipefail
root=$1
export VPACK=$2
export STUB=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "-- $*"; }
caption='ルメリ物語（パッケージ版のみ） 修正プログラム ver 1.1'

step "a package with an error is refused before building"
cp -r "$root/resources" "$tmp/broken"
rm "$tmp/broken/files/version"
if "$root/tools/make-package" "$tmp/broken" "$tmp/broken.exe" >"$tmp/broken.log" 2>&1; then
  fail "built a package whose payload is missing"
fi
cat "$tmp/broken.log"
grep -qF 'script.txt:23: error: no payload for "version": files/version is missing' "$tmp/broken.log" ||
  fail "the diagnostic is not shown"
[ ! -e "$tmp/broken.exe" ] || fail "an exe was written for a refused package"

step "settings that cannot work are refused before building"
refused() {  # EXPECTED-MESSAGE, then the environment to run make-package with
  local want=$1; shift
  if env "$@" "$root/tools/make-package" "$root/resources" "$tmp/refused.exe" \
    >"$tmp/refused.log" 2>&1; then
    fail "built with $*"
  fi
  grep -qF "$want" "$tmp/refused.log" || { cat "$tmp/refused.log"; fail "no \"$want\" for $*"; }
  [ ! -e "$tmp/refused.exe" ] || fail "$* left an exe"
}
touch "$tmp/some.pfx"
refused "ARCH must be i686 or x86_64" ARCH=arm64
refused "SIGN_CERT needs SIGN_PASS_FILE" SIGN_CERT="$tmp/some.pfx"
refused "SIGN_CERT: $tmp/none.pfx is not a file" SIGN_CERT="$tmp/none.pfx" SIGN_PASS_FILE="$tmp/some.pfx"
refused "STUB: $tmp/none.stub is not a file" STUB="$tmp/none.stub"

# From here on a compiler, a linker or CMake would fail the build: an author
# needs none of them.
mkdir "$tmp/no-tools"
for tool in cmake ninja make cc gcc g++ i686-w64-mingw32-g++ i686-w64-mingw32-windres x86_64-w64-mingw32-windres; do
  printf '#!/bin/sh\necho "%s was run" >&2\nexit 99\n' "$tool" >"$tmp/no-tools/$tool"
  chmod +x "$tmp/no-tools/$tool"
done
export PATH="$tmp/no-tools:$PATH"

step "the sample, unsigned"
"$root/tools/make-package" "$root/resources" "$tmp/one.exe" | tee "$tmp/one.log"
grep -qF "package: $tmp/one.exe (i686, $(stat -c %s "$tmp/one.exe") bytes): 4 payload files (37342 bytes), caption \"$caption\"" \
  "$tmp/one.log" || fail "unexpected summary line"

step "the sample again, signed with a throwaway certificate"
pass=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
printf '%s\n' "$pass" >"$tmp/pass.txt"
printf '%s\n' "$pass" >"$tmp/pass-out.txt"  # openssl reads a second line when both name one file
openssl req -x509 -newkey rsa:2048 -days 2 -subj "/CN=vantroPatch test signer" \
  -keyout "$tmp/key.pem" -out "$tmp/cert.pem" -passout "file:$tmp/pass.txt" 2>/dev/null
openssl pkcs12 -export -inkey "$tmp/key.pem" -in "$tmp/cert.pem" -out "$tmp/cert.pfx" \
  -passin "file:$tmp/pass.txt" -passout "file:$tmp/pass-out.txt"
# A stand-in osslsigncode on PATH records the command line it was given.
mkdir "$tmp/spy"
real=$(command -v osslsigncode)
printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>"%s"\nexec "%s" "$@"\n' "$tmp/argv.log" "$real" >"$tmp/spy/osslsigncode"
chmod +x "$tmp/spy/osslsigncode"
PATH="$tmp/spy:$PATH" SIGN_CERT="$tmp/cert.pfx" SIGN_PASS_FILE="$tmp/pass.txt" \
  "$root/tools/make-package" "$root/resources" "$tmp/signed.exe" >"$tmp/signed.log" 2>&1 || { cat "$tmp/signed.log"; fail "signed build failed"; }
cat "$tmp/signed.log"
grep -qF "package: $tmp/signed.exe (i686, signed, $(stat -c %s "$tmp/signed.exe") bytes): 4 payload files (37342 bytes), caption \"$caption\"" \
  "$tmp/signed.log" || fail "unexpected summary line"
grep -qF -- "$pass" "$tmp/signed.log" "$tmp/argv.log" && fail "the password appears in the log or on a command line"
grep -q -- '-h sha256' "$tmp/argv.log" || fail "not signed with SHA-256"

osslsigncode verify -in "$tmp/signed.exe" -CAfile "$tmp/cert.pem" >"$tmp/verify.log" 2>&1 || { cat "$tmp/verify.log"; fail "signature does not verify"; }
grep -qF "Text description: $caption" "$tmp/verify.log" || fail "the description is not the caption"

osslsigncode remove-signature -in "$tmp/signed.exe" -out "$tmp/unsigned.exe" >/dev/null
cmp "$tmp/one.exe" "$tmp/unsigned.exe" || fail "two builds of one package differ (signature removed)"
echo "ok"

#!/usr/bin/env bash
# The author's kit as an author on an English Windows meets it: made by
# tools/make-kit, unzipped into a fresh folder of the e2e prefix, the sample
# copied to a folder named in Japanese and dropped on the kit's vpack.exe
# (one folder argument: the default stub beside vpack.exe, the default OUT
# beside the folder), all under en_US; the installer it writes must pass the
# typical-run scenario. The kit is made here from this build's x86_64 twins
# of vpack.exe and the stub (the shipped ones are i686, emulated on machines
# without 32-bit support; tests/win/vpack/run32-vpack.sh runs those).
#   kit-typical-run.sh WINE_RUN E2E_PREFIX VPACK_EXE STUB VPDRIVE SCENARIO ARTIFACTS
set -uo pipefail
wine_run=$1 prefix=$2 vpack=$3 stub=$4 vpdrive=$5 scenario=$6 artifacts=$7
root=$(cd "$(dirname "$0")/../../.." && pwd)
export VP_LANG=en_US.UTF-8
fail() { echo "FAIL: $*"; exit 1; }

place=$prefix/drive_c/vp-kit
rm -rf "$place"
mkdir -p "$place"
"$root/tools/make-kit" "$place/kit.zip" "$vpack" "$stub" || fail "make-kit"
python3 -m zipfile -e "$place/kit.zip" "$place" || fail "unzip"
kit=$place/vantroPatch-kit
cp -r "$kit/sample" "$kit/ルメリ物語パッチ"

"$wine_run" --prefix "$prefix" 'C:\vp-kit\vantroPatch-kit\vpack.exe' 'C:\vp-kit\vantroPatch-kit\ルメリ物語パッチ' \
  </dev/null || fail "vpack.exe on the Japanese folder: exit $?"
installer=$kit/ルメリ物語パッチ.exe
[ -f "$installer" ] || fail "no $installer"
# vpdrive takes its arguments in the ANSI code page, which under en_US holds
# no Japanese: it gets the same file under a second, ASCII name.
ln "$installer" "$kit/installer.exe"
"$wine_run" --prefix "$prefix" "$vpdrive" "$scenario" --exe 'C:\vp-kit\vantroPatch-kit\installer.exe' \
  --package "$kit/sample" --artifacts "$artifacts" </dev/null

#!/usr/bin/env bash
# The shipped vpack.exe (i686) once, on the sample, the way e2e32 runs the
# release exe (tests/e2e/run32): under 32-bit Wine on the 32-bit prefix where
# the kernel runs 32-bit programs, else under WoW64 in the 64-bit prefix
# given. It must build the installer the Linux vpack builds from the same
# package and the release stub, byte for byte. Prints which way and the time.
#   run32-vpack.sh I686_BUILD WINE_RUN WOW64_PREFIX LINUX_VPACK SAMPLE
set -uo pipefail
build=$1 wine_run=$2 wow64_prefix=$3 linux=$4 sample=$5
tools=$(cd "$(dirname "$0")/../../../tools" && pwd)
exe=$build/tools/vpack/vpack.exe stub=$build/bin/vantroPatch.stub
for f in "$exe" "$stub"; do
  [ -f "$f" ] || { echo "run32-vpack: $f is missing: build the release first (make i686)"; exit 1; }
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

how=0
"$tools/runs-32bit-natively" >/dev/null || how=$?
[ "$how" -lt 2 ] || { echo "run32-vpack: install 32-bit Wine (wine32:i386) with tools/bootstrap"; exit 1; }
if [ "$how" = 0 ]; then
  export VP_WINE_ARCH=win32
  prefix=$build/wineprefix32
  way="32-bit Wine on $prefix"
else
  export VP_WINE_ARCH=win64
  prefix=$wow64_prefix
  way="WoW64 in the 64-bit prefix $prefix (32-bit programs are emulated here)"
fi
export VP_LANG=ja_JP.UTF-8
"$linux" build "$sample" -o "$scratch/linux.exe" --stub "$stub" >/dev/null || exit 1
begin=$(date +%s.%N)
"$wine_run" --prefix "$prefix" "$exe" build "Z:$sample" -o "Z:$scratch/windows.exe" --stub "Z:$stub" </dev/null
status=$?
echo "run32-vpack: the i686 vpack.exe under $way: exit $status," \
  "$(awk -v a="$begin" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s wall"
[ "$status" = 0 ] || exit 1
if cmp "$scratch/linux.exe" "$scratch/windows.exe"; then
  echo "run32-vpack: the same bytes as the Linux vpack ($(stat -c %s "$scratch/windows.exe") bytes)"
else
  exit 1
fi

#!/usr/bin/env bash
# vpack.exe under Wine against the Linux vpack on the same package folders:
# `check` and `check -v`, the same exit status and the same standard output,
# byte for byte. Their output names files relative to the package, '/'
# between folders, on both systems, so no path needs translating. The
# folders: every fixture package, the sample, and the clean fixture under a
# Japanese folder name (the command line must reach vpack.exe whole under
# every locale, which only a UTF-16 command line does); and once on a
# console, where the text takes the wide console functions.
#   same-answers.sh WINE_RUN PREFIX VPACK_EXE LINUX_VPACK FIXTURES SAMPLE
set -uo pipefail
wine_run=$1 prefix=$2 exe=$3 linux=$4 fixtures=$5 sample=$6
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
japanese="$scratch/日本語のパッチ"
cp -r "$fixtures/clean" "$japanese"

failures=0
compare() {  # compare WHAT ARGS... (the last argument is the package folder)
  local what=$1; shift
  local dir=${*: -1} head=("${@:1:$#-1}")
  "$linux" "${head[@]}" "$dir" >"$scratch/linux.out" 2>/dev/null
  local linux_status=$?
  "$wine_run" --prefix "$prefix" "$exe" "${head[@]}" "Z:$dir" >"$scratch/windows.out" 2>/dev/null
  local windows_status=$?
  if [ "$linux_status" != "$windows_status" ] || ! cmp -s "$scratch/linux.out" "$scratch/windows.out"; then
    echo "DIFFERENT: vpack ${head[*]} $what: exit $linux_status on Linux, $windows_status on Windows"
    diff "$scratch/linux.out" "$scratch/windows.out" | head -20
    failures=$((failures + 1))
  else
    echo "same: vpack ${head[*]} $what (exit $linux_status, $(wc -l <"$scratch/linux.out") lines)"
  fi
}

for dir in "$fixtures"/*/ "$sample" "$japanese"; do
  dir=${dir%/}
  [ -f "$dir/script.txt" ] || [ "$(basename "$dir")" = no_script ] || continue
  compare "$(basename "$dir")" check "$dir"
  compare "$(basename "$dir")" check -v "$dir"
done
# An error of vpack itself, not of the package.
compare "missing folder" check "$scratch/no such folder"

# On a console (Wine makes one for a terminal) the text goes through the
# wide console functions: the same lines, less the console's own control
# sequences and carriage returns.
"$linux" check -v "$japanese" >"$scratch/linux.out" 2>/dev/null
script -qec "$(printf '%q ' "$wine_run" --prefix "$prefix" "$exe" check -v "Z:$japanese")" /dev/null </dev/null |
  sed -e 's/\x1b\[[0-9;?]*[a-zA-Z]//g' -e 's/\r//g' >"$scratch/console.out"
if cmp -s "$scratch/linux.out" "$scratch/console.out"; then
  echo "same: vpack check -v on a console"
else
  echo "DIFFERENT: vpack check -v on a console"
  diff "$scratch/linux.out" "$scratch/console.out" | head -20
  failures=$((failures + 1))
fi
[ "$failures" = 0 ]

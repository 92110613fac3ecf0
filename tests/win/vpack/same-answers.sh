#!/usr/bin/env bash
# vpack.exe under Wine against the Linux vpack on the same package folders:
# `check` and `check -v`, the same exit status and the same standard output,
# byte for byte. Their output names files relative to the package, '/'
# between folders, on both systems, so no path needs translating. The
# folders: every fixture package, the sample, and the clean fixture under a
# Japanese folder name (the command line must reach vpack.exe whole under
# every locale, which only a UTF-16 command line does); and once on a
# console, where the text takes the wide console functions; the key wait
# after a dropped folder, on a console of its own and never elsewhere. Then `build`
# with the same stub: the same bytes from the sample, from the Japanese
# folder (its payload named in Japanese, OUT by default beside it), from that
# script saved as UTF-8 with a byte-order mark (which must also give the
# CP932 script's bytes), and the same refusal of a UTF-8 character CP932
# cannot hold, at the same line and column.
#   same-answers.sh WINE_RUN PREFIX VPACK_EXE LINUX_VPACK FIXTURES SAMPLE STUB
set -uo pipefail
wine_run=$1 prefix=$2 exe=$3 linux=$4 fixtures=$5 sample=$6 stub=$7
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
# A console wide enough that no line wraps.
script -qec "stty cols 400; $(printf '%q ' "$wine_run" --prefix "$prefix" "$exe" check -v "Z:$japanese")" /dev/null </dev/null |
  sed -e 's/\x1b\[[0-9;?]*[a-zA-Z]//g' -e 's/\r//g' >"$scratch/console.out"
if cmp -s "$scratch/linux.out" "$scratch/console.out"; then
  echo "same: vpack check -v on a console"
else
  echo "DIFFERENT: vpack check -v on a console"
  diff "$scratch/linux.out" "$scratch/console.out" | head -20
  failures=$((failures + 1))
fi

# A folder alone on the command line (dropped on vpack.exe in Explorer):
# alone on its console and reading it, vpack.exe waits for a key at the end;
# with its input not a console it never does. (No stub lies beside this
# vpack.exe: the build fails either way, which is all the wait needs.)
dropped="$scratch/dropped"
cp -r "$sample" "$dropped"
(sleep 5; printf x) | timeout 120 script -qec "$(printf '%q ' "$wine_run" --prefix "$prefix" "$exe" "Z:$dropped")" \
  /dev/null | sed -e 's/\x1b\[[0-9;?]*[a-zA-Z]//g' -e 's/\r//g' >"$scratch/console.out"
timeout 120 "$wine_run" --prefix "$prefix" "$exe" "Z:$dropped" </dev/null >"$scratch/piped.out" 2>&1
piped_status=$?
if grep -q 'Press any key to close[.]' "$scratch/console.out" && [ "$piped_status" = 1 ] &&
  ! grep -q 'Press any key' "$scratch/piped.out"; then
  echo "same: a dropped folder waits for a key on its own console, and only there"
else
  echo "DIFFERENT: the key wait: on the console:"
  cat "$scratch/console.out"
  echo "with no console (exit $piped_status):"
  cat "$scratch/piped.out"
  failures=$((failures + 1))
fi

# build: the same bytes from the same package and stub.
build_compare() {  # build_compare WHAT DIR [WINDOWS_OUT]: WINDOWS_OUT empty for the default OUT
  local what=$1 dir=$2 windows_out=${3-$scratch/windows.exe}
  rm -f "$scratch/linux.exe" "$scratch/windows.exe"
  "$linux" build "$dir" -o "$scratch/linux.exe" --stub "$stub" >/dev/null 2>"$scratch/linux.err"
  local linux_status=$?
  local out_args=()
  [ -z "$windows_out" ] || out_args=(-o "Z:$windows_out")
  "$wine_run" --prefix "$prefix" "$exe" build "Z:$dir" "${out_args[@]}" --stub "Z:$stub" \
    >/dev/null 2>"$scratch/windows.err"
  local windows_status=$?
  [ -n "$windows_out" ] || windows_out=$dir.exe
  if [ "$linux_status" != "$windows_status" ]; then
    echo "DIFFERENT: vpack build $what: exit $linux_status on Linux, $windows_status on Windows"
    cat "$scratch/linux.err" "$scratch/windows.err"
    failures=$((failures + 1))
  elif [ "$linux_status" != 0 ]; then
    # The package's problems, not the paths around them.
    if diff <(grep '^script.txt' "$scratch/linux.err") <(grep '^script.txt' "$scratch/windows.err") >/dev/null &&
      grep -q '^script.txt' "$scratch/linux.err" && [ ! -e "$windows_out" ]; then
      echo "same: vpack build $what refused: $(grep -m1 '^script.txt' "$scratch/linux.err")"
    else
      echo "DIFFERENT: vpack build $what: the refusals differ"
      cat "$scratch/linux.err" "$scratch/windows.err"
      failures=$((failures + 1))
    fi
  elif cmp "$scratch/linux.exe" "$windows_out"; then
    echo "same: vpack build $what ($(stat -c %s "$windows_out") bytes)"
  else
    echo "DIFFERENT: vpack build $what: the exes differ"
    failures=$((failures + 1))
  fi
  rm -f "$windows_out"
}
build_compare sample "$sample"
build_compare "$(basename "$japanese") (default OUT)" "$japanese" ""
cp "$scratch/linux.exe" "$scratch/cp932-script.exe"
bom="$scratch/utf8-script"
cp -r "$japanese" "$bom"
{ printf '\xEF\xBB\xBF'; iconv -f CP932 -t UTF-8 "$japanese/script.txt"; } >"$bom/script.txt"
build_compare "UTF-8 script" "$bom"
if cmp -s "$scratch/linux.exe" "$scratch/cp932-script.exe"; then
  echo "same: the UTF-8 script gives the CP932 script's installer"
else
  echo "DIFFERENT: the UTF-8 script's installer is not the CP932 script's"
  failures=$((failures + 1))
fi
# U+301C (WAVE DASH) has only a look-alike in CP932, whatever the system.
sed -i '9s/\r$/\xE3\x80\x9C\r/' "$bom/script.txt"
build_compare "UTF-8 script with a character CP932 lacks" "$bom"
[ "$failures" = 0 ]

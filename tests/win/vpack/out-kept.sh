#!/usr/bin/env bash
# OUT as it was when vpack.exe cannot finish. Held open by another process
# with no sharing (a running installer): a one-line error naming OUT, exit
# status 1, no temporary file left; once it is let go, the same build
# succeeds. Ctrl-C on the console while the temporary file is being written:
# the temporary file goes, OUT stays as it was.
#   out-kept.sh WINE_RUN PREFIX VPACK_EXE HOLD_FILE_EXE SAMPLE STUB
set -uo pipefail
wine_run=$1 prefix=$2 exe=$3 hold=$4 sample=$5 stub=$6
scratch=$(mktemp -d)
holder=
trap '[ -z "$holder" ] || { touch "$scratch/release"; wait "$holder"; }; rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

out=$scratch/動いているパッチ.exe
printf 'the installer that is running' >"$out"
"$wine_run" --prefix "$prefix" "$hold" "Z:$out" "Z:$scratch/release" >"$scratch/held" 2>&1 &
holder=$!
for _ in $(seq 600); do
  grep -q held "$scratch/held" && break
  kill -0 "$holder" 2>/dev/null || fail "hold-file ended: $(cat "$scratch/held")"
  sleep 0.1
done
grep -q held "$scratch/held" || fail "hold-file never held $out"

"$wine_run" --prefix "$prefix" "$exe" build "Z:$sample" -o "Z:$out" --stub "Z:$stub" >"$scratch/stdout" 2>"$scratch/stderr"
status=$?
touch "$scratch/release"
wait "$holder"
holder=
echo "vpack.exe build onto the held OUT: exit $status"
cat "$scratch/stderr"
[ "$status" = 1 ] || fail "exit status $status, not 1"
# The build's report on the payloads comes first; then the one line.
tail -n 1 "$scratch/stderr" | grep -q '^vpack: .*動いているパッチ.exe: cannot replace it: it is in use' ||
  fail "the last line does not name OUT and why"
[ "$(grep -c '^vpack: ' "$scratch/stderr")" = 2 ] || fail "not one line of error"
[ ! -s "$scratch/stdout" ] || fail "a summary line though nothing was built: $(cat "$scratch/stdout")"
[ "$(cat "$out")" = 'the installer that is running' ] || fail "OUT changed"
leftovers=$(ls "$scratch" | grep -v -e '^held$' -e '^release$' -e '^stdout$' -e '^stderr$' -e '^動いているパッチ.exe$')
[ -z "$leftovers" ] || fail "left behind: $leftovers"

"$wine_run" --prefix "$prefix" "$exe" build "Z:$sample" -o "Z:$out" --stub "Z:$stub" >"$scratch/stdout" 2>"$scratch/stderr" ||
  fail "the build failed once OUT was let go: $(cat "$scratch/stderr")"
cmp -s <(head -c 2 "$out") <(printf MZ) || fail "OUT is no exe after the build"
echo "once let go: $(cat "$scratch/stdout")"

# Ctrl-C in the middle of writing a large package (a sparse payload of
# 1000 MiB, a second or more of work), typed on vpack.exe's console: once
# while it compresses the payloads into their spool file, once with --store
# while it writes the exe itself.
big=$scratch/big
cp -r "$sample" "$big"
truncate -s 1000M "$big/files/version.sig"
mkfifo "$scratch/keys"
for store in "" --store; do
  printf 'the installer of yesterday' >"$out"
  timeout 120 script -qec "$(printf '%q ' "$wine_run" --prefix "$prefix" "$exe" build "Z:$big" -o "Z:$out" \
    --stub "Z:$stub" $store)" /dev/null <"$scratch/keys" >"$scratch/console" &
  console=$!
  exec 7>"$scratch/keys"
  for _ in $(seq 3000); do
    ls "$scratch" | grep -q vpack-tmp && break
    sleep 0.02
  done
  ls "$scratch" | grep -q vpack-tmp || fail "no temporary file was ever seen"
  printf '\003' >&7
  wait "$console"
  exec 7>&-
  echo "Ctrl-C while writing ${store:-(compressing)}: $(sed -e 's/\x1b\[[0-9;?]*[a-zA-Z]//g' -e 's/\r//g' "$scratch/console" | tr -d '\n' | tail -c 200)"
  [ "$(cat "$out")" = 'the installer of yesterday' ] || fail "OUT changed by the interrupted build"
  ! ls "$scratch" | grep -q vpack-tmp || fail "a temporary file is still there after Ctrl-C: $(ls "$scratch")"
done

#!/usr/bin/env bash
# release-exe.sh EXE: the release installer is a stripped 32-bit GUI PE with
# no link time in it and no runtime DLLs of the toolchain.
set -euo pipefail
exe=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -f "$exe" ] || fail "$exe is not built (make i686)"

kind=$(file -b "$exe")
[[ $kind == "PE32 executable (GUI) Intel 80386"* ]] || fail "file says: $kind"

python3 - "$exe" <<'PY' || exit 1
import struct, sys
data = open(sys.argv[1], "rb").read()
pe = struct.unpack_from("<I", data, 0x3C)[0]
assert data[pe:pe + 4] == b"PE\0\0", "no PE signature"
machine, sections, stamp, symbols_at, symbols = struct.unpack_from("<HHIII", data, pe + 4)
problems = []
if machine != 0x14C: problems.append(f"machine {machine:#x}, not i386")
if stamp != 0: problems.append(f"link time stamp {stamp:#x}: the build is not reproducible")
if symbols_at or symbols: problems.append("a COFF symbol table: not stripped")
opt = pe + 24
size_of_opt = struct.unpack_from("<H", data, pe + 20)[0]
for i in range(sections):
    name = data[opt + size_of_opt + 40 * i:][:8].rstrip(b"\0")
    if name.startswith(b".debug") or name.startswith(b"/"): problems.append(f"section {name!r}: not stripped")
for p in problems: print("FAIL:", p, file=sys.stderr)
sys.exit(1 if problems else 0)
PY

dlls=$(i686-w64-mingw32-objdump -p "$exe" | awk '/DLL Name:/ {print tolower($3)}')
for dll in $dlls; do
  case "$dll" in
    libstdc++*|libgcc*|libwinpthread*|*mingw*) fail "imports the toolchain's $dll: the runtime must be static" ;;
  esac
done
echo "ok: $kind; imports: $(echo $dlls)"

#!/usr/bin/env python3
"""check-layout.py EXE...: every section of each installer exe starts on a page
boundary in the file, so that Wine maps it (payloads included) from the file
instead of reading it into private memory."""
import struct
import sys

PAGE = 0x1000


def problems(path):
    data = open(path, "rb").read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        return ["no PE signature"]
    sections = struct.unpack_from("<H", data, pe + 6)[0]
    size_of_opt = struct.unpack_from("<H", data, pe + 20)[0]
    opt = pe + 24
    file_alignment = struct.unpack_from("<I", data, opt + 36)[0]
    found = []
    if file_alignment % PAGE:
        found.append(f"file alignment {file_alignment:#x}")
    for i in range(sections):
        header = opt + size_of_opt + 40 * i
        name = data[header:header + 8].rstrip(b"\0").decode("latin-1")
        raw_size, raw_at = struct.unpack_from("<II", data, header + 16)
        if raw_size and raw_at % PAGE:
            found.append(f"section {name} at file offset {raw_at:#x}")
    return found


failed = False
for exe in sys.argv[1:]:
    found = problems(exe)
    for p in found:
        print(f"FAIL: {exe}: {p}: not on a page boundary", file=sys.stderr)
    if not found:
        print(f"ok: {exe}")
    failed |= bool(found)
sys.exit(1 if failed else 0)

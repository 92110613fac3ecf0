#!/usr/bin/env python3
"""check-layout.py EXE...: the resource section (every payload) of each
installer exe starts on a page boundary in the file, so that Wine maps it from
the file instead of reading it into private memory; the sections' file ranges
stay in order without overlap, and the image checksum is still right after the
section was moved."""
import struct
import sys

PAGE = 0x1000


def checksum(data, checksum_at):
    zeroed = data[:checksum_at] + b"\0\0\0\0" + data[checksum_at + 4:]
    zeroed += b"\0" * (len(zeroed) % 2)
    total = 0
    for (word,) in struct.iter_unpack("<H", zeroed):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def problems(path):
    data = open(path, "rb").read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        return ["no PE signature"]
    sections = struct.unpack_from("<H", data, pe + 6)[0]
    size_of_opt = struct.unpack_from("<H", data, pe + 20)[0]
    opt = pe + 24
    found = []
    ranges = []
    rsrc_seen = False
    for i in range(sections):
        header = opt + size_of_opt + 40 * i
        name = data[header:header + 8].rstrip(b"\0").decode("latin-1")
        raw_size, raw_at = struct.unpack_from("<II", data, header + 16)
        if raw_size:
            ranges.append((raw_at, raw_at + raw_size, name))
        if name == ".rsrc":
            rsrc_seen = True
            if raw_at % PAGE:
                found.append(f"section .rsrc at file offset {raw_at:#x}: not on a page boundary")
    if not rsrc_seen:
        found.append("no .rsrc section")
    ranges.sort()
    for (_, end, a), (start, _, b) in zip(ranges, ranges[1:]):
        if start < end:
            found.append(f"sections {a} and {b} overlap in the file")
    if ranges and ranges[-1][1] > len(data):
        found.append(f"section {ranges[-1][2]} runs past the end of the file")
    stored = struct.unpack_from("<I", data, opt + 64)[0]
    if stored and stored != checksum(data, opt + 64):
        found.append(f"image checksum {stored:#x} is wrong")
    return found


failed = False
for exe in sys.argv[1:]:
    found = problems(exe)
    for p in found:
        print(f"FAIL: {exe}: {p}", file=sys.stderr)
    if not found:
        print(f"ok: {exe}")
    failed |= bool(found)
sys.exit(1 if failed else 0)

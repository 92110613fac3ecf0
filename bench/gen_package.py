#!/usr/bin/env python3
"""Writes a benchmark package folder (script.txt, background.bmp, files/...).

    gen_package.py DIR [--payloads N] [--payload-bytes B] [--background WxH] [--compressible]

Packages are generated into the build tree, never committed. Payloads are
pseudo-random (incompressible, like real archives), or with --compressible
text-like (few distinct lines, as scripts and tables are); a payload that
already has the right size and seed is kept, so large packages are made once.
"""
import argparse
import os
import random
import struct
import sys

# Every package of the benchmarks finds the same game through this shortcut.
LINK_PATH = "VpBench\\BenchGame\\BenchGame.lnk"
CHECK_TARGET = "game.exe"


def script_text(payload_names):
    lines = [
        "*Caption", "\tベンチマーク用パッチ",
        "*GameTitle", "\tベンチゲーム",
        "*PatchType", "\t1",
        "%CheckTargetFilename", "\t" + CHECK_TARGET, "%%",
        "%LinkPath", "\t" + LINK_PATH, "%%",
        "%OutFiles", *payload_names, "%%",
    ]
    return ("\r\n".join(lines) + "\r\n").encode("cp932")


def bmp_bytes(width, height):
    """A 24-bit bottom-up uncompressed BMP with a calm gradient."""
    stride = (width * 3 + 3) & ~3
    rows = bytearray()
    for y in range(height):
        row = bytearray()
        for x in range(width):
            row += bytes((160 + (x * 60) // max(width, 1), 170, 150 + (y * 80) // max(height, 1)))
        row += b"\0" * (stride - width * 3)
        rows += row
    header = struct.pack("<2sIHHI", b"BM", 54 + len(rows), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(rows), 2834, 2834, 0, 0)
    return header + info + bytes(rows)


def write_if_changed(path, data):
    if os.path.exists(path):
        with open(path, "rb") as f:
            if f.read() == data:
                return
    with open(path, "wb") as f:
        f.write(data)


def compressible_chunk(rng, n):
    lines = [("%04d,台詞,%s\r\n" % (i, "あいうえお" * (i % 7 + 1))).encode("cp932") for i in range(64)]
    out = bytearray()
    while len(out) < n:
        out += lines[rng.randrange(len(lines))]
    return bytes(out[:n])


def write_payload(path, size, seed, stamp, compressible):
    tag = "%s%s" % (seed, "c" if compressible else "")
    if os.path.exists(path) and os.path.getsize(path) == size and os.path.exists(stamp):
        with open(stamp) as f:
            if f.read() == tag:
                return
    rng = random.Random(seed)
    chunk = 1 << 20
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(chunk, left)
            f.write(compressible_chunk(rng, n) if compressible else rng.randbytes(n))
            left -= n
    with open(stamp, "w") as f:
        f.write(tag)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("dir")
    parser.add_argument("--payloads", type=int, default=0)
    parser.add_argument("--payload-bytes", type=int, default=0)
    parser.add_argument("--background", default="600x300")
    parser.add_argument("--compressible", action="store_true")
    args = parser.parse_args()

    width, height = (int(v) for v in args.background.split("x"))
    files = os.path.join(args.dir, "files")
    # Seed stamps stay outside files/, which holds payloads only.
    stamps = os.path.join(args.dir, "seeds")
    os.makedirs(files, exist_ok=True)
    os.makedirs(stamps, exist_ok=True)
    names = ["payload%d.bin" % i for i in range(args.payloads)]
    # Only the files this package names: a stale payload would be a warning.
    for stale in set(os.listdir(files)) - set(names):
        os.remove(os.path.join(files, stale))
    write_if_changed(os.path.join(args.dir, "script.txt"), script_text(names))
    write_if_changed(os.path.join(args.dir, "background.bmp"), bmp_bytes(width, height))
    for i, name in enumerate(names):
        write_payload(os.path.join(files, name), args.payload_bytes, i, os.path.join(stamps, name), args.compressible)
    return 0


if __name__ == "__main__":
    sys.exit(main())

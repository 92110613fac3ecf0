#!/usr/bin/env python3
"""Writes a benchmark package folder (script.txt, background.bmp, files/...).

    gen_package.py DIR [--payloads N] [--payload-bytes B] [--background WxH] [--content KIND,...]

Packages are generated into the build tree, never committed. A payload's
content is one of:
  random  pseudo-random bytes (incompressible, like real archives; the default)
  text    text-like: few distinct lines, as scripts and tables are
  mixed   1 MiB pieces of text and of random bytes in turn, as an archive
          holding both compressed and plain entries
--content gives one kind, or a list that the payloads take in turn
(--compressible is --content text). A payload that already has the right
size, seed and kind is kept, so large packages are made once.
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


KINDS = ("random", "text", "mixed")


def piece(rng, n, kind, index):
    if kind == "text" or (kind == "mixed" and index % 2 == 0):
        return compressible_chunk(rng, n)
    return rng.randbytes(n)


def write_payload(path, size, seed, stamp, kind):
    # The older stamps ("<seed>" and "<seed>c") stay valid for their kinds.
    tag = "%s%s" % (seed, {"random": "", "text": "c", "mixed": "m"}[kind])
    if os.path.exists(path) and os.path.getsize(path) == size and os.path.exists(stamp):
        with open(stamp) as f:
            if f.read() == tag:
                return
    rng = random.Random(seed)
    chunk = 1 << 20
    with open(path, "wb") as f:
        left, index = size, 0
        while left:
            n = min(chunk, left)
            f.write(piece(rng, n, kind, index))
            left -= n
            index += 1
    with open(stamp, "w") as f:
        f.write(tag)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("dir")
    parser.add_argument("--payloads", type=int, default=0)
    parser.add_argument("--payload-bytes", type=int, default=0)
    parser.add_argument("--background", default="600x300")
    parser.add_argument("--content", default="random", help="random, text or mixed; or a list taken in turn")
    parser.add_argument("--compressible", action="store_true", help="the same as --content text")
    args = parser.parse_args()
    kinds = ["text"] if args.compressible else args.content.split(",")
    for kind in kinds:
        if kind not in KINDS:
            parser.error("--content: %r is none of %s" % (kind, ", ".join(KINDS)))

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
        write_payload(os.path.join(files, name), args.payload_bytes, i, os.path.join(stamps, name),
                      kinds[i % len(kinds)])
    return 0


if __name__ == "__main__":
    sys.exit(main())

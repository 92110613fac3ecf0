#!/usr/bin/python3
"""Writes the backgrounds of two e2e packages and, beside each, the reference
decoding that the `client-matches` step compares the window's client area with:

    background-rle8/     RLE8 with deltas (across a line and down lines),
                         short lines and an early end of the bitmap
    background-565/      16-bit top-down, 5-6-5 bit fields

The reference is ImageMagick's decoding, written as a 32-bit BMP (40-byte
header, bottom-up) whose fourth byte per pixel is 255 where the picture draws
and 0 where it does not: pixels an RLE delta, a short line or the early end
skip, and a margin right of and below the picture, where the window's own
colour must show. The RLE reference is checked against the picture the stream
was encoded from, the 16-bit one against Pillow (within 1: both widen 5- and
6-bit channels by scaling, as the step's tolerance allows for).

    tests/e2e/packages/make-backgrounds.py           rewrite the files
    tests/e2e/packages/make-backgrounds.py --check   fail when one is out of date
"""
import importlib.util
import io
import pathlib
import struct
import subprocess
import sys

from PIL import Image

HERE = pathlib.Path(__file__).resolve().parent
module_file = importlib.util.spec_from_file_location("cases", HERE.parent.parent / "core" / "bmp" / "make-cases.py")
cases = importlib.util.module_from_spec(module_file)
module_file.loader.exec_module(cases)

MARGIN = 8  # undrawn columns and rows beyond the picture in each reference


def magick(data, w, h):
    """ImageMagick's pixels; it reports a short line or an early end of an
    RLE stream as an error after decoding every pixel, so only the size counts."""
    out = subprocess.run(["convert", "bmp:-", "-depth", "8", "rgb:-"], input=data, capture_output=True)
    px = out.stdout
    if len(px) != w * h * 3:
        sys.exit("ImageMagick: " + out.stderr.decode(errors="replace").strip())
    return [tuple(px[i:i + 3]) for i in range(0, len(px), 3)]


def pillow(data):
    im = Image.open(io.BytesIO(data))
    return list(im.convert("RGB").getdata())


def reference_bmp(pixels, w, h):
    """pixels: top row first, (r, g, b) or None for undrawn; adds the margin."""
    rw, rh = w + MARGIN, h + MARGIN
    rows = b""
    for y in range(rh - 1, -1, -1):
        for x in range(rw):
            px = pixels[y * w + x] if x < w and y < h else None
            rows += bytes((0, 0, 0, 0)) if px is None else bytes((px[2], px[1], px[0], 255))
    header = cases.info_header(40, rw, rh, 32, size_image=len(rows))
    return cases.bmp_file(header, b"", rows)


# --- RLE8 -------------------------------------------------------------------

RW, RH = 120, 80


def rle_intent():
    """Palette indices, top row first; None where the stream draws nothing."""
    img = [[1 + ((x // 10) * 7 + (y // 10) * 31) % 255 for x in range(RW)] for y in range(RH)]
    for y in range(40, 48):  # no two neighbours alike: absolute runs
        img[y] = [1 + (x * 37 + y * 11) % 255 for x in range(RW)]
    for y in range(20, 35):  # a hole inside lines: deltas across
        for x in range(30, 70):
            img[y][x] = None
    for y in range(60, 65):  # whole lines skipped: a delta down from line 65 to 59
        img[y] = [None] * RW
    img[65][80:] = [None] * (RW - 80)
    img[59][:80] = [None] * 80
    for y in range(10, 18):  # short lines: ended early
        end = 100 - (y - 10) * 5
        img[y][end:] = [None] * (RW - end)
    for y in range(0, 5):  # the end of the bitmap comes before the top lines
        img[y] = [None] * RW
    return img


def encode_pixels(values):
    """Encoded runs for repeats, absolute runs (3 or more, padded) otherwise."""
    out, i = [], 0
    while i < len(values):
        n = 1
        while i + n < len(values) and values[i + n] == values[i] and n < 255:
            n += 1
        if n >= 3 or n == len(values) - i:
            out += [n, values[i]]
            i += n
            continue
        j = i  # literal stretch up to the next repeat of 3
        while j < len(values) and j - i < 255 and not (values[j:j + 3] == [values[j]] * 3):
            j += 1
        lit = values[i:j]
        if len(lit) >= 3:
            out += [0, len(lit)] + lit + [0] * (len(lit) % 2)
        else:
            for v in lit:
                out += [1, v]
        i = j
    return out


def rle_stream(img):
    """Lines bottom-up; gaps become deltas or ends of line; ends with end of bitmap."""
    out, kinds = [], set()
    px, pr = 0, 0  # position: column, stream line (0 = bottom)

    def delta(dx, dy):
        while dx or dy:
            sx, sy = min(dx, 255), min(dy, 255)
            out.extend([0, 2, sx, sy])
            kinds.add("delta down" if sy else "delta across")
            dx, dy = dx - sx, dy - sy

    for r in range(RH):
        row = img[RH - 1 - r]
        x = 0
        while x < RW:
            if row[x] is None:
                x += 1
                continue
            end = x
            while end < RW and row[end] is not None:
                end += 1
            if r == pr:
                delta(x - px, 0)
            elif x >= px:
                delta(x - px, r - pr)
            else:
                out.extend([0, 0])
                kinds.add("short line" if px < RW else "end of line")
                px, pr = 0, pr + 1
                delta(x, r - pr)
            out.extend(encode_pixels(row[x:end]))
            px, pr, x = end, r, end
    out.extend([0, 1])
    assert kinds >= {"delta down", "delta across", "short line", "end of line"}, kinds
    return bytes(out)


def rle8_files():
    img = rle_intent()
    data = rle_stream(img)
    header = cases.info_header(40, RW, RH, 8, 1, len(data), 256)
    bmp = cases.bmp_file(header, cases.palette_bytes(256), data)
    ref = magick(bmp, RW, RH)
    intent = [cases.UNDRAWN if i is None else cases.PALETTE[i] for row in img for i in row]
    bad = [(n % RW, n // RW) for n, (a, b) in enumerate(zip(ref, intent)) if a != b]
    if bad:
        sys.exit(f"background-rle8: ImageMagick differs from the encoded picture at {bad[:4]}")
    # Palette entry 0 is used by no run: where ImageMagick shows it, nothing is drawn.
    return bmp, reference_bmp([None if p == cases.UNDRAWN else p for p in ref], RW, RH)


# --- 16-bit 5-6-5 top-down --------------------------------------------------

SW, SH = 128, 64


def rgb565_files():
    def value(x, y):  # every 5- and 6-bit level appears
        return (x % 32) << 11 | ((x // 2 + y) % 64) << 5 | (31 - y % 32)

    header = cases.info_header(40, SW, -SH, 16, 3)
    bmp = cases.bmp_file(header, struct.pack("<III", *cases.RGB565), cases.rows(16, SW, SH, value, top_down=True))
    ref = magick(bmp, SW, SH)
    other = pillow(bmp)
    if len(other) != len(ref) or any(abs(p - q) > 1 for a, b in zip(ref, other) for p, q in zip(a, b)):
        sys.exit("background-565: ImageMagick and Pillow disagree by more than 1")
    return bmp, reference_bmp(ref, SW, SH)


def main():
    files = {}
    for folder, make in (("background-rle8", rle8_files), ("background-565", rgb565_files)):
        bmp, ref = make()
        files[HERE / folder / "background.bmp"] = bmp
        files[HERE / folder / "reference.bmp"] = ref
    stale = [str(p) for p, data in files.items() if not p.exists() or p.read_bytes() != data]
    if "--check" in sys.argv:
        if stale:
            sys.exit(f"out of date: {', '.join(stale)}: run {sys.argv[0]}")
        return
    for path, data in files.items():
        path.write_bytes(data)


if __name__ == "__main__":
    main()

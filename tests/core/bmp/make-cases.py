#!/usr/bin/python3
"""Writes one small BMP file per form the picture reader accepts and decodes
each with two decoders we did not write (Pillow and ImageMagick); the
expected pixels of tests/core/BmpCases.inc come from one of them, and a case
is only written when the other agrees (or when the case names what the other
gets wrong: each such note was checked by hand against the bytes).

Neither library writes RLE4, deltas, top-down, OS/2 2.x or bit-field files,
so every file here is written from the format's documentation.

    tests/core/bmp/make-cases.py            rewrite tests/core/BmpCases.inc
    tests/core/bmp/make-cases.py --check    fail when it is out of date
"""
import io
import pathlib
import struct
import subprocess
import sys

from PIL import Image

OUT = pathlib.Path(__file__).resolve().parent.parent / "BmpCases.inc"
W, H = 7, 5  # odd width: rows need padding at every depth

# A palette whose entry 0 no RLE run uses: a reference decoder leaves skipped
# pixels at index 0, so that colour marks them in its output.
UNDRAWN = (1, 2, 3)
PALETTE = [UNDRAWN] + [((i * 53) % 256, (i * 97 + 40) % 256, (255 - i * 31) % 256) for i in range(1, 256)]


def palette_bytes(n, entry=4):
    return b"".join(bytes((b, g, r)) + b"\0" * (entry - 3) for r, g, b in PALETTE[:n])


def info_header(size, w, h, bits, compression=0, size_image=0, clr_used=0, masks=None):
    head = struct.pack("<IiiHHIIiiII", size, w, h, 1, bits, compression, size_image, 2835, 2835, clr_used, 0)
    if size >= 52:
        head += struct.pack("<III", *(masks or (0, 0, 0)))
    if size >= 56:
        head += struct.pack("<I", 0)
    if size >= 108:
        head += struct.pack("<I", 0x73524742)  # 'sRGB' colour space
    return head + b"\0" * (size - len(head))


def core_header(w, h, bits):
    return struct.pack("<IHHHH", 12, w, h, 1, bits)


def os2_header(size, w, h, bits, compression=0, size_image=0, clr_used=0):
    assert size == 64  # the short 16-byte form is refused: neither Windows nor a reference draws it
    return struct.pack("<I", 64) + info_header(40, w, h, bits, compression, size_image, clr_used)[4:] + b"\0" * 24


def bmp_file(header, table, pixels, gap=0):
    offset = 14 + len(header) + len(table) + gap
    return b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset) + header + table + b"\0" * gap + pixels


def patch(data, offset, value):
    return data[:offset] + struct.pack("<I", value) + data[offset + 4:]


def index_at(x, y, colours):
    return (x * 3 + y * 5 + 1) % colours


def rows(bits, w, h, value, top_down=False):
    """Row bytes bottom-up (top-down when asked), each padded to 4 bytes."""
    out = b""
    order = range(h) if top_down else range(h - 1, -1, -1)
    for y in order:
        if bits in (1, 4, 8):
            acc, n, line = 0, 0, b""
            for x in range(w):
                acc = acc << bits | value(x, y)
                n += bits
                if n == 8:
                    line += bytes((acc,))
                    acc, n = 0, 0
            if n:
                line += bytes((acc << (8 - n),))
        else:
            line = b"".join(value(x, y).to_bytes(bits // 8, "little") for x in range(w))
        out += line + b"\0" * (-len(line) % 4)
    return out


def rgb_value(bits, masks):
    def value(x, y):
        r, g, b = (x * 40 + 7) % 256, (y * 60 + 11) % 256, (x * y * 25 + 3) % 256
        v = 0
        for channel, mask in zip((r, g, b), masks):
            shift = (mask & -mask).bit_length() - 1
            width = bin(mask).count("1")
            v |= (channel >> (8 - width) if width <= 8 else channel << (width - 8)) << shift
        return v
    return value


RGB555 = (0x7C00, 0x03E0, 0x001F)
RGB565 = (0xF800, 0x07E0, 0x001F)
RGB888 = (0xFF0000, 0xFF00, 0xFF)
ODD32 = (0x3FF00000, 0x000FFC00, 0x000003FF)  # 10-10-10


def indexed(bits, header, colours=None, top_down=False, entry=4, gap=0):
    n = colours or 1 << bits
    return bmp_file(header, palette_bytes(n, entry), rows(bits, W, H, lambda x, y: index_at(x, y, n), top_down), gap)


def rle_file(bits, codes, header_size=40, size_image=None, w=W, h=H):
    data = bytes(codes)
    compression = 1 if bits == 8 else 2
    n = 1 << bits if bits == 4 else 16
    if header_size == 64:
        header = os2_header(64, w, h, bits, compression, len(data) if size_image is None else size_image, n)
    else:
        header = info_header(40, w, h, bits, compression, len(data) if size_image is None else size_image, n)
    return bmp_file(header, palette_bytes(n), data)


CASES = []  # (name, file bytes, tolerance, why ImageMagick is not compared)


def case(name, data, tolerance=0, magick_differs=None, pillow_differs=None):
    """tolerance 1: channels of other than 8 bits, which a reference may widen or
    narrow by scaling where GDI repeats or drops bits."""
    CASES.append((name, data, tolerance, magick_differs, pillow_differs))


case("core_1bit", indexed(1, core_header(W, H, 1), entry=3))
case("core_4bit", indexed(4, core_header(W, H, 4), entry=3))
case("core_8bit", indexed(8, core_header(W, H, 8), entry=3))
case("core_24bit", bmp_file(core_header(W, H, 24), b"", rows(24, W, H, rgb_value(24, RGB888))))
case("info_1bit", indexed(1, info_header(40, W, H, 1)))
case("info_4bit", indexed(4, info_header(40, W, H, 4)))
case("info_8bit", indexed(8, info_header(40, W, H, 8)))
case("info_8bit_short_palette", indexed(8, info_header(40, W, H, 8, clr_used=6), colours=6))
case("info_8bit_gap_before_pixels", indexed(8, info_header(40, W, H, 8), gap=10))
case("info_16bit_555", bmp_file(info_header(40, W, H, 16), b"", rows(16, W, H, rgb_value(16, RGB555))), 1)
case("info_16bit_565_bitfields",
     bmp_file(info_header(40, W, H, 16, 3), struct.pack("<III", *RGB565), rows(16, W, H, rgb_value(16, RGB565))), 1)
case("info_16bit_565_top_down",
     bmp_file(info_header(40, W, -H, 16, 3), struct.pack("<III", *RGB565),
              rows(16, W, H, rgb_value(16, RGB565), top_down=True)), 1)
case("info_24bit", bmp_file(info_header(40, W, H, 24), b"", rows(24, W, H, rgb_value(24, RGB888))))
case("info_24bit_top_down", bmp_file(info_header(40, W, -H, 24), b"", rows(24, W, H, rgb_value(24, RGB888), True)))
case("info_24bit_wrong_sizes",  # the file size and the image size are ignored
     patch(bmp_file(info_header(40, W, H, 24, 0, 999), b"", rows(24, W, H, rgb_value(24, RGB888))), 2, 12),
     magick_differs="ImageMagick refuses a file-size field that differs from the file; Windows ignores it")
case("info_32bit", bmp_file(info_header(40, W, H, 32), b"", rows(32, W, H, rgb_value(32, RGB888))))
case("info_32bit_bitfields_10bit",
     bmp_file(info_header(40, W, H, 32, 3), struct.pack("<III", *ODD32), rows(32, W, H, rgb_value(32, ODD32))),
     1, pillow_differs="Pillow reads only the common mask layouts")
case("v2_52_16bit_565", bmp_file(info_header(52, W, H, 16, 3, masks=RGB565), b"", rows(16, W, H, rgb_value(16, RGB565))),
     1, pillow_differs="Pillow does not know the 52-byte header")
case("v3_56_16bit_555_bitfields",
     bmp_file(info_header(56, W, H, 16, 3, masks=RGB555), b"", rows(16, W, H, rgb_value(16, RGB555))),
     1, pillow_differs="Pillow does not know the 56-byte header")
case("v4_108_8bit", indexed(8, info_header(108, W, H, 8)))
case("v4_108_32bit_bitfields",
     bmp_file(info_header(108, W, H, 32, 3, masks=RGB888), b"", rows(32, W, H, rgb_value(32, RGB888))))
case("v5_124_24bit", bmp_file(info_header(124, W, H, 24), b"", rows(24, W, H, rgb_value(24, RGB888))))
case("v5_124_16bit_565_top_down",
     bmp_file(info_header(124, W, -H, 16, 3, masks=RGB565), b"", rows(16, W, H, rgb_value(16, RGB565), True)), 1)
case("os2_64_8bit", indexed(8, os2_header(64, W, H, 8)),
     magick_differs="ImageMagick reads OS/2 2.x colour entries as 3 bytes; they are 4, as Pillow and Windows read them")
case("os2_64_24bit", bmp_file(os2_header(64, W, H, 24), b"", rows(24, W, H, rgb_value(24, RGB888))))

SHORT = "Pillow 9.4 refuses a stream that leaves pixels undrawn"
# RLE8: encoded and absolute runs filling every line, then the end of the bitmap.
case("rle8_full", rle_file(8, [
    7, 3, 0, 0,
    2, 4, 0, 5, 5, 6, 7, 8, 9, 0, 0, 0,   # absolute run of 5, padded
    3, 10, 4, 11, 0, 0,
    0, 3, 12, 13, 14, 0, 4, 15, 0, 0,     # absolute run of 3, padded
    1, 1, 1, 2, 1, 3, 1, 4, 1, 5, 1, 6, 1, 7, 0, 1]))
# Short lines, a delta and an early end: the rest stays undrawn.
case("rle8_delta_short_lines", rle_file(8, [
    3, 9, 0, 0,              # line 0: 3 pixels, end of line
    1, 4, 0, 2, 3, 1, 2, 5,  # line 1: 1 pixel; delta (3, 1) to (4, 2); 2 pixels
    0, 2, 0, 1, 1, 7,        # delta (0, 1) to (6, 3); 1 pixel
    0, 1]),                  # end of bitmap: line 4 stays undrawn
     pillow_differs="Pillow 9.4 leaves the pixels after a delta undrawn")
case("rle8_no_end_mark", rle_file(8, [7, 3, 0, 0, 5, 4]), pillow_differs=SHORT)
case("rle8_os2_64", rle_file(8, [7, 3, 0, 0, 7, 4, 0, 0, 7, 5, 0, 0, 7, 6, 0, 0, 7, 7, 0, 1], header_size=64),
     magick_differs="ImageMagick reads OS/2 2.x colour entries as 3 bytes and then finds too little data")
case("rle8_image_size_zero", rle_file(8, [7, 3, 0, 0, 2, 5, 0, 1], size_image=0), pillow_differs=SHORT)
case("rle8_bytes_after_size", rle_file(8, [7, 3, 0, 1], size_image=4) + bytes([7, 9]), pillow_differs=SHORT)
# RLE4: alternating nibbles in encoded runs, odd-length runs of both kinds.
case("rle4_full", rle_file(4, [
    7, 0x12, 0, 0,
    4, 0x34, 0, 3, 0x56, 0x70, 0, 0,       # 4 pixels, then an absolute run of 3 (two bytes)
    0, 3, 0x78, 0x90, 4, 0xAB, 0, 0,       # absolute run of 3 (two bytes), 4 pixels
    0, 7, 0xCD, 0xEF, 0x12, 0x30, 0, 0,    # absolute run of 7 (four bytes)
    1, 0x50, 6, 0x67, 0, 1]),
     pillow_differs="Pillow 9.4 misplaces the nibbles of RLE4 runs")
case("rle4_delta_odd_run", rle_file(4, [
    3, 0x9A,               # line 0: 3 pixels of alternating nibbles
    0, 2, 1, 1,            # delta (1, 1) to (4, 1)
    0, 3, 0x12, 0x30,      # absolute run of 3
    0, 0, 1, 0xBB, 0, 1]), # end of line; 1 pixel; end of bitmap
     pillow_differs=SHORT)


def pillow(data):
    im = Image.open(io.BytesIO(data))
    im.load()
    return list(im.convert("RGB").getdata()), im.size


def magick(data):
    out = subprocess.run(["convert", "bmp:-", "-depth", "8", "rgb:-"], input=data, capture_output=True, check=True)
    px = out.stdout
    return [tuple(px[i:i + 3]) for i in range(0, len(px), 3)]


def magick_lenient(data):
    """ImageMagick's decoding even where it ends with an error: it reports a
    short line or an early end of an RLE stream as an unexpected end of file,
    after decoding every pixel correctly (checked by hand for each RLE case)."""
    out = subprocess.run(["convert", "bmp:-", "-depth", "8", "rgb:-"], input=data, capture_output=True)
    px = out.stdout
    if len(px) != W * H * 3:
        raise RuntimeError(out.stderr.decode(errors="replace").strip())
    return [tuple(px[i:i + 3]) for i in range(0, len(px), 3)]


def expected(name, data, tolerance, magick_differs, pillow_differs):
    """Pixels from the reference: ImageMagick for RLE (Pillow 9.4 mishandles
    deltas and RLE4), Pillow otherwise, the other one where a case names what
    the first gets wrong. The other decoder must agree unless the case names
    what it gets wrong."""
    rle = name.startswith("rle")
    readers = {"Pillow": lambda: pillow(data)[0], "ImageMagick": lambda: (magick_lenient if rle else magick)(data)}
    differs = {"Pillow": pillow_differs, "ImageMagick": magick_differs}
    order = ["ImageMagick", "Pillow"] if rle else ["Pillow", "ImageMagick"]
    if differs[order[0]]:
        order.reverse()
    ref = readers[order[0]]()
    notes = ["reference " + order[0]]
    other = order[1]
    if differs[other]:
        notes.append(differs[other])
    else:
        second = readers[other]()
        diffs = [(i % W, i // W, a, b) for i, (a, b) in enumerate(zip(ref, second)) if a != b]
        if len(second) != len(ref) or any(max(abs(p - q) for p, q in zip(a, b)) > tolerance for _, _, a, b in diffs):
            sys.exit(f"{name}: {order[0]} and {other} disagree at {diffs[:4]}")
        notes.append(f"{other} agrees" + (f" within 1 ({len(diffs)} pixels differ)" if diffs else ""))
    pixels = [0 if rle and px == UNDRAWN else 0xFF000000 | px[0] << 16 | px[1] << 8 | px[2] for px in ref]
    return pixels, (W, H), "; ".join(notes)


def render():
    out = ["// Generated by tests/core/bmp/make-cases.py: one small picture per form the",
           "// reader accepts, with a reference decoding of it (named per case) that the",
           "// other reference decoder agrees with unless the case says why not.",
           "// Expected pixels are 0xAARRGGBB, top row first; 0 marks a pixel left undrawn.", ""]
    for name, data, tolerance, magick_differs, pillow_differs in CASES:
        pixels, (w, h), note = expected(name, data, tolerance, magick_differs, pillow_differs)
        out.append("// " + name + ": " + note)
        out.append(f"{{\"{name}\", {w}, {h}, {tolerance},")
        hexes = [f"0x{b:02X}" for b in data]
        out.append("  {" + ",".join(hexes) + "},")
        out.append("  {" + ",".join(f"0x{p:08X}u" for p in pixels) + "}},")
    return "\n".join(out) + "\n"


def main():
    text = render()
    if "--check" in sys.argv:
        if OUT.read_text() != text:
            sys.exit(f"{OUT} is out of date: run {sys.argv[0]}")
        return
    OUT.write_text(text)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes the fixture package folders under packages/ (CP932 scripts, tiny BMPs).
Run once after changing a fixture; the output is committed."""
import os, struct

HERE = os.path.dirname(os.path.abspath(__file__))

def bmp(width, height, rgb):
    """A whole 24-bit bottom-up BMP file filled with one colour."""
    stride = (width * 3 + 3) // 4 * 4
    row = bytes([rgb[2], rgb[1], rgb[0]]) * width + b"\0" * (stride - width * 3)
    pixels = row * height
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2834, 2834, 0, 0)
    header = struct.pack("<2sIHHI", b"BM", 14 + 40 + len(pixels), 0, 0, 54)
    return header + info + pixels

def write(name, script_lines=None, background=None, files=None):
    root = os.path.join(HERE, "packages", name)
    os.makedirs(root, exist_ok=True)
    if script_lines is not None:
        with open(os.path.join(root, "script.txt"), "wb") as f:
            f.write("".join(l + "\r\n" for l in script_lines).encode("cp932"))
    if background is not None:
        with open(os.path.join(root, "background.bmp"), "wb") as f:
            f.write(background)
    for rel, data in (files or {}).items():
        path = os.path.join(root, "files", *rel.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

GREEN = bmp(40, 30, (0, 128, 0))
TAIL = ["%LinkPath", "\tフィクスチャ\\存在しない.lnk", "%%", "", "%OutFiles", "a.bin", "%%"]

# Every key the form reads, with Japanese caption and title.
write("full", ["*PatchType", "\t1", "", "*Caption", "\tフィクスチャ修正 ver 1.0", "",
               "*GameTitle", "\tフィクスチャ物語", "", "%CheckTargetFilename", "\tgame.exe", "%%", ""] + TAIL,
      GREEN, {"a.bin": b"payload a"})
# Only the three list keys: caption stays "FormMain", patch type 0.
write("no_scalars", ["%CheckTargetFilename", "game.exe", "%%", ""] + TAIL, GREEN, {"a.bin": b"payload a"})
# No check-target section: one message, start-up ends.
write("no_check_target", ["*PatchType", "1", "*Caption", "チェック無し", "*GameTitle", "ゲーム", ""] + TAIL,
      GREEN, {"a.bin": b"payload a"})
# No background resource at all.
write("no_background", ["*Caption", "背景無し", "%CheckTargetFilename", "game.exe", "%%"] + TAIL,
      None, {"a.bin": b"payload a"})
# A bare DIB without the file header ("BM" missing).
write("bare_dib_background", ["*Caption", "不正な背景", "%CheckTargetFilename", "game.exe", "%%"] + TAIL,
      GREEN[14:], {"a.bin": b"payload a"})
# "BM" but pixel data cut short: the headers promise more than is there.
write("short_background", ["*Caption", "短い背景", "%CheckTargetFilename", "game.exe", "%%"] + TAIL,
      GREEN[:200], {"a.bin": b"payload a"})
# Zero-byte background: an empty picture, no error.
write("empty_background", ["*Caption", "空の背景", "%CheckTargetFilename", "game.exe", "%%"] + TAIL,
      b"", {"a.bin": b"payload a"})
# The base for packages built at run time by the tests.
write("base", ["*Caption", "base"], None, {})
# A zero-byte payload (a run-time package cannot hold one: UpdateResource
# takes zero bytes as "delete"). The test puts a shortcut at the %LinkPath.
write("empty_payload", ["*PatchType", "\t1", "%CheckTargetFilename", "\tgame.exe", "%%",
                        "%LinkPath", "\tvp_form_fixture\\empty_payload.lnk", "%%",
                        "%OutFiles", "a.bin", "empty.bin", "%%"],
      GREEN, {"a.bin": b"new", "empty.bin": b""})

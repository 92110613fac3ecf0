#!/usr/bin/python3
"""check-built-exe.py VPACK PACKAGE_DIR... -- STUB...

Builds each package on each stub with `vpack build` and reads the result with
pefile (Debian's python3-pefile), a PE reader we did not write: every
resource of the package (a UTF-8 script as CP932) and of the stub, type, name, language and bytes; the
version block's descriptions; the entries' order; the checksum; the section
layout. Exits 77 (skipped) when no stub is built yet."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

import pefile

PAGE = 0x1000
PACKAGE_LANGUAGE = 0x0409
VERSION = 16


def resources(pe):
    """{(type, name, language): bytes} and every directory's entry keys in file order."""
    found, orders = {}, []
    root = pe.DIRECTORY_ENTRY_RESOURCE
    orders.append([key(e) for e in root.entries])
    for t in root.entries:
        orders.append([key(e) for e in t.directory.entries])
        for n in t.directory.entries:
            orders.append([key(e) for e in n.directory.entries])
            for lang in n.directory.entries:
                d = lang.data.struct
                found[(key(t), key(n), lang.id)] = pe.get_data(d.OffsetToData, d.Size)
    return found, orders


def key(entry):
    return entry.name.decode("utf-8") if entry.name is not None else entry.id


def loader_order(k):
    # Names before numbers; names by UTF-16 code unit (a prefix first).
    return (0, k.encode("utf-16-be")) if isinstance(k, str) else (1, k)


def script_bytes(path):
    data = open(path, "rb").read()
    if data.startswith(b"\xef\xbb\xbf"):
        return data[3:].decode("utf-8").encode("cp932")
    return data


def package_resources(package):
    """What the installer reads: the script, the picture, RESOURCE_FILE<i> for each non-empty entry."""
    script = script_bytes(os.path.join(package, "script.txt"))
    want = {
        ("TEXT", "RESOURCE_SCRIPT", PACKAGE_LANGUAGE): script,
        ("BMP", "RESOURCE_BACKGROUND", PACKAGE_LANGUAGE): open(os.path.join(package, "background.bmp"), "rb").read(),
    }
    lines = script.decode("cp932").replace("\r\n", "\n").split("\n")
    start = lines.index("%OutFiles") + 1
    end = lines.index("%%", start)
    for i, entry in enumerate(lines[start:end]):
        name = entry.strip()
        if name:
            path = os.path.join(package, "files", *name.split("\\"))
            want[("BIN", "RESOURCE_FILE%d" % i, PACKAGE_LANGUAGE)] = open(path, "rb").read()
    caption_at = lines.index("*Caption") + 1
    return want, lines[caption_at].strip()


def strings(pe):
    """[(table key, {name: value})] of the version block, and the fixed numbers."""
    tables = []
    for info in pe.FileInfo[0]:
        if info.Key == b"StringFileInfo":
            for table in info.StringTable:
                tables.append((table.LangID, {k.decode(): v.decode() for k, v in table.entries.items()}))
    fixed = pe.VS_FIXEDFILEINFO[0]
    numbers = (fixed.FileVersionMS, fixed.FileVersionLS, fixed.ProductVersionMS, fixed.ProductVersionLS,
               fixed.FileFlags, fixed.FileOS, fixed.FileType)
    return tables, numbers


def check(stub_path, exe_path, package, problems):
    def fail(what):
        problems.append("%s from %s: %s" % (os.path.basename(package), os.path.basename(stub_path), what))

    stub, exe = pefile.PE(stub_path), pefile.PE(exe_path)
    stub_res, _ = resources(stub)
    exe_res, orders = resources(exe)
    want, caption = package_resources(package)
    want_keys = set()

    # Every resource: the package's and the stub's own, nothing else. A payload
    # is BIN as it is or ZBIN (header, then a zlib stream), never both.
    for k, data in want.items():
        zk = ("ZBIN",) + k[1:]
        if k[0] == "BIN" and zk in exe_res:
            if k in exe_res:
                fail("payload %r is both BIN and ZBIN" % (k[1],))
            z = exe_res[zk]
            tag, size, packed = struct.unpack_from("<4sQQ", z) if len(z) >= 20 else (b"", -1, -1)
            if tag != b"ZLIB" or size != len(data) or packed != len(z) - 20 or zlib.decompress(z[20:]) != data:
                fail("compressed payload %r does not inflate to its file" % (k[1],))
            want_keys.add(zk)
        elif exe_res.get(k) != data:
            fail("package resource %r differs or is missing" % (k,))
    for k, data in stub_res.items():
        if k[0] == VERSION:
            continue
        if exe_res.get(k) != data:
            fail("stub resource %r differs or is missing" % (k,))
    extra = set(exe_res) - set(want) - want_keys - set(stub_res)
    if extra:
        fail("resources that are neither the stub's nor the package's: %r" % sorted(extra, key=str))
    for order in orders:
        if order != sorted(order, key=loader_order):
            fail("entries not in the loader's order: %r" % order)

    # The version block: descriptions are the caption, everything else the stub's.
    stub_tables, stub_numbers = strings(stub)
    exe_tables, exe_numbers = strings(exe)
    if exe_numbers != stub_numbers:
        fail("version numbers changed")
    if [t for t, _ in exe_tables] != [t for t, _ in stub_tables] or not exe_tables:
        fail("version string tables changed")
    for (_, before), (_, after) in zip(stub_tables, exe_tables):
        expected = dict(before, FileDescription=caption, ProductName=caption)
        if after != expected:
            fail("version strings %r, expected %r" % (after, expected))

    # Header fields against the image.
    if exe.OPTIONAL_HEADER.CheckSum != exe.generate_checksum():
        fail("checksum %#x, pefile computes %#x" % (exe.OPTIONAL_HEADER.CheckSum, exe.generate_checksum()))
    # (Its guess at truncation from a run of 0xFF bytes is about the picture's pixels.)
    warnings = [w for w in exe.get_warnings() if not w.startswith("Byte 0x")]
    if warnings:
        fail("pefile warns: %r" % warnings)

    # The layout: the stub's sections unchanged, then .reloc, then .rsrc last.
    align = exe.OPTIONAL_HEADER.SectionAlignment
    names = [s.Name.rstrip(b"\0") for s in exe.sections]
    stub_names = [s.Name.rstrip(b"\0") for s in stub.sections]
    if names[-1] != b".rsrc" or sorted(names) != sorted(stub_names):
        fail("sections %r (the stub's: %r)" % (names, stub_names))
    for a, b in zip(exe.sections, exe.sections[1:]):
        if b.VirtualAddress != a.VirtualAddress + (-(-a.Misc_VirtualSize // align)) * align:
            fail("section %r does not follow %r" % (b.Name, a.Name))
    last = exe.sections[-1]
    if exe.OPTIONAL_HEADER.SizeOfImage != last.VirtualAddress + (-(-last.Misc_VirtualSize // align)) * align:
        fail("SizeOfImage %#x" % exe.OPTIONAL_HEADER.SizeOfImage)
    if last.PointerToRawData % PAGE:
        fail("resources at file offset %#x, not on a page boundary" % last.PointerToRawData)
    directory = exe.OPTIONAL_HEADER.DATA_DIRECTORY
    rsrc_dir = directory[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]]
    if (rsrc_dir.VirtualAddress, rsrc_dir.Size) != (last.VirtualAddress, last.Misc_VirtualSize):
        fail("resource directory entry %#x+%d" % (rsrc_dir.VirtualAddress, rsrc_dir.Size))
    by_name = {s.Name.rstrip(b"\0"): s for s in exe.sections}
    stub_by_name = {s.Name.rstrip(b"\0"): s for s in stub.sections}
    for name, s in by_name.items():
        if name == b".rsrc":
            continue
        old = stub_by_name[name]
        if s.get_data() != old.get_data() or s.Misc_VirtualSize != old.Misc_VirtualSize:
            fail("section %r changed" % name)
        if name != b".reloc" and s.VirtualAddress != old.VirtualAddress:
            fail("section %r moved" % name)
    if b".reloc" in by_name:
        reloc_dir = directory[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
        old_dir = stub.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
        moved = by_name[b".reloc"].VirtualAddress - stub_by_name[b".reloc"].VirtualAddress
        if (reloc_dir.VirtualAddress, reloc_dir.Size) != (old_dir.VirtualAddress + moved, old_dir.Size):
            fail("relocation directory entry not moved with its section")
        if by_name[b".reloc"].VirtualAddress != stub_by_name[b".rsrc"].VirtualAddress:
            fail(".reloc is not where the stub's resources were")
    size = os.path.getsize(exe_path)
    if size != last.PointerToRawData + last.SizeOfRawData:
        fail("file size %d, sections end at %d" % (size, last.PointerToRawData + last.SizeOfRawData))


def main():
    args = sys.argv[1:]
    split = args.index("--")
    vpack, packages, stubs = args[0], args[1:split], [s for s in args[split + 1:] if os.path.isfile(s)]
    if not stubs:
        print("SKIP: no stub built (make x86_64 / make i686)")
        return 77
    problems = []
    with tempfile.TemporaryDirectory() as tmp:
        # The first package again with its script saved as UTF-8 with a byte-order mark.
        bom = os.path.join(tmp, "utf8-script")
        shutil.copytree(packages[0], bom)
        script = open(os.path.join(bom, "script.txt"), "rb").read()
        open(os.path.join(bom, "script.txt"), "wb").write(b"\xef\xbb\xbf" + script.decode("cp932").encode("utf-8"))
        # The first package again with a payload that compresses (a ZBIN resource).
        text = os.path.join(tmp, "compressible")
        shutil.copytree(packages[0], text)
        version = os.path.join(text, "files", "version")
        open(version, "wb").write(b"".join(b"line %d of a text-like payload\r\n" % (i % 50) for i in range(20000)))
        packages = packages + [bom, text]
        for stub in stubs:
            for package in packages:
                out = os.path.join(tmp, "built.exe")
                run = subprocess.run([vpack, "build", package, "-o", out, "--stub", stub], capture_output=True,
                                     text=True)
                if run.returncode != 0:
                    problems.append("vpack build %s --stub %s failed: %s" % (package, stub, run.stderr))
                    continue
                print(run.stdout.strip())
                check(stub, out, package, problems)
    for p in problems:
        print("FAIL:", p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

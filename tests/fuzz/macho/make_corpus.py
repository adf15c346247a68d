#!/usr/bin/python3
"""Seeds of the Mach-O target: the test kernel as the build writes it (thin, and fat through tools/kcache), and
small hand-made kernels written here, packed tight (segment bytes need not fill their pages in the file) so
that mutations reach the segment, section, symbol and relocation walks quickly.

The target reads a file's last two bytes as its load mode: the last is the slide index (0 none, else n x 2 MiB),
bit 0 of the one before it prefers the x86-64h subtype. Hand-made files end with those two bytes, outside every
segment.
Run after a host build (VELMAR_HOST_BUILD names another build directory).
"""
import os
import shutil
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
BUILD = os.environ.get("VELMAR_HOST_BUILD", os.path.join(ROOT, "build", "host"))

PAGE = 4096
MH_MAGIC, MH_MAGIC_64 = 0xFEEDFACE, 0xFEEDFACF
CPU_TYPE_X86, CPU_TYPE_X86_64 = 7, 0x01000007
SUBTYPE_ALL, SUBTYPE_H = 3, 8
MH_EXECUTE, MH_PIE = 2, 0x00200000
LC_SYMTAB, LC_UNIXTHREAD, LC_DYSYMTAB, LC_SEGMENT_64 = 0x2, 0x5, 0xB, 0x19
THREAD_STATE64, THREAD_STATE64_COUNT = 4, 42
BASE = 0xFFFFFF8000400000
RELOC_POINTER = 0x06000000  # length 3 (8 bytes), type 0, not pc-relative, not extern


def segment_command(name, vmaddr, vmsize, fileoff, filesize, prot, sections=()):
    body = struct.pack("<II16sQQQQIIII", LC_SEGMENT_64, 72 + 80 * len(sections), name.encode(), vmaddr, vmsize,
                       fileoff, filesize, prot, prot, len(sections), 0)
    for sectname, addr, size, offset in sections:
        body += struct.pack("<16s16sQQIIIIIIII", sectname.encode(), name.encode(), addr, size, offset, 3, 0, 0, 0,
                            0, 0, 0)
    return body


def thread_command(rip, flavor=THREAD_STATE64):
    state = [0] * 21
    state[16] = rip
    return struct.pack("<IIII", LC_UNIXTHREAD, 16 + 168, flavor, THREAD_STATE64_COUNT) + struct.pack("<21Q", *state)


def symtab_command(symoff, nsyms, stroff, strsize):
    return struct.pack("<6I", LC_SYMTAB, 24, symoff, nsyms, stroff, strsize)


def dysymtab_command(locreloff, nlocrel):
    fields = [0] * 18
    fields[16], fields[17] = locreloff, nlocrel
    return struct.pack("<20I", LC_DYSYMTAB, 80, *fields)


def kernel(text=b"\xf4\xeb\xfd", pointers=(), relocations=None, symbols=(), pie=True, zero_fill=0, mode=0,
           pagezero=False, flavor=THREAD_STATE64, data_first=False, text_filesize=None):
    """A kernel of __TEXT, __DATA (the relocation base, holding `pointers`), an optional zero-fill segment and
    __LINKEDIT with the local relocations (default: one per pointer) and symbols (name, type, value)."""
    text_at, data_at = BASE, BASE + PAGE
    bss_at = data_at + PAGE
    linkedit_at = bss_at + (zero_fill if zero_fill else 0)
    if relocations is None:
        relocations = [(8 * i, RELOC_POINTER) for i in range(len(pointers))]
    strings = b"\0" + b"".join(name.encode() + b"\0" for name, _, _ in symbols)
    nlist = b""
    at = 1
    for name, kind, value in symbols:
        nlist += struct.pack("<IBBHQ", at, kind, 1, 0, value)
        at += len(name) + 1
    reloc = b"".join(struct.pack("<iI", address, info) for address, info in relocations)
    data = b"".join(struct.pack("<Q", p) for p in pointers) or b"\0" * 8

    # The commands come first, their size fixed by their count, so the file offsets can follow them.
    def commands(text_size, data_off, linkedit_off):
        rw, rx, r = 3, 5, 1
        segs = []
        if pagezero:
            segs.append(segment_command("__PAGEZERO", 0, 0, 0, 0, 0))
        text_seg = segment_command("__TEXT", text_at, PAGE, 0, text_size, rx,
                                   [("__text", text_at + text_size - len(text), len(text), text_size - len(text))])
        data_seg = segment_command("__DATA", data_at, PAGE, data_off, len(data), rw,
                                   [("__data", data_at, len(data), data_off)])
        segs += [data_seg, text_seg] if data_first else [text_seg, data_seg]
        if zero_fill:
            segs.append(segment_command("__BSS", bss_at, zero_fill, 0, 0, rw, [("__bss", bss_at, zero_fill, 0)]))
        le_size = len(reloc) + len(nlist) + len(strings)
        segs.append(segment_command("__LINKEDIT", linkedit_at, PAGE, linkedit_off, le_size, r))
        rest = thread_command(text_at + text_size - len(text), flavor)
        rest += symtab_command(linkedit_off + len(reloc), len(symbols), linkedit_off + len(reloc) + len(nlist),
                               len(strings))
        rest += dysymtab_command(linkedit_off, len(relocations))
        return b"".join(segs) + rest

    sizeofcmds = len(commands(len(text), 0, 0))
    text_size = 32 + sizeofcmds + len(text)
    data_off = (text_size + 7) & ~7
    linkedit_off = (data_off + len(data) + 7) & ~7
    cmds = commands(text_size if text_filesize is None else text_filesize, data_off, linkedit_off)
    ncmds = (2 if not pagezero else 3) + (1 if zero_fill else 0) + 1 + 3
    header = struct.pack("<8I", MH_MAGIC_64, CPU_TYPE_X86_64, SUBTYPE_ALL, MH_EXECUTE, ncmds, len(cmds),
                         MH_PIE if pie else 0, 0)
    out = bytearray(header + cmds + text)
    out += b"\0" * (data_off - len(out)) + data
    out += b"\0" * (linkedit_off - len(out)) + reloc + nlist + strings
    return bytes(out) + mode_bytes(mode)


def fat(slices, big_endian=True, mode=0):
    """Slices of (cputype, subtype, bytes), each at a page boundary."""
    order = ">" if big_endian else "<"
    out = struct.pack(order + "II", 0xCAFEBABE, len(slices))
    offset = PAGE
    body = b""
    for cputype, subtype, data in slices:
        out += struct.pack(order + "5I", cputype, subtype, offset, len(data), 12)
        body += data + b"\0" * (-len(data) % PAGE)
        offset += len(data) + (-len(data) % PAGE)
    return out + b"\0" * (PAGE - len(out)) + body + mode_bytes(mode)


def mode_bytes(mode):
    return bytes([mode >> 8, mode & 0xFF])


SLIDE_1 = 1        # slide index 1: 2 MiB
SLIDE_255 = 255    # the largest slide: 510 MiB
PREFER_H = 0x100
POINTERS = (BASE + 0x20, BASE + PAGE, BASE + 2 * PAGE + 0x10)
SYMBOLS = (("_start", 0x0F, BASE + 0x20), ("_local", 0x0E, BASE + PAGE), ("_stab", 0x24, BASE + 4))


def seeds():
    yield "slid", kernel(pointers=POINTERS, symbols=SYMBOLS, mode=SLIDE_1)
    yield "slid_far", kernel(pointers=POINTERS, symbols=SYMBOLS, mode=SLIDE_255, zero_fill=3 * PAGE)
    yield "unslid", kernel(pointers=POINTERS, symbols=SYMBOLS, mode=0)
    yield "no_pie", kernel(pointers=POINTERS, symbols=SYMBOLS, pie=False, mode=SLIDE_1)
    # A relocation counted backwards from the first writable segment into __TEXT.
    yield "reloc_into_text", kernel(pointers=POINTERS, relocations=[(-PAGE + 0x18, RELOC_POINTER), (0, RELOC_POINTER)],
                                    symbols=SYMBOLS, mode=SLIDE_1)
    yield "reloc_pc_relative", kernel(pointers=POINTERS, relocations=[(0, RELOC_POINTER | 0x01000000)], mode=SLIDE_1)
    yield "pagezero_bss", kernel(pointers=POINTERS, symbols=SYMBOLS, pagezero=True, zero_fill=2 * PAGE, mode=SLIDE_1)
    # __DATA before __TEXT: the relocation base is still the first writable segment.
    yield "data_first", kernel(pointers=POINTERS, symbols=SYMBOLS, data_first=True, mode=SLIDE_1)
    yield "thread_flavor", kernel(flavor=1, mode=SLIDE_1)
    # A __TEXT whose bytes do not hold the header and commands, which a slid load refuses.
    yield "short_text", kernel(pointers=POINTERS, text_filesize=16, mode=SLIDE_1)
    slid = kernel(pointers=POINTERS, symbols=SYMBOLS)[:-1]
    # Fat files: i386 and two x86-64 slices; the mode may prefer the x86-64h one.
    i386 = struct.pack("<7I", MH_MAGIC, CPU_TYPE_X86, 3, MH_EXECUTE, 0, 0, 0)
    yield "fat_big", fat([(CPU_TYPE_X86, 3, i386), (CPU_TYPE_X86_64, SUBTYPE_ALL, slid),
                          (CPU_TYPE_X86_64, SUBTYPE_H, slid)], mode=SLIDE_1 | PREFER_H)
    yield "fat_little", fat([(CPU_TYPE_X86_64, SUBTYPE_ALL, slid)], big_endian=False, mode=SLIDE_1)
    # A 32-bit header that claims x86-64, so it passes the slice choice and reaches the loader's refusal.
    yield "macho32", struct.pack("<7I", MH_MAGIC, CPU_TYPE_X86_64, 3, MH_EXECUTE, 0, 0, 0) + b"\0"


def main():
    out = os.path.join(HERE, "corpus")
    os.makedirs(out, exist_ok=True)
    for name, data in seeds():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    testkernel = os.path.join(BUILD, "testkernel.macho")
    shutil.copyfile(testkernel, os.path.join(out, "testkernel"))
    with open(testkernel, "rb") as f, open(os.path.join(out, "testkernel_slid"), "wb") as slid:
        slid.write(f.read() + mode_bytes(5))  # past its last segment, the file is still the same kernel
    kcache = os.path.join(ROOT, "tools", "kcache", "kcache.py")
    subprocess.run([sys.executable, kcache, "fat", "-o", os.path.join(out, "testkernel_fat"), testkernel], check=True)


if __name__ == "__main__":
    main()

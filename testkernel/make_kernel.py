#!/usr/bin/python3
"""Turns the test kernel's flat 32-bit image into what the machines boot.

    make_kernel.py check-relocations [--readelf PATH] OBJECT...
    make_kernel.py kernel --flat IMAGE --variant normal|recovery -o OUT
                   [--compression lzvn|lzss|none] [--lzcodec PATH] [--base ADDRESS] [--no-pie]
    make_kernel.py standalone --flat IMAGE --load ADDRESS --boot-args ADDRESS [--variant ...] -o OUT

`check-relocations` refuses objects with any relocation that would tie the image to its link address: only
PC-relative and GOT-relative kinds are allowed, so the image runs wherever the loader places it.

`kernel` wraps the image as the __text section of a 64-bit Mach-O kernel (tools/kcache/kcache.py), with a __DATA
segment holding one pointer to the entry that a local relocation slides, the entry symbols, and the image record
at offset 32 filled with the layout (where the Mach-O header and that pointer lie relative to the image). The
entry is image offset 0 (`normal`) or 16 (`recovery`, which reports "recovery system"). With a compression it
is packed in the "comp" container.

`standalone` writes a copy that QEMU's multiboot loader runs with -kernel, without firmware or loader: a
multiboot header at offset 64 that loads the image at ADDRESS, and the standalone entry at offset 96 with its
stack at the end of the image, EAX = the boot-arguments address given (placed by the caller, for instance
with -device loader) and the variant chosen.
"""
import argparse
import pathlib
import struct
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools" / "kcache"))
import kcache  # noqa: E402

IMAGE_MAGIC = b"TKIMAGE1"
IMAGE_INFO_OFFSET = 32
ENTRY_OFFSETS = {"normal": 0, "recovery": 16}
MULTIBOOT_HEADER_OFFSET = 64
STANDALONE_ENTRY_OFFSET = 96
MULTIBOOT_MAGIC = 0x1BADB002
MULTIBOOT_ADDRESS_FIELDS = 1 << 16
# PC-relative, PLT (a direct call when linked statically) and GOT-relative: none depends on the load address.
ALLOWED_RELOCATIONS = {"R_386_PC32", "R_386_PLT32", "R_386_GOTPC", "R_386_GOTOFF", "R_386_NONE"}
DEFAULT_BASE = 0xFFFFFF8000200000


class BuildError(Exception):
    pass


def check_relocations(objects, readelf="llvm-readelf"):
    problems = []
    for obj in objects:
        listing = subprocess.run([readelf, "-r", "--wide", obj], check=True, capture_output=True,
                                 text=True).stdout
        for line in listing.splitlines():
            fields = line.split()
            if len(fields) >= 3 and fields[2].startswith("R_386_") and fields[2] not in ALLOWED_RELOCATIONS:
                problems.append(f"{obj}: {fields[2]} at {fields[0]} ({' '.join(fields[4:]) or '?'})")
    if problems:
        raise BuildError("position-dependent relocations:\n  " + "\n  ".join(problems))


def read_image(path):
    image = bytearray(pathlib.Path(path).read_bytes())
    if image[IMAGE_INFO_OFFSET:IMAGE_INFO_OFFSET + 8] != IMAGE_MAGIC:
        raise BuildError(f"{path}: no image record at offset {IMAGE_INFO_OFFSET}")
    return image


def description(image, variant, base, pie):
    return {
        "Base": base, "Pie": pie,
        "Entry": {"Symbol": "_start_recovery" if variant == "recovery" else "_start"},
        "Segments": [
            {"Name": "__TEXT", "Protection": "rx",
             "Sections": [{"Name": "__text", "Contents": {"Hex": bytes(image).hex()}}]},
            {"Name": "__DATA", "Protection": "rw",
             "Sections": [{"Name": "__data", "Contents": {"Quads": [{"Symbol": "_start"}]}}]}],
        "Symbols": [
            {"Name": "_start", "Value": {"Section": "__TEXT,__text", "Offset": ENTRY_OFFSETS["normal"]}},
            {"Name": "_start_recovery", "Value": {"Section": "__TEXT,__text", "Offset": ENTRY_OFFSETS["recovery"]}}],
        "LocalRelocations": [{"Address": {"Section": "__DATA,__data"}}],
    }


def build_kernel(image, variant, base=DEFAULT_BASE, pie=True):
    """The thin Mach-O kernel, its image record filled from the layout kcache chooses."""
    layout = kcache.Kernel(description(image, variant, base, pie))
    layout.layout()
    _, text = layout.section("__TEXT,__text")
    _, data = layout.section("__DATA,__data")
    image = bytearray(image)
    struct.pack_into("<8sIIIIQ", image, IMAGE_INFO_OFFSET, IMAGE_MAGIC, text.offset, data.address - text.address,
                     data.size, 0, text.address)
    return kcache.build_macho(description(image, variant, base, pie))


def build_standalone(image, load, boot_args, variant="normal"):
    image = bytearray(image)
    end = load + len(image)  # the stack is the image's last bytes
    if end > 0xFFFFFFFF:
        raise BuildError("the image must lie below 4 GiB")
    checksum = -(MULTIBOOT_MAGIC + MULTIBOOT_ADDRESS_FIELDS) & 0xFFFFFFFF
    struct.pack_into("<8I", image, MULTIBOOT_HEADER_OFFSET, MULTIBOOT_MAGIC, MULTIBOOT_ADDRESS_FIELDS, checksum,
                     load + MULTIBOOT_HEADER_OFFSET, load, end, end, load + STANDALONE_ENTRY_OFFSET)
    entry = image[STANDALONE_ENTRY_OFFSET:STANDALONE_ENTRY_OFFSET + 15]
    if (entry[0], entry[5], entry[10]) != (0xBC, 0xB8, 0xB9):
        raise BuildError("the standalone entry is not mov $imm, %esp; mov $imm, %eax; mov $imm, %ecx")
    # Linked where it runs, with no Mach-O header or data segment around it.
    struct.pack_into("<8sIIIIQ", image, IMAGE_INFO_OFFSET, IMAGE_MAGIC, 0, 0, 0, 0, load)
    struct.pack_into("<I", image, STANDALONE_ENTRY_OFFSET + 1, end)
    struct.pack_into("<I", image, STANDALONE_ENTRY_OFFSET + 6, boot_args)
    struct.pack_into("<I", image, STANDALONE_ENTRY_OFFSET + 11, 1 if variant == "recovery" else 0)
    return bytes(image)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = ap.add_subparsers(dest="command", required=True)
    check = commands.add_parser("check-relocations")
    check.add_argument("objects", nargs="+")
    check.add_argument("--readelf", default="llvm-readelf")
    kernel = commands.add_parser("kernel")
    kernel.add_argument("--flat", required=True)
    kernel.add_argument("--variant", choices=sorted(ENTRY_OFFSETS), default="normal")
    kernel.add_argument("-o", "--out", required=True)
    kernel.add_argument("--compression", choices=("lzvn", "lzss", "none"), default="none")
    kernel.add_argument("--lzcodec")
    kernel.add_argument("--base", type=lambda t: int(t, 0), default=DEFAULT_BASE)
    kernel.add_argument("--no-pie", action="store_true")
    standalone = commands.add_parser("standalone")
    standalone.add_argument("--flat", required=True)
    standalone.add_argument("--load", type=lambda t: int(t, 0), required=True)
    standalone.add_argument("--boot-args", type=lambda t: int(t, 0), required=True)
    standalone.add_argument("--variant", choices=sorted(ENTRY_OFFSETS), default="normal")
    standalone.add_argument("-o", "--out", required=True)
    args = ap.parse_args(argv)
    try:
        if args.command == "check-relocations":
            check_relocations(args.objects, args.readelf)
            return 0
        image = read_image(args.flat)
        if args.command == "kernel":
            data = build_kernel(image, args.variant, args.base, not args.no_pie)
            if args.compression != "none":
                data = kcache.build_container(data, args.compression, args.lzcodec, literals=not args.lzcodec)
        else:
            data = build_standalone(image, args.load, args.boot_args, args.variant)
    except (BuildError, kcache.DescriptionError, subprocess.CalledProcessError, OSError) as error:
        print(f"make_kernel: {error}", file=sys.stderr)
        return 1
    pathlib.Path(args.out).write_bytes(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Builds kernel caches for the loader: a 64-bit Mach-O kernel from a JSON description, fat files of several
slices in either byte order, and the "comp" container around an LZSS or LZVN stream.

A kernel description is a dict (numbers may be JSON integers or "0x..." strings):

    {"Base": "0xffffff8000200000", "Pie": true, "CpuSubtype": 3,
     "Entry": {"Symbol": "_start"},
     "Segments": [
       {"Name": "__TEXT", "Protection": "rx",
        "Sections": [{"Name": "__text", "Contents": {"Hex": "f4ebfd"}}]},
       {"Name": "__DATA", "Protection": "rw",
        "Sections": [{"Name": "__data", "Contents": {"Quads": [{"Symbol": "_start"}, 7]}},
                     {"Name": "__bss", "ZeroFill": 8192}]}],
     "Symbols": [{"Name": "_start", "Value": {"Section": "__TEXT,__text"}},
                 {"Name": "_debug", "Type": "0x24", "Value": {"Section": "__TEXT,__text", "Offset": 1}}],
     "LocalRelocations": [{"Address": {"Section": "__DATA,__data"}}]}

Header: `CpuType` (default x86-64), `CpuSubtype` (3), `FileType` (2, executable), `Pie` (true: MH_PIE),
`Flags` (replaces the computed flags). Segments come in the order given, each page-aligned in the file and in
memory; __TEXT (or the first segment when there is none) also holds the header and load commands. A segment
takes `Address` (default: right after the previous one that takes room, the first at `Base`), `Size` (memory
size, default its contents rounded to pages), `Protection` (letters r, w, x), and for malformed fixtures
`FileOffset` and `FileSize`, which replace what is written in its command without moving its bytes. A section
takes `Contents` (`Hex`, `Text`, `Quads`: a list of 64-bit values, or `Fill` with `Size`) or `ZeroFill` (a
size), `Align` (log2, default 4) and an `Offset` in its segment. __LINKEDIT comes last, added unless listed or
`"NoLinkedit": true`; it holds the local relocations, the symbol table and the string table.

Addresses (`Entry`, symbol values, relocation addresses, quads) are a number, {"Symbol": name} or
{"Section": "__SEG,__sect", "Offset": n}, all as linked. A symbol takes `Name`, `Value`, `Type` (default 0x0F,
external and defined in a section; 0x0E local; above 0x1F a debugging entry) and `Sect` (default: the section
holding its value). A local relocation takes `Address` (the pointer's link address; r_address is counted from
the first writable segment) or a raw `Offset`, and `PcRel`, `Extern`, `Length` (log2, default 3), `Type`
(default 0) or a raw `Info` word for malformed fixtures. The entry point (default: the start of
__TEXT) goes into LC_UNIXTHREAD (`ThreadFlavor` replaces its flavour 4).

Command line:
    kcache.py macho DESC.json -o KERNEL
    kcache.py fat [--little-endian] [--align LOG2] -o FAT SLICE[:CPUTYPE[:SUBTYPE]]...
    kcache.py comp --compression lzss|lzvn|none [--lzcodec PATH | --literals] [--slide-version N] IN -o OUT
    kcache.py build DESC.json -o OUT [--compression ...] [--lzcodec PATH | --literals] [--slide-version N]
                    [--little-endian] [--per-slice]
`build` takes a kernel description, or {"Slices": [description, ...]} for a fat kernel; with a compression it
wraps the result in a container, or with --per-slice each slice before the fat file is made. `--compression
none` leaves the image as it is; `--literals` writes valid streams of literals only (no encoder needed).
Every command takes `--sign KEY` (a PEM private key): OUT.sig beside OUT then holds the detached signature the
loader checks, RSA PKCS#1 v1.5 over the SHA-256 of OUT as written (what `openssl dgst -sha256 -sign KEY` makes).
"""
import argparse
import json
import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "signkeys"))
import signkeys  # noqa: E402

PAGE = 4096

MH_MAGIC_64 = 0xFEEDFACF
CPU_TYPE_X86_64 = 0x01000007
CPU_SUBTYPE_X86_64_ALL = 3
MH_EXECUTE = 2
MH_NOUNDEFS = 0x1
MH_PIE = 0x00200000

LC_SYMTAB = 0x2
LC_UNIXTHREAD = 0x5
LC_DYSYMTAB = 0xB
LC_SEGMENT_64 = 0x19

X86_THREAD_STATE64 = 4
X86_THREAD_STATE64_COUNT = 42
RIP_INDEX = 16

S_ZEROFILL = 0x1
S_ATTR_PURE_INSTRUCTIONS = 0x80000000
S_ATTR_SOME_INSTRUCTIONS = 0x00000400

N_EXT = 0x01
N_TYPE = 0x0E
N_UNDF = 0x0
N_STAB = 0xE0

HEADER_SIZE = 32
SEGMENT_SIZE = 72
SECTION_SIZE = 80
THREAD_SIZE = 16 + 4 * X86_THREAD_STATE64_COUNT
SYMTAB_SIZE = 24
DYSYMTAB_SIZE = 80

FAT_MAGIC = 0xCAFEBABE
FAT_ARCH_SIZE = 20

CONTAINER_HEADER_SIZE = 384
ADLER_MODULUS = 65521


class DescriptionError(Exception):
    pass


def number(value, what="number"):
    if isinstance(value, bool):
        raise DescriptionError(f"{what}: expected a number, got {value!r}")
    if isinstance(value, int):
        return value
    if isinstance(value, str):
        try:
            return int(value, 0)
        except ValueError:
            pass
    raise DescriptionError(f"{what}: expected a number, got {value!r}")


def align_up(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def protection_bits(text):
    bits = 0
    for letter in text:
        if letter not in "rwx":
            raise DescriptionError(f"protection {text!r}: only r, w and x")
        bits |= {"r": 1, "w": 2, "x": 4}[letter]
    return bits


def name16(name):
    raw = name.encode("ascii")
    if len(raw) > 16:
        raise DescriptionError(f"name {name!r} is longer than 16 bytes")
    return raw.ljust(16, b"\0")


class Section:
    def __init__(self, segment, desc):
        self.segment = segment
        self.name = desc.get("Name") or "__data"
        self.desc = desc
        self.zerofill = "ZeroFill" in desc
        self.align = number(desc.get("Align", 4), f"{self.name} Align")
        self.offset = None  # in the segment, once laid out
        self.ordinal = 0
        contents = desc.get("Contents", {})
        if self.zerofill:
            self.size = number(desc["ZeroFill"], f"{self.name} ZeroFill")
        elif "Hex" in contents:
            self.size = len(bytes.fromhex(contents["Hex"]))
        elif "Text" in contents:
            self.size = len(contents["Text"].encode("utf-8"))
        elif "Quads" in contents:
            self.size = 8 * len(contents["Quads"])
        elif "Fill" in contents:
            self.size = number(contents.get("Size", 0), f"{self.name} Size")
        elif not contents:
            self.size = 0
        else:
            raise DescriptionError(f"section {self.name}: unknown contents {sorted(contents)}")

    @property
    def address(self):
        return self.segment.address + self.offset

    def data(self, resolve):
        contents = self.desc.get("Contents", {})
        if self.zerofill or not contents:
            return b""
        if "Hex" in contents:
            return bytes.fromhex(contents["Hex"])
        if "Text" in contents:
            return contents["Text"].encode("utf-8")
        if "Quads" in contents:
            return b"".join(struct.pack("<Q", resolve(v) & (2**64 - 1)) for v in contents["Quads"])
        return bytes([number(contents["Fill"], f"{self.name} Fill") & 0xFF]) * self.size


class Segment:
    def __init__(self, desc):
        self.desc = desc
        self.name = desc.get("Name", "")
        default = "rx" if self.name == "__TEXT" else "r" if self.name == "__LINKEDIT" else "rw"
        self.protection = protection_bits(desc.get("Protection", default))
        self.sections = [Section(self, s) for s in desc.get("Sections", [])]
        self.address = 0
        self.file_offset = 0
        self.file_size = 0
        self.vm_size = 0
        self.contents = b""

    def command_size(self):
        return SEGMENT_SIZE + SECTION_SIZE * len(self.sections)


class Kernel:
    """One Mach-O image: layout first (sizes only), then bytes (addresses resolved)."""

    def __init__(self, desc):
        self.desc = desc
        self.segments = [Segment(s) for s in desc.get("Segments", [])]
        if not self.segments:
            raise DescriptionError("a kernel needs at least one segment")
        self.linkedit = next((s for s in self.segments if s.name == "__LINKEDIT"), None)
        if self.linkedit is None and not desc.get("NoLinkedit"):
            self.linkedit = Segment({"Name": "__LINKEDIT"})
            self.segments.append(self.linkedit)
        # The header and load commands open __TEXT (or the first segment without one).
        self.header_segment = next((s for s in self.segments if s.name == "__TEXT"), self.segments[0])
        ordinal = 0
        for segment in self.segments:
            for section in segment.sections:
                ordinal += 1
                section.ordinal = ordinal
        self.symbols = [dict(s) for s in desc.get("Symbols", [])]
        self.relocations = desc.get("LocalRelocations", [])

    # -- addresses --

    def section(self, text):
        segment_name, _, section_name = text.partition(",")
        for segment in self.segments:
            if segment.name != segment_name:
                continue
            if not section_name:
                return segment, None
            for section in segment.sections:
                if section.name == section_name:
                    return segment, section
        raise DescriptionError(f"no section {text!r}")

    def resolve(self, value):
        if isinstance(value, dict):
            if "Symbol" in value:
                for symbol in self.symbols:
                    if symbol.get("Name") == value["Symbol"]:
                        return self.resolve(symbol.get("Value", 0)) + number(value.get("Offset", 0))
                raise DescriptionError(f"no symbol {value['Symbol']!r}")
            if "Section" in value:
                segment, section = self.section(value["Section"])
                base = section.address if section else segment.address
                return base + number(value.get("Offset", 0))
            raise DescriptionError(f"cannot resolve {value!r}")
        return number(value, "address")

    def section_holding(self, address):
        for segment in self.segments:
            for section in segment.sections:
                if section.address <= address < section.address + max(section.size, 1):
                    return section.ordinal
        return 0

    # -- layout --

    def command_sizes(self):
        size = sum(s.command_size() for s in self.segments) + THREAD_SIZE
        if self.linkedit is not None:
            size += SYMTAB_SIZE + DYSYMTAB_SIZE
        return size

    def layout(self):
        commands_end = HEADER_SIZE + self.command_sizes()
        address = number(self.desc.get("Base", "0xffffff8000200000"), "Base")
        file_offset = 0
        for segment in self.segments:
            if segment is self.linkedit:
                continue
            segment.address = number(segment.desc["Address"], "Address") if "Address" in segment.desc else address
            segment.file_offset = file_offset
            cursor = commands_end if segment is self.header_segment else 0
            file_end = cursor
            vm_end = cursor
            for section in segment.sections:
                alignment = 1 << section.align
                if "Offset" in section.desc:
                    section.offset = number(section.desc["Offset"], "Offset")
                else:
                    section.offset = align_up(cursor, alignment)
                cursor = section.offset + section.size
                vm_end = max(vm_end, cursor)
                if not section.zerofill:
                    file_end = max(file_end, cursor)
            segment.file_size = align_up(file_end, PAGE)
            natural = align_up(max(vm_end, segment.file_size), PAGE)
            segment.vm_size = number(segment.desc["Size"], "Size") if "Size" in segment.desc else natural
            file_offset += segment.file_size
            if segment.vm_size:  # an empty segment (a page-zero guard) keeps no room
                address = segment.address + align_up(segment.vm_size, PAGE)
        if self.linkedit is not None:
            segment = self.linkedit
            segment.address = number(segment.desc["Address"], "Address") if "Address" in segment.desc else address
            segment.file_offset = file_offset
            self.linkedit_parts = self.linkedit_layout()
            segment.file_size = self.linkedit_parts["size"]
            segment.vm_size = number(segment.desc.get("Size", align_up(max(segment.file_size, 1), PAGE)), "Size")

    def linkedit_layout(self):
        relocations = 8 * len(self.relocations)
        symbols = 16 * len(self.symbols)
        strings = 1 + sum(len(s.get("Name", "").encode("utf-8")) + 1 for s in self.symbols if s.get("Name"))
        reloc_offset = 0
        symbol_offset = align_up(reloc_offset + relocations, 8)
        string_offset = symbol_offset + symbols
        size = align_up(string_offset + strings, 8)
        return {"reloc": reloc_offset, "symbols": symbol_offset, "strings": string_offset,
                "strings_size": size - string_offset, "size": size}

    # -- bytes --

    def symbol_order(self):
        def kind(symbol):
            type_ = number(symbol.get("Type", 0x0F), "Type")
            if type_ & N_STAB or not type_ & N_EXT:
                return 0
            return 2 if type_ & N_TYPE == N_UNDF else 1
        return sorted(self.symbols, key=kind), [kind(s) for s in sorted(self.symbols, key=kind)]

    def relocation_base(self):
        for segment in self.segments:
            if segment.vm_size and segment.protection & 2:
                return segment.address
        return None

    def linkedit_bytes(self):
        parts = self.linkedit_parts
        out = bytearray(parts["size"])
        base = self.relocation_base()
        for index, reloc in enumerate(self.relocations):
            if not isinstance(reloc, dict):
                reloc = {"Address": reloc}
            if "Offset" in reloc:
                r_address = number(reloc["Offset"], "Offset")
            else:
                if base is None:
                    raise DescriptionError("a local relocation needs a writable segment")
                r_address = self.resolve(reloc["Address"]) - base
            if "Info" in reloc:
                info = number(reloc["Info"], "Info")
            else:
                info = (number(reloc.get("Sect", 1), "Sect") & 0xFFFFFF)
                info |= (1 << 24) if reloc.get("PcRel") else 0
                info |= (number(reloc.get("Length", 3), "Length") & 3) << 25
                info |= (1 << 27) if reloc.get("Extern") else 0
                info |= (number(reloc.get("Type", 0), "Type") & 0xF) << 28
            struct.pack_into("<iI", out, parts["reloc"] + 8 * index, r_address, info)
        ordered, _ = self.symbol_order()
        strings = bytearray(b"\0")
        for index, symbol in enumerate(ordered):
            name = symbol.get("Name", "")
            strx = 0
            if name:
                strx = len(strings)
                strings += name.encode("utf-8") + b"\0"
            type_ = number(symbol.get("Type", 0x0F), "Type")
            value = self.resolve(symbol.get("Value", 0))
            if "Sect" in symbol:
                sect = number(symbol["Sect"], "Sect")
            else:
                sect = self.section_holding(value) if (type_ & N_TYPE) == 0x0E or type_ & N_STAB else 0
            struct.pack_into("<IBBHQ", out, parts["symbols"] + 16 * index, strx, type_ & 0xFF, sect & 0xFF,
                             number(symbol.get("Desc", 0), "Desc") & 0xFFFF, value & (2**64 - 1))
        out[parts["strings"]:parts["strings"] + len(strings)] = strings
        return bytes(out)

    def commands(self):
        out = bytearray()
        for segment in self.segments:
            file_offset = number(segment.desc.get("FileOffset", segment.file_offset), "FileOffset")
            file_size = number(segment.desc.get("FileSize", segment.file_size), "FileSize")
            out += struct.pack("<II16sQQQQIIII", LC_SEGMENT_64, segment.command_size(), name16(segment.name),
                               segment.address, segment.vm_size, file_offset, file_size, segment.protection,
                               segment.protection, len(segment.sections), 0)
            for section in segment.sections:
                flags = S_ZEROFILL if section.zerofill else 0
                if segment.protection & 4 and not section.zerofill:
                    flags |= S_ATTR_PURE_INSTRUCTIONS | S_ATTR_SOME_INSTRUCTIONS
                offset = 0 if section.zerofill else segment.file_offset + section.offset
                out += struct.pack("<16s16sQQIIIIIIII", name16(section.name), name16(segment.name),
                                   section.address, section.size, offset, section.align, 0, 0, flags, 0, 0, 0)
        state = [0] * (X86_THREAD_STATE64_COUNT // 2)
        entry = self.desc.get("Entry")
        state[RIP_INDEX] = (self.resolve(entry) if entry is not None else self.header_segment.address) & (2**64 - 1)
        flavor = number(self.desc.get("ThreadFlavor", X86_THREAD_STATE64), "ThreadFlavor")
        out += struct.pack("<IIII", LC_UNIXTHREAD, THREAD_SIZE, flavor, X86_THREAD_STATE64_COUNT)
        out += struct.pack(f"<{len(state)}Q", *state)
        if self.linkedit is not None:
            parts = self.linkedit_parts
            base = self.linkedit.file_offset
            _, kinds = self.symbol_order()
            nlocal, ndef = kinds.count(0), kinds.count(1)
            out += struct.pack("<IIIIII", LC_SYMTAB, SYMTAB_SIZE,
                               base + parts["symbols"] if self.symbols else 0, len(self.symbols),
                               base + parts["strings"], parts["strings_size"])
            out += struct.pack("<20I", LC_DYSYMTAB, DYSYMTAB_SIZE, 0, nlocal, nlocal, ndef, nlocal + ndef,
                               kinds.count(2), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                               base + parts["reloc"] if self.relocations else 0, len(self.relocations))
        return bytes(out)

    def build(self):
        self.layout()
        commands = self.commands()
        flags = MH_NOUNDEFS | (MH_PIE if self.desc.get("Pie", True) else 0)
        flags = number(self.desc.get("Flags", flags), "Flags")
        header = struct.pack("<IIIIIIII", MH_MAGIC_64, number(self.desc.get("CpuType", CPU_TYPE_X86_64), "CpuType"),
                             number(self.desc.get("CpuSubtype", CPU_SUBTYPE_X86_64_ALL), "CpuSubtype"),
                             number(self.desc.get("FileType", MH_EXECUTE), "FileType"),
                             len(self.segments) + 1 + (2 if self.linkedit is not None else 0), len(commands),
                             flags, 0)
        image = bytearray()
        for segment in self.segments:
            body = bytearray(segment.file_size)
            if segment is self.linkedit:
                body[:] = self.linkedit_bytes()
            for section in segment.sections:
                data = section.data(self.resolve)
                body[section.offset:section.offset + len(data)] = data
            if segment is self.header_segment:
                body[:HEADER_SIZE + len(commands)] = header + commands
            image[segment.file_offset:segment.file_offset + len(body)] = body
        return bytes(image)


def build_macho(desc):
    """The bytes of a thin 64-bit Mach-O kernel described by `desc`."""
    return Kernel(desc).build()


def mach_cpu(data):
    if len(data) >= 12 and struct.unpack_from("<I", data)[0] in (MH_MAGIC_64, 0xFEEDFACE):
        return struct.unpack_from("<II", data, 4)
    return None


def build_fat(slices, big_endian=True, align=12):
    """A fat file of (data, cputype, cpusubtype) slices, each at a multiple of 2**align."""
    order = ">" if big_endian else "<"
    alignment = 1 << align
    out = bytearray(struct.pack(order + "II", FAT_MAGIC, len(slices)))
    offset = align_up(8 + FAT_ARCH_SIZE * len(slices), alignment)
    placed = []
    for data, cputype, cpusubtype in slices:
        out += struct.pack(order + "IIIII", cputype, cpusubtype, offset, len(data), align)
        placed.append((offset, data))
        offset = align_up(offset + len(data), alignment)
    for offset, data in placed:
        out += b"\0" * (offset - len(out))
        out += data
    return bytes(out)


def adler32(data):
    a, b = 1, 0
    for start in range(0, len(data), 5000):
        for byte in data[start:start + 5000]:
            a += byte
            b += a
        a %= ADLER_MODULUS
        b %= ADLER_MODULUS
    return (b << 16) | a


def literal_stream(data, compression):
    """A valid stream that carries every byte as a literal."""
    out = bytearray()
    if compression == "lzss":
        for start in range(0, len(data), 8):
            chunk = data[start:start + 8]
            out.append((1 << len(chunk)) - 1)
            out += chunk
        return bytes(out)
    for start in range(0, len(data), 271):
        chunk = data[start:start + 271]
        if len(chunk) >= 16:
            out += bytes([0xE0, len(chunk) - 16])
        else:
            out.append(0xE0 | len(chunk))
        out += chunk
    return bytes(out + b"\x06" + b"\0" * 7)


def encode(data, compression, lzcodec=None, literals=False):
    if literals:
        return literal_stream(data, compression)
    if not lzcodec:
        raise DescriptionError(f"{compression} needs --lzcodec PATH (or --literals)")
    with tempfile.TemporaryDirectory() as work:
        source = os.path.join(work, "in")
        target = os.path.join(work, "out")
        with open(source, "wb") as f:
            f.write(data)
        subprocess.run([lzcodec, "encode", compression, source, target], check=True)
        with open(target, "rb") as f:
            return f.read()


def build_container(data, compression, lzcodec=None, literals=False, slide_version=1):
    """The "comp" container holding `data` compressed with "lzss" or "lzvn"."""
    if compression not in ("lzss", "lzvn"):
        raise DescriptionError(f"unknown compression {compression!r}")
    stream = encode(data, compression, lzcodec, literals)
    header = struct.pack(">4s4sIIII", b"comp", compression.encode("ascii"), adler32(data), len(data), len(stream),
                         slide_version)
    return header.ljust(CONTAINER_HEADER_SIZE, b"\0") + stream


def pack(data, args):
    if args.compression == "none":
        return data
    return build_container(data, args.compression, args.lzcodec, args.literals, args.slide_version)


def build(desc, args):
    if "Slices" not in desc:
        return pack(build_macho(desc), args)
    slices = []
    for slice_desc in desc["Slices"]:
        data = build_macho(slice_desc)
        cputype, cpusubtype = mach_cpu(data)
        slices.append((pack(data, args) if args.per_slice else data, cputype, cpusubtype))
    fat = build_fat(slices, big_endian=not args.little_endian)
    return fat if args.per_slice else pack(fat, args)


def parse_slice(text):
    path, *cpu = text.split(":")
    with open(path, "rb") as f:
        data = f.read()
    found = mach_cpu(data)
    if len(cpu) >= 2:
        return data, number(cpu[0]), number(cpu[1])
    if found is None:
        raise DescriptionError(f"{path} is not Mach-O: give CPUTYPE:SUBTYPE")
    return data, number(cpu[0]) if cpu else found[0], found[1]


def add_packing(parser):
    parser.add_argument("--compression", choices=("lzss", "lzvn", "none"), default="none")
    parser.add_argument("--lzcodec", help="the lzcodec command of the host build")
    parser.add_argument("--literals", action="store_true", help="literal-only streams, no encoder")
    parser.add_argument("--slide-version", type=lambda t: int(t, 0), default=1)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    macho = commands.add_parser("macho", help="write a thin Mach-O kernel")
    macho.add_argument("description")
    macho.add_argument("-o", "--out", required=True)
    fat = commands.add_parser("fat", help="join slices into a fat file")
    fat.add_argument("slices", nargs="+")
    fat.add_argument("-o", "--out", required=True)
    fat.add_argument("--little-endian", action="store_true")
    fat.add_argument("--align", type=int, default=12)
    comp = commands.add_parser("comp", help="wrap a file in the compressed container")
    comp.add_argument("input")
    comp.add_argument("-o", "--out", required=True)
    add_packing(comp)
    whole = commands.add_parser("build", help="kernel, fat file and container in one step")
    whole.add_argument("description")
    whole.add_argument("-o", "--out", required=True)
    whole.add_argument("--little-endian", action="store_true")
    whole.add_argument("--per-slice", action="store_true")
    add_packing(whole)
    for command in (macho, fat, comp, whole):
        command.add_argument("--sign", metavar="KEY", help="also write OUT.sig, signed with this PEM private key")
    args = parser.parse_args(argv)

    try:
        if args.command in ("macho", "build"):
            with open(args.description) as f:
                desc = json.load(f)
            data = build_macho(desc) if args.command == "macho" else build(desc, args)
        elif args.command == "fat":
            data = build_fat([parse_slice(s) for s in args.slices], not args.little_endian, args.align)
        else:
            with open(args.input, "rb") as f:
                data = pack(f.read(), args)
    except (DescriptionError, KeyError, OSError, subprocess.CalledProcessError) as error:
        print(f"kcache: {error}", file=sys.stderr)
        return 1
    signature = None
    if args.sign:
        try:
            signature = signkeys.sign_bytes(signkeys.load_private(args.sign), data)
        except (signkeys.SigningKeyError, OSError) as error:
            print(f"kcache: {error}", file=sys.stderr)
            return 1
    with open(args.out, "wb") as f:
        f.write(data)
    if signature is not None:
        with open(args.out + ".sig", "wb") as f:
            f.write(signature)
    return 0


if __name__ == "__main__":
    sys.exit(main())

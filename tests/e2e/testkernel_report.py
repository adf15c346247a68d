"""Reads the test kernel's debug-console report back into records, and checks them.

The kernel (testkernel/report.c) writes plain lines:

    testkernel: start
    variant normal | variant recovery system
    entry eax=XXXXXXXX eflags=.. cr0=.. cr3=.. cr4=.. efer=XXXXXXXXXXXXXXXX|none cs=XXXX ds= es= fs= gs= ss= esp=..
    load base=XXXXXXXX linked=XXXXXXXXXXXXXXXX
    block NAME ADDRESS DUMPED SIZE          (all hex; DUMPED < SIZE when the kernel cut a block at its limit)
    OFFSET HEXBYTES                         (32 bytes a line)
    OFFSET zeros LENGTH                     (a run of zero bytes)
    end NAME
    skip NAME ADDRESS SIZE REASON           (a block announced by the boot arguments but not readable)
    testkernel: end exit=XX

Blocks: "macho" (the in-memory Mach-O header of the kernel), "data" (the slid pointer of its data segment),
"bootargs" (the whole 4096-byte record), "devicetree", "memorymap", "keystore", "performance" (the loader's
performance records, when it kept them), "tpmlog" (the event-log copy "/chosen" "tpm-event-log" names). With a
TPM (a CRB interface at 0xFED40000) the kernel also reads PCRs 9 and 12:

    tpm pcr NN HEX                          (the SHA-256 bank's value of PCR NN)
    tpm error WHAT XXXXXXXX                 (the read failed: locality, ready, buffer, timeout, response, ...)

`parse(text)` gives a `Report`; `check_kernel(report, expect)` compares it with a scenario's `Kernel`
expectations and always checks the entry contract (protected mode, paging, long mode and interrupts off).
"""
import dataclasses
import re
import struct
import uuid

# The boot-arguments record as the loader defines it (src/handoff/boot_args.h): name, offset, struct format.
# test_testkernel_report.py compiles the header and compares.
BOOT_ARGS_SIZE = 4096
BOOT_ARGS_FIELDS = [
    ("revision", 0, "H"), ("version", 2, "H"), ("efiMode", 4, "B"), ("reserved", 5, "B"), ("flags", 6, "H"),
    ("commandLine", 8, "1024s"),
    ("memoryMap", 1032, "I"), ("memoryMapSize", 1036, "I"), ("memoryMapDescriptorSize", 1040, "I"),
    ("memoryMapDescriptorVersion", 1044, "I"),
    ("video.baseAddress", 1048, "I"), ("video.displayMode", 1052, "I"), ("video.bytesPerRow", 1056, "I"),
    ("video.width", 1060, "I"), ("video.height", 1064, "I"), ("video.depth", 1068, "I"),
    ("deviceTree", 1072, "I"), ("deviceTreeLength", 1076, "I"), ("kernelStart", 1080, "I"),
    ("kernelSize", 1084, "I"), ("runtimePageStart", 1088, "I"), ("runtimePageCount", 1092, "I"),
    ("runtimeVirtualPageStart", 1096, "Q"), ("systemTable", 1104, "I"), ("kernelSlide", 1108, "I"),
    ("performanceData", 1112, "I"), ("performanceDataSize", 1116, "I"), ("keyStoreData", 1120, "I"),
    ("keyStoreDataSize", 1124, "I"), ("physicalMemorySize", 1144, "Q"), ("fsbFrequency", 1152, "Q"),
    ("pciConfigBase", 1160, "Q"), ("pciStartBus", 1168, "I"), ("pciEndBus", 1172, "I"),
    ("smcPowerLimit", 1184, "I"),
]

EXIT_CODES = {"normal": 0x10, "recovery system": 0x11}
PAGE = 4096
PHYSICAL_MASK = 0x3FFFFFFF
EFI_MEMORY_RUNTIME = 1 << 63
MEMORY_TYPES = ["Reserved", "LoaderCode", "LoaderData", "BootServicesCode", "BootServicesData",
                "RuntimeServicesCode", "RuntimeServicesData", "Conventional", "Unusable", "ACPIReclaim",
                "ACPINVS", "MemoryMappedIO", "MemoryMappedIOPortSpace", "PalCode", "Persistent"]
MAX_TREE_DEPTH = 64
KEY_RECORD_HEADER = 48


class ReportError(Exception):
    pass


@dataclasses.dataclass
class Block:
    name: str
    address: int
    size: int            # as the boot arguments announced it
    data: bytes          # what the kernel dumped (at most its limit)
    complete: bool       # the end line was seen

    @property
    def truncated(self):
        return len(self.data) < self.size


@dataclasses.dataclass
class Node:
    name: str
    properties: dict     # name -> bytes, in the flattened order
    children: list

    def lookup(self, path):
        """The node at a path such as "/chosen/memory-map" (this node being "/"), or None."""
        node = self
        for part in [p for p in path.split("/") if p]:
            node = next((c for c in node.children if c.name == part), None)
            if node is None:
                return None
        return node

    def text(self, name):
        """A property's value as a NUL-terminated string, or None when the node lacks it."""
        value = self.properties.get(name)
        return None if value is None else value.split(b"\0", 1)[0].decode("utf-8", "replace")


@dataclasses.dataclass
class Descriptor:
    type: int
    physical_start: int
    virtual_start: int
    pages: int
    attribute: int

    @property
    def type_name(self):
        return MEMORY_TYPES[self.type] if self.type < len(MEMORY_TYPES) else f"0x{self.type:x}"

    @property
    def runtime(self):
        return self.type != 0 and bool(self.attribute & EFI_MEMORY_RUNTIME)

    @property
    def end(self):
        return self.physical_start + self.pages * PAGE


@dataclasses.dataclass
class KeyRecord:
    type: int
    subtype: int
    uuid: uuid.UUID
    data: bytes


@dataclasses.dataclass
class Report:
    variant: str | None = None
    entry: dict | None = None
    load: dict | None = None
    blocks: dict = dataclasses.field(default_factory=dict)    # name -> Block
    skipped: dict = dataclasses.field(default_factory=dict)   # name -> (address, size, reason)
    exit_code: int | None = None
    problems: list = dataclasses.field(default_factory=list)  # what could not be decoded
    boot_args: dict | None = None
    device_tree: Node | None = None
    memory_map: list | None = None
    key_store: list | None = None
    macho_segments: list | None = None
    data_pointer: int | None = None
    tpm_pcrs: dict = dataclasses.field(default_factory=dict)    # PCR index -> SHA-256 value the TPM read back
    tpm_errors: list = dataclasses.field(default_factory=list)  # "WHAT VALUE" of a PCR read that failed
    performance_records: list | None = None  # the texts, in order

    @property
    def complete(self):
        return self.exit_code is not None

    @property
    def slide(self):
        """The slide the image shows: where it runs minus where it was linked (physical)."""
        if not self.load:
            return None
        return self.load["base"] - (self.load["linked"] & PHYSICAL_MASK)


# -- the text --

LINE_BLOCK = re.compile(r"block (\w+) ([0-9a-f]{8}) ([0-9a-f]{8}) ([0-9a-f]{8})$")
LINE_SKIP = re.compile(r"skip (\w+) ([0-9a-f]{8}) ([0-9a-f]{8}) (\w+)$")
LINE_DATA = re.compile(r"([0-9a-f]{8}) ([0-9a-f]{2,64})$")
LINE_ZEROS = re.compile(r"([0-9a-f]{8}) zeros ([0-9a-f]{8})$")
LINE_END = re.compile(r"testkernel: end exit=([0-9a-f]{2})$")
LINE_TPM_PCR = re.compile(r"tpm pcr ([0-9a-f]{2}) ([0-9a-f]{64})$")
LINE_TPM_ERROR = re.compile(r"tpm error (\w+) ([0-9a-f]{8})$")
START = "testkernel: start"


def _fields(text):
    out = {}
    for item in text.split():
        key, _, value = item.partition("=")
        out[key] = None if value == "none" else int(value, 16)
    return out


def parse(text):
    """The last report in a debug-console text. Decoding problems land in `problems`; nothing raises."""
    report = Report()
    lines = text.replace("\r\n", "\n").split("\n")
    starts = [i for i, line in enumerate(lines) if line.strip() == START]
    if not starts:
        report.problems.append("no report: the kernel never wrote its start line")
        return report
    _read_lines(report, lines[starts[-1] + 1:])
    if not report.complete:
        report.problems.append("the report has no end line")
    _decode(report)
    return report


def parse_handoff(text):
    """The hand-off blocks simfw reads from memory when its call gate returns to the harness: the same block
    lines as the kernel's report, without the kernel's own lines (entry, load, variant, end)."""
    report = Report()
    _read_lines(report, text.replace("\r\n", "\n").split("\n"))
    _decode(report)
    return report


def _read_lines(report, lines):
    block = None
    for line in lines:
        line = line.strip()
        if not line:
            continue
        if block is not None:
            if line == f"end {block['name']}":
                if len(block["data"]) != block["dumped"]:
                    report.problems.append(f"block {block['name']}: {len(block['data'])} bytes of "
                                           f"{block['dumped']} announced")
                report.blocks[block["name"]] = Block(block["name"], block["address"], block["size"],
                                                     bytes(block["data"]), True)
                block = None
                continue
            data, zeros = LINE_DATA.match(line), LINE_ZEROS.match(line)
            if data and len(data.group(2)) % 2 == 0:
                piece_at, piece = int(data.group(1), 16), bytes.fromhex(data.group(2))
            elif zeros:
                piece_at, piece = int(zeros.group(1), 16), bytes(min(int(zeros.group(2), 16), block["dumped"] + 1))
            else:
                piece_at, piece = None, b""
            if piece_at == len(block["data"]) and piece_at + len(piece) <= block["dumped"]:
                block["data"] += piece
                continue
            report.problems.append(f"block {block['name']}: bad line {line!r}")
            block = None
            continue
        if line.startswith("variant "):
            report.variant = line[len("variant "):]
        elif line.startswith("entry "):
            report.entry = _fields(line[len("entry "):])
        elif line.startswith("load "):
            report.load = _fields(line[len("load "):])
        elif (m := LINE_BLOCK.match(line)):
            block = {"name": m.group(1), "address": int(m.group(2), 16), "dumped": int(m.group(3), 16),
                     "size": int(m.group(4), 16), "data": bytearray()}
        elif (m := LINE_SKIP.match(line)):
            report.skipped[m.group(1)] = (int(m.group(2), 16), int(m.group(3), 16), m.group(4))
        elif (m := LINE_TPM_PCR.match(line)):
            report.tpm_pcrs[int(m.group(1), 16)] = bytes.fromhex(m.group(2))
        elif (m := LINE_TPM_ERROR.match(line)):
            report.tpm_errors.append(f"{m.group(1)} {m.group(2)}")
        elif (m := LINE_END.match(line)):
            report.exit_code = int(m.group(1), 16)
            break
        else:
            report.problems.append(f"unknown line {line!r}")
    if block is not None:
        report.problems.append(f"block {block['name']} has no end line (the report was cut)")
        report.blocks[block["name"]] = Block(block["name"], block["address"], block["size"], bytes(block["data"]),
                                             False)


def _decode(report):
    steps = [("bootargs", lambda b: setattr(report, "boot_args", decode_boot_args(b.data))),
             ("devicetree", lambda b: setattr(report, "device_tree", parse_device_tree(b.data))),
             ("keystore", lambda b: setattr(report, "key_store", parse_key_store(b.data))),
             ("macho", lambda b: setattr(report, "macho_segments", parse_macho_segments(b.data))),
             ("data", lambda b: setattr(report, "data_pointer", struct.unpack_from("<Q", b.data)[0])),
             ("performance", lambda b: setattr(report, "performance_records", parse_performance_records(b.data)))]
    for name, step in steps:
        block = report.blocks.get(name)
        if block is None or not block.complete:
            continue
        try:
            step(block)
        except (ReportError, struct.error) as e:
            report.problems.append(f"{name}: {e}")
    block = report.blocks.get("memorymap")
    if block is not None and block.complete and report.boot_args:
        try:
            report.memory_map = parse_memory_map(block.data, report.boot_args["memoryMapDescriptorSize"])
        except ReportError as e:
            report.problems.append(f"memorymap: {e}")


# -- the structures --

def decode_boot_args(data):
    if len(data) < BOOT_ARGS_SIZE:
        raise ReportError(f"the record is {len(data)} bytes, not {BOOT_ARGS_SIZE}")
    out = {"video": {}}
    for name, offset, fmt in BOOT_ARGS_FIELDS:
        value, = struct.unpack_from("<" + fmt, data, offset)
        if name == "commandLine":
            value = value.split(b"\0", 1)[0].decode("utf-8", "replace")
        if name.startswith("video."):
            out["video"][name[len("video."):]] = value
        else:
            out[name] = value
    return out


def parse_device_tree(data):
    """The flattened tree: per node its property and child counts, 32-byte names, lengths, values padded to 4."""
    def node(offset, depth):
        if depth > MAX_TREE_DEPTH:
            raise ReportError("nodes nest deeper than any real tree")
        if offset + 8 > len(data):
            raise ReportError(f"node header at {offset} runs past the end ({len(data)} bytes)")
        count, children = struct.unpack_from("<II", data, offset)
        offset += 8
        properties = {}
        for _ in range(count):
            if offset + 36 > len(data):
                raise ReportError(f"property header at {offset} runs past the end")
            raw_name, length = struct.unpack_from("<32sI", data, offset)
            offset += 36
            padded = (length + 3) & ~3
            if offset + padded > len(data):
                raise ReportError(f"property value of {length} bytes at {offset} runs past the end")
            name = raw_name.split(b"\0", 1)[0].decode("ascii", "replace")
            if name in properties:
                raise ReportError(f"property {name!r} twice in one node")
            properties[name] = data[offset:offset + length]
            offset += padded
        kids = []
        for _ in range(children):
            child, offset = node(offset, depth + 1)
            kids.append(child)
        name = properties.get("name", b"").split(b"\0", 1)[0].decode("utf-8", "replace")
        return Node(name, properties, kids), offset

    root, end = node(0, 0)
    if end != len(data):
        raise ReportError(f"{len(data) - end} bytes after the root node")
    return root


def parse_memory_map(data, descriptor_size):
    if descriptor_size < 40:
        raise ReportError(f"descriptor size {descriptor_size} is below the 40 bytes of a descriptor")
    if len(data) % descriptor_size:
        raise ReportError(f"map size {len(data)} is not a multiple of the descriptor size {descriptor_size}")
    return [Descriptor(*struct.unpack_from("<I4xQQQQ", data, offset))
            for offset in range(0, len(data), descriptor_size)]


def parse_key_store(data):
    records = []
    offset = 0
    while True:
        if offset + KEY_RECORD_HEADER > len(data):
            raise ReportError(f"record at {offset} runs past the end ({len(data)} bytes)")
        following, kind, subtype, raw_uuid = struct.unpack_from("<III16s", data, offset)
        length, = struct.unpack_from("<I", data, offset + 44)
        if offset + KEY_RECORD_HEADER + length > len(data):
            raise ReportError(f"record at {offset}: {length} data bytes run past the end")
        records.append(KeyRecord(kind, subtype, uuid.UUID(bytes=raw_uuid),
                                 data[offset + KEY_RECORD_HEADER:offset + KEY_RECORD_HEADER + length]))
        if following == 0:
            return records
        if following < offset + KEY_RECORD_HEADER + length:
            raise ReportError(f"record at {offset} links back to {following}")
        offset = following


PERF_SIGNATURE = b"bifeltoo"
PERF_HEADER = 64
PERF_RECORD_HEAD = 24


def check_performance_brackets(records):
    """Every phase the loader marks is bracketed: each "Start NAME" is followed later by its "End NAME", each
    "End NAME" follows its "Start NAME", and the whole boot, "Start" ... "End", ends the buffer. Records of
    other texts (register readings) stand alone."""
    if records is None:
        return ["no performance records were handed over"]
    problems = []
    open_phases = []
    for text in records:
        if text == "Start" or text.startswith("Start "):
            open_phases.append(text[len("Start"):])
        elif text == "End" or text.startswith("End "):
            name = text[len("End"):]
            if name not in open_phases:
                problems.append(f"performance record {text!r} ends a phase that was not started")
            else:
                open_phases.reverse()
                open_phases.remove(name)
                open_phases.reverse()
    problems += [f"performance record {'Start' + name!r} has no end" for name in open_phases]
    if not records or records[-1] != "End":
        problems.append(f"the performance records end with {records[-1:]!r}, not the boot's final 'End'")
    return problems


def parse_performance_records(data):
    """The texts of the records in the loader's performance buffer (src/diag/performance_records.h)."""
    if len(data) < PERF_HEADER or data[:8] != PERF_SIGNATURE:
        raise ReportError("no performance buffer signature")
    count, used = struct.unpack_from("<II", data, 8)
    if used > len(data):
        raise ReportError(f"{used} bytes used in a buffer of {len(data)}")
    texts, offset = [], PERF_HEADER
    for _ in range(count):
        if offset + PERF_RECORD_HEAD > used:
            raise ReportError(f"record {len(texts)} lies past the bytes used")
        kind, area = struct.unpack_from("<II", data, offset)
        if area % 8 or offset + PERF_RECORD_HEAD + area > used:
            raise ReportError(f"record {len(texts)} has a text area of {area} bytes")
        text = data[offset + PERF_RECORD_HEAD:offset + PERF_RECORD_HEAD + area].split(b"\0", 1)[0]
        texts.append(text.decode("ascii", "replace"))
        offset += PERF_RECORD_HEAD + area
    return texts


def parse_macho_segments(data):
    """The segment commands of the in-memory header: name, address, memory size, sections (name, address)."""
    if len(data) < 32:
        raise ReportError("shorter than a Mach-O header")
    magic, _, _, _, ncmds, sizeofcmds = struct.unpack_from("<IIIIII", data)
    if magic != 0xFEEDFACF:
        raise ReportError(f"magic 0x{magic:x}")
    if 32 + sizeofcmds > len(data):
        raise ReportError("load commands run past the block")
    segments = []
    offset = 32
    for _ in range(ncmds):
        if offset + 8 > 32 + sizeofcmds:
            raise ReportError("load commands run past their size")
        cmd, size = struct.unpack_from("<II", data, offset)
        if size < 8 or offset + size > 32 + sizeofcmds:
            raise ReportError(f"command at {offset} has size {size}")
        if cmd == 0x19:
            name, address, vmsize, _, _, _, _, nsects, _ = struct.unpack_from("<16sQQQQIIII", data, offset + 8)
            if 72 + 80 * nsects > size:
                raise ReportError(f"segment at {offset} claims {nsects} sections")
            sections = []
            for i in range(nsects):
                sname, _, saddr = struct.unpack_from("<16s16sQ", data, offset + 72 + 80 * i)
                sections.append((sname.rstrip(b"\0").decode("ascii", "replace"), saddr))
            segments.append({"name": name.rstrip(b"\0").decode("ascii", "replace"), "address": address,
                             "size": vmsize, "sections": sections})
        offset += size
    return segments


def _printable(value):
    text = value[:-1] if value.endswith(b"\0") else value
    if text and all(32 <= b < 127 for b in text):
        return text.decode("ascii")
    return {"Hex": value.hex()}


def _tree_summary(node):
    return {"name": node.name, "properties": {k: _printable(v) for k, v in node.properties.items()},
            "children": [_tree_summary(c) for c in node.children]}


def summary(report):
    """The decoded report as plain JSON values, for people. Key-store data is shown by length only."""
    return {
        "complete": report.complete, "problems": report.problems, "exit_code": report.exit_code,
        "variant": report.variant, "entry": report.entry, "load": report.load, "slide": report.slide,
        "blocks": {n: {"address": b.address, "size": b.size, "dumped": len(b.data)} for n, b in report.blocks.items()},
        "skipped": report.skipped, "boot_args": report.boot_args,
        "device_tree": _tree_summary(report.device_tree) if report.device_tree else None,
        "memory_map": [{"type": d.type_name, "physical_start": hex(d.physical_start),
                        "virtual_start": hex(d.virtual_start), "pages": d.pages, "attribute": hex(d.attribute)}
                       for d in report.memory_map or []],
        "key_store": [{"type": r.type, "subtype": r.subtype, "uuid": str(r.uuid), "length": len(r.data)}
                      for r in report.key_store or []],
        "macho_segments": report.macho_segments, "data_pointer": report.data_pointer,
        "tpm_pcrs": {str(k): v.hex() for k, v in report.tpm_pcrs.items()}, "tpm_errors": report.tpm_errors,
    }


# -- checks --

def check_entry(report):
    """The hand-off contract: 32-bit protected mode, paging and long mode off, interrupts off, EAX = the record."""
    entry = report.entry
    if entry is None:
        return ["the report has no entry state"]
    problems = []
    if not entry["cr0"] & 1:
        problems.append(f"protected mode is off at entry (CR0 {entry['cr0']:#x})")
    if entry["cr0"] & (1 << 31):
        problems.append(f"paging is on at entry (CR0 {entry['cr0']:#x})")
    if entry.get("efer") is not None and entry["efer"] & ((1 << 8) | (1 << 10)):
        problems.append(f"long mode is on at entry (EFER {entry['efer']:#x})")
    if entry["eflags"] & (1 << 9):
        problems.append("interrupts are enabled at entry")
    block = report.blocks.get("bootargs")
    if block is not None and block.address != entry["eax"]:
        problems.append(f"EAX {entry['eax']:#x} is not the boot-arguments address {block.address:#x}")
    return problems


def check_image(report):
    """The slide seen in three places agrees: where the image runs, its in-memory header, its slid pointer."""
    if not report.load:
        return ["the report has no load line"]
    slide = report.slide
    linked = report.load["linked"]
    problems = []
    if report.macho_segments is not None:
        text = [a for s in report.macho_segments for n, a in s["sections"] if n == "__text"]
        if text != [linked + slide]:
            problems.append(f"in-memory __text address {[hex(a) for a in text]} is not "
                            f"{linked + slide:#x} (link address plus the slide {slide:#x})")
    if report.data_pointer is not None and report.data_pointer != linked + slide:
        problems.append(f"the relocated pointer reads {report.data_pointer:#x}, not {linked + slide:#x}")
    if report.boot_args is not None and report.boot_args["kernelSlide"] != slide & 0xFFFFFFFF:
        problems.append(f"kernelSlide {report.boot_args['kernelSlide']:#x} but the image is slid by {slide:#x}")
    return problems


def check_memory_map(report, wanted):
    """Named properties of the final map ("Sorted", "RuntimeInArea", "RuntimeMoved"), or a dict of descriptor
    fields (`Type`, `PhysicalStart`, `VirtualStart`, `Pages`, `Attribute`) that one descriptor must match."""
    if report.memory_map is None or report.boot_args is None:
        return ["the report has no memory map"]
    problems = []
    descriptors = report.memory_map
    args = report.boot_args
    area_start = args["runtimePageStart"] * PAGE
    area_end = area_start + args["runtimePageCount"] * PAGE
    virtual_start = args["runtimeVirtualPageStart"] * PAGE
    virtual_end = virtual_start + args["runtimePageCount"] * PAGE
    fields = {"Type": "type", "PhysicalStart": "physical_start", "VirtualStart": "virtual_start", "Pages": "pages",
              "Attribute": "attribute"}
    for name in wanted:
        if isinstance(name, dict):  # a descriptor with these fields must be in the map
            unknown = set(name) - set(fields)
            if unknown:
                problems.append(f"unknown descriptor fields {sorted(unknown)}")
            elif not any(all(getattr(d, fields[k]) == v for k, v in name.items()) for d in descriptors):
                problems.append(f"the memory map has no descriptor with {name}")
            continue
        if name == "Sorted":
            starts = [d.physical_start for d in descriptors]
            if starts != sorted(starts):
                problems.append("the memory map is not sorted by physical start")
        elif name == "RuntimeInArea":
            for d in descriptors:
                if d.runtime and not virtual_start <= d.virtual_start <= d.virtual_start + d.pages * PAGE <= virtual_end:
                    problems.append(f"runtime {d.type_name} at {d.physical_start:#x} has virtual start "
                                    f"{d.virtual_start:#x}, outside [{virtual_start:#x}, {virtual_end:#x})")
        elif name == "RuntimeMoved":
            for d in descriptors:
                if d.runtime and d.type in (5, 6) and not (
                        area_start <= d.physical_start and d.end <= area_end
                        and d.physical_start == d.virtual_start & PHYSICAL_MASK):
                    problems.append(f"runtime {d.type_name} at {d.physical_start:#x} was not moved into the "
                                    f"runtime area [{area_start:#x}, {area_end:#x})")
        else:
            problems.append(f"unknown memory-map check {name!r}")
    return problems


def check_kernel_range(report):
    """kernelStart/kernelSize cover the kernel image, the boot arguments and the device tree."""
    args = report.boot_args
    if args is None or not report.load:
        return ["the report has no boot arguments"]
    start, end = args["kernelStart"], args["kernelStart"] + args["kernelSize"]
    header = report.blocks.get("macho")
    pieces = {"kernel": (header.address if header else report.load["base"], report.load["base"]),
              "boot arguments": (report.blocks["bootargs"].address, report.blocks["bootargs"].address + BOOT_ARGS_SIZE)}
    if args["deviceTree"]:
        pieces["device tree"] = (args["deviceTree"], args["deviceTree"] + args["deviceTreeLength"])
    return [f"{what} [{low:#x}, {high:#x}) lies outside kernelStart/kernelSize [{start:#x}, {end:#x})"
            for what, (low, high) in pieces.items() if not start <= low <= high <= end]


def _value_matches(actual, wanted):
    if wanted is True:
        return True
    if isinstance(wanted, str):
        return actual.split(b"\0", 1)[0] == wanted.encode("utf-8") and actual.endswith(b"\0")
    if isinstance(wanted, dict) and "Hex" in wanted:
        return actual == bytes.fromhex(wanted["Hex"])
    if isinstance(wanted, dict) and "Length" in wanted:
        return len(actual) == wanted["Length"]
    raise ReportError(f"unknown property expectation {wanted!r}")


def _check_tree(tree, wanted, absent):
    problems = []
    for path, props in wanted.items():
        node = tree.lookup(path)
        if node is None:
            problems.append(f"the device tree has no {path}")
            continue
        props = {p: True for p in props} if isinstance(props, list) else props
        for name, value in props.items():
            if name not in node.properties:
                problems.append(f"{path} has no property {name!r} (it has {sorted(node.properties)})")
            elif not _value_matches(node.properties[name], value):
                problems.append(f"{path} {name!r} is {node.properties[name]!r}, expected {value!r}")
    for path, props in absent.items():
        node = tree.lookup(path)
        if node is None:
            continue
        for name in props or []:
            if name in node.properties:
                problems.append(f"{path} has property {name!r}, which it must not")
        if not props:
            problems.append(f"the device tree has {path}, which it must not")
    return problems


def _check_key_store(records, wanted):
    if wanted is None:
        return [] if not records else [f"a key store of {len(records)} records, expected none"]
    if records is None:
        return ["no key store was handed over"]
    problems = []
    if len(records) != len(wanted):
        problems.append(f"{len(records)} key-store records ({[(r.type, r.subtype) for r in records]}), "
                        f"expected {len(wanted)}")
    for i, (record, want) in enumerate(zip(records, wanted)):
        for key, actual in (("Type", record.type), ("Subtype", record.subtype)):
            if key in want and want[key] != actual:
                problems.append(f"key-store record {i}: {key.lower()} {actual}, expected {want[key]}")
        if "Uuid" in want and uuid.UUID(want["Uuid"]) != record.uuid:
            problems.append(f"key-store record {i}: UUID {record.uuid}, expected {want['Uuid']}")
        if "Data" in want:
            data = want["Data"]
            expected = data["Text"].encode("utf-8") if "Text" in data else bytes.fromhex(data.get("Hex", ""))
            if record.data != expected:
                problems.append(f"key-store record {i}: data {record.data.hex()}, expected {expected.hex()}")
        if "Length" in want and len(record.data) != want["Length"]:
            problems.append(f"key-store record {i}: {len(record.data)} data bytes, expected {want['Length']}")
    return problems


# What the companion prints, just before it starts the loader, about the firmware's own tables.
COMPANION_START = "companion: starting"
COMPANION_TABLE = re.compile(r"companion: configuration table ([0-9A-Fa-f-]{36}) at 0x([0-9A-Fa-f]+)")
COMPANION_FACS = re.compile(r"companion: (?:FACS signature 0x([0-9A-Fa-f]{1,8})|no FACS)")
TABLE_ALIASES = {uuid.UUID("8868e871-e4f1-11d3-bc22-0080c73c8881"): "ACPI_20",
                 uuid.UUID("eb9d2d30-2d88-11d3-9a16-0090273fc14d"): "ACPI"}


def companion_tables(serial):
    """The firmware's configuration tables [(GUID, address)] and FACS signature (None: no FACS) as the companion
    printed them in its last start; None when that start printed no table list."""
    text = serial.replace("\r\n", "\n")
    start = text.rfind(COMPANION_START)
    text = text[start:] if start >= 0 else text
    tables = [(uuid.UUID(m.group(1)), int(m.group(2), 16)) for m in COMPANION_TABLE.finditer(text)]
    facs = COMPANION_FACS.search(text)
    if not tables and facs is None:
        return None
    signature = int(facs.group(1), 16) if facs and facs.group(1) else None
    return tables, signature


def check_firmware_tables(report, serial):
    """The device tree against the firmware's own tables: one "/efi/configuration-table" child per table (the
    newest child first, so in the reverse of the firmware's order) with its GUID, address and alias, and
    "/chosen" "machine-signature" equal to the FACS hardware signature."""
    seen = companion_tables(serial)
    if seen is None:
        return ["the companion printed no configuration tables to compare with"]
    if report.device_tree is None:
        return ["the report holds no device tree"]
    tables, signature = seen
    problems = []
    parent = report.device_tree.lookup("/efi/configuration-table")
    children = list(reversed(parent.children)) if parent else []
    if parent is None:
        problems.append("the device tree has no /efi/configuration-table")
    elif len(children) != len(tables):
        problems.append(f"/efi/configuration-table has {len(children)} children, the firmware "
                        f"{len(tables)} tables")
    for index, ((guid, address), node) in enumerate(zip(tables, children)):
        where = f"configuration table {index} ({str(guid).upper()})"
        if node.name != str(guid).upper():
            problems.append(f"{where}: the node is named {node.name!r}")
        if node.properties.get("guid") != guid.bytes_le:
            problems.append(f"{where}: guid {node.properties.get('guid', b'').hex()}, expected {guid.bytes_le.hex()}")
        if node.properties.get("table") != struct.pack("<Q", address):
            problems.append(f"{where}: table {node.properties.get('table', b'').hex()}, expected {address:#x}")
        alias = TABLE_ALIASES.get(guid)
        if alias is None and "alias" in node.properties:
            problems.append(f"{where}: alias {node.text('alias')!r}, expected none")
        elif alias is not None and node.properties.get("alias") != alias.encode() + b"\0":
            problems.append(f"{where}: alias {node.properties.get('alias')!r}, expected {alias!r}")
    chosen = report.device_tree.lookup("/chosen")
    value = chosen.properties.get("machine-signature") if chosen else None
    if signature is None and value is not None:
        problems.append(f"/chosen has a machine-signature ({value.hex()}) but the firmware no FACS")
    elif signature is not None and value != struct.pack("<I", signature):
        problems.append(f"/chosen machine-signature is {value.hex() if value is not None else 'missing'}, the "
                        f"FACS says {signature:#010x}")
    return problems


KERNEL_KEYS = {"ExitCode", "Variant", "CommandLine", "CommandLineHas", "BootArgs", "DeviceTree",
               "DeviceTreeAbsent", "MemoryMap", "KeyStore", "Slide", "KernelRange", "Firmware", "PerformanceRecords",
               "PerformanceBracketed"}
# What only the running kernel can see (its entry state and where its image lies): not checked on simfw.
KERNEL_VIEW_KEYS = {"ExitCode", "Variant", "Slide", "KernelRange"}
FIRMWARE_KEYS = {"VirtualAddressMap", "RuntimeServices", "SystemTableCrcValid"}


def check_firmware(firmware, wanted):
    """simfw's side of the hand-off against the `Firmware` expectations: `VirtualAddressMap` (bool: whether
    SetVirtualAddressMap was called), `RuntimeServices` (null, or "nonzero"), `SystemTableCrcValid` (bool)."""
    if firmware is None:
        return []  # real firmware does not tell; the keys are checked on simfw
    problems = [f"Firmware has keys this runner does not check: {sorted(set(wanted) - FIRMWARE_KEYS)}"] \
        if set(wanted) - FIRMWARE_KEYS else []
    for key in ("VirtualAddressMap", "SystemTableCrcValid"):
        if key in wanted and firmware.get(key) != wanted[key]:
            problems.append(f"firmware {key} is {firmware.get(key)}, expected {wanted[key]}")
    if "RuntimeServices" in wanted:
        pointer = firmware.get("RuntimeServices")
        if (wanted["RuntimeServices"] is None) != (not pointer):
            problems.append(f"the system table's runtime-services pointer is {pointer:#x}, expected "
                            f"{'null' if wanted['RuntimeServices'] is None else 'nonzero'}")
    return problems


def check_kernel(report, expect, kernel_ran=True, firmware=None):
    """What differs between a report and a scenario's `Kernel` expectations (a dict), as texts. With
    `kernel_ran` false (simfw's hand-off blocks) the entry contract and the kernel's own view are left out;
    `firmware` is simfw's account of the hand-off, for the `Firmware` key."""
    problems = list(report.problems)
    unknown = set(expect) - KERNEL_KEYS
    if unknown:
        problems.append(f"Kernel has keys this runner does not check: {sorted(unknown)}")
    if not kernel_ran:
        expect = {k: v for k, v in expect.items() if k not in KERNEL_VIEW_KEYS}
    else:
        problems += check_entry(report)
        problems += check_image(report)
    problems += check_firmware(firmware, expect.get("Firmware", {}))
    if "ExitCode" in expect and report.exit_code != expect["ExitCode"]:
        problems.append(f"exit code {report.exit_code}, expected {expect['ExitCode']}")
    if "Variant" in expect and report.variant != expect["Variant"]:
        problems.append(f"the kernel reports variant {report.variant!r}, expected {expect['Variant']!r}")
    args = report.boot_args
    needs_args = {"CommandLine", "CommandLineHas", "BootArgs", "DeviceTree", "DeviceTreeAbsent", "MemoryMap",
                  "KeyStore", "KernelRange"} & set(expect)
    if needs_args and args is None:
        return problems + ["the report holds no boot arguments"]
    if "CommandLine" in expect and args["commandLine"] != expect["CommandLine"]:
        problems.append(f"command line {args['commandLine']!r}, expected {expect['CommandLine']!r}")
    for word in expect.get("CommandLineHas", []):
        if word not in args["commandLine"].split():
            problems.append(f"command line {args['commandLine']!r} lacks {word!r}")
    for name, value in expect.get("BootArgs", {}).items():
        actual = args.get(name)
        if isinstance(value, dict) and isinstance(actual, dict):
            problems += [f"BootArgs {name}.{k} is {actual.get(k)!r}, expected {v!r}"
                         for k, v in value.items() if actual.get(k) != v]
        elif actual != value:
            problems.append(f"BootArgs {name} is {actual!r}, expected {value!r}")
    if "DeviceTree" in expect or "DeviceTreeAbsent" in expect:
        if report.device_tree is None:
            problems.append("the report holds no device tree")
        else:
            absent = expect.get("DeviceTreeAbsent", {})
            absent = {p: None for p in absent} if isinstance(absent, list) else absent
            try:
                problems += _check_tree(report.device_tree, expect.get("DeviceTree", {}), absent)
            except ReportError as e:
                problems.append(str(e))
    if "MemoryMap" in expect:
        problems += check_memory_map(report, expect["MemoryMap"])
    if "KeyStore" in expect:
        problems += _check_key_store(report.key_store, expect["KeyStore"])
    if "PerformanceRecords" in expect:
        wanted = expect["PerformanceRecords"]
        got = report.performance_records
        if got is None:
            problems.append("no performance records were handed over")
        elif got[-len(wanted):] != wanted:
            problems.append(f"the performance records end {got[-len(wanted):]!r}, expected {wanted!r}")
    if expect.get("PerformanceBracketed"):
        problems += check_performance_brackets(report.performance_records)
    if "Slide" in expect:
        slide = report.slide
        want = expect["Slide"]
        if (want == "nonzero" and not slide) or (isinstance(want, int) and slide != want):
            problems.append(f"the kernel is slid by {slide:#x}, expected {want}")
    if expect.get("KernelRange"):
        problems += check_kernel_range(report)
    return problems

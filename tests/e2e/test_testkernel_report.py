#!/usr/bin/python3
"""The test kernel's report decoder, on synthetic reports and on the real kernel run by QEMU without firmware.

The QEMU part boots the flat image with QEMU's multiboot loader (-kernel), places a boot-arguments record, a
flattened device tree, a memory map and a key store in guest memory with -device loader, and checks that the
decoded report gives back exactly what was placed. It needs the host build (VELMAR_HOST_BUILD, or build/host) and
qemu-system-x86_64; without them it is skipped.
"""
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import uuid

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(ROOT / "tests" / "scenarios"))
import run  # noqa: E402
import testkernel_report as tkr  # noqa: E402

PAGING, PROTECTED = 1 << 31, 1


# -- independent writers of the structures, from their format descriptions --

def flatten(name, properties=(), children=()):
    """A flattened device-tree node: counts, then 32-byte names, lengths and values padded to 4, then children."""
    props = [("name", name.encode() + b"\0")] + list(properties)
    out = struct.pack("<II", len(props), len(children))
    for prop, value in props:
        out += prop.encode().ljust(32, b"\0") + struct.pack("<I", len(value)) + value + bytes(-len(value) % 4)
    return out + b"".join(children)


def boot_args(**fields):
    record = bytearray(tkr.BOOT_ARGS_SIZE)
    layout = {name: (offset, fmt) for name, offset, fmt in tkr.BOOT_ARGS_FIELDS}
    for name, value in fields.items():
        offset, fmt = layout[name]
        struct.pack_into("<" + fmt, record, offset, value.encode() if isinstance(value, str) else value)
    return bytes(record)


def descriptor(type_, physical, virtual, pages, attribute, size=48):
    return struct.pack("<I4xQQQQ", type_, physical, virtual, pages, attribute).ljust(size, b"\0")


def key_store(records):
    """Records of 48 header bytes and data, each rounded up to 8, linked by offsets from the start."""
    out = bytearray()
    for i, (kind, subtype, ident, data) in enumerate(records):
        start = len(out)
        size = (tkr.KEY_RECORD_HEADER + len(data) + 7) & ~7
        following = 0 if i == len(records) - 1 else start + size
        record = struct.pack("<III16s16sI", following, kind, subtype, ident.bytes, bytes(16), len(data)) + data
        out += record.ljust(size, b"\0")
    return bytes(out)


def render_block(name, address, data, size=None):
    """A block as the kernel writes it, runs of whole zero lines folded."""
    lines = [f"block {name} {address:08x} {len(data):08x} {size if size is not None else len(data):08x}"]
    offset = 0
    while offset < len(data):
        chunk = data[offset:offset + 32]
        if not any(chunk):
            run = len(chunk)
            while offset + run < len(data) and not any(data[offset + run:offset + run + 32]):
                run += len(data[offset + run:offset + run + 32])
            lines.append(f"{offset:08x} zeros {run:08x}")
            offset += run
        else:
            lines.append(f"{offset:08x} {chunk.hex()}")
            offset += len(chunk)
    return lines + [f"end {name}"]


ENTRY_OK = dict(eax=0x01000000, eflags=0x2, cr0=0x11, cr3=0, cr4=0, efer=0x0, cs=8, ds=0x10, es=0x10, fs=0x10,
                gs=0x10, ss=0x10, esp=0x7ff0)


def render(blocks, entry=None, variant="normal", base=0x200000, linked=0xFFFFFF8000200000, end=True):
    entry = dict(ENTRY_OK, **(entry or {}))
    fields = " ".join(f"{k}={'none' if v is None else format(v, '016x' if k == 'efer' else '08x')}"
                      for k, v in entry.items())
    lines = ["noise before the report", tkr.START, f"variant {variant}", f"entry {fields}",
             f"load base={base:08x} linked={linked:016x}"]
    for block in blocks:
        lines += render_block(*block)
    if end:
        lines.append(f"testkernel: end exit={tkr.EXIT_CODES[variant]:02x}")
    return "\n".join(lines) + "\n"


TREE = flatten("/", [("compatible", b"ACPI\0")], [
    flatten("efi", [("firmware-abi", b"EFI64\0")]),
    flatten("chosen", [("boot-args", b"-v slide=0\0"), ("random-seed", bytes(range(64)))],
            [flatten("memory-map", [("RAMDisk", struct.pack("<II", 0x3000000, 0x100000))])])])
AREA = 0x40000000 + 0x2000000  # a runtime area virtual base in the kernel range
MAP = (descriptor(3, 0x0, 0, 16, 0xF) + descriptor(5, 0x2000000, AREA, 4, EFI_RT := 1 << 63 | 0xF)
       + descriptor(7, 0x2004000, 0, 12, 0xF) + descriptor(11, 0xFFC00000, AREA + 0x4000, 0x400, EFI_RT))
USER = uuid.UUID("9a1f8a27-1f7e-4c1e-9d2b-2d7a3f0c5e11")
KEK = uuid.UUID("0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0")
STORE = key_store([(2, 0, USER, b"hunter2"), (1, 2, KEK, bytes(range(16)))])


def standard_args(**extra):
    fields = dict(revision=0, version=2, efiMode=64, flags=1, commandLine="-v slide=0", memoryMap=0x01001000,
                  memoryMapSize=len(MAP), memoryMapDescriptorSize=48, memoryMapDescriptorVersion=1,
                  deviceTree=0x01002000, deviceTreeLength=len(TREE), kernelStart=0x200000, kernelSize=0x3000000,
                  runtimePageStart=0x2000000 // 4096, runtimePageCount=0x404, runtimeVirtualPageStart=AREA // 4096,
                  keyStoreData=0x01003000, keyStoreDataSize=len(STORE), **{"video.width": 1024})
    fields.update(extra)
    return boot_args(**fields)


def standard_report(args=None, tree=TREE, memory_map=MAP, store=STORE, **render_options):
    blocks = [("bootargs", 0x01000000, args or standard_args()), ("devicetree", 0x01002000, tree),
              ("memorymap", 0x01001000, memory_map)]
    if store is not None:
        blocks.append(("keystore", 0x01003000, store))
    return tkr.parse(render(blocks, **render_options))


class DecodeTest(unittest.TestCase):
    def test_whole_report_decodes(self):
        report = standard_report()
        self.assertEqual(report.problems, [])
        self.assertTrue(report.complete)
        self.assertEqual(report.exit_code, 0x10)
        self.assertEqual(report.variant, "normal")
        self.assertEqual(report.entry["cs"], 8)
        args = report.boot_args
        self.assertEqual((args["revision"], args["version"], args["efiMode"], args["flags"]), (0, 2, 64, 1))
        self.assertEqual(args["commandLine"], "-v slide=0")
        self.assertEqual(args["video"]["width"], 1024)
        tree = report.device_tree
        self.assertEqual(tree.name, "/")
        self.assertEqual([c.name for c in tree.children], ["efi", "chosen"])
        self.assertEqual(tree.lookup("/chosen").text("boot-args"), "-v slide=0")
        self.assertEqual(len(tree.lookup("chosen").properties["random-seed"]), 64)
        self.assertEqual(tree.lookup("//chosen//memory-map").properties["RAMDisk"], struct.pack("<II", 0x3000000, 0x100000))
        self.assertIsNone(tree.lookup("/chosen/missing"))
        self.assertEqual([(d.type_name, d.runtime) for d in report.memory_map],
                         [("BootServicesCode", False), ("RuntimeServicesCode", True), ("Conventional", False),
                          ("MemoryMappedIO", True)])
        self.assertEqual([(r.type, r.subtype, r.uuid, r.data) for r in report.key_store],
                         [(2, 0, USER, b"hunter2"), (1, 2, KEK, bytes(range(16)))])

    def test_mostly_zero_record_folds_and_unfolds(self):
        report = standard_report()
        self.assertEqual(report.blocks["bootargs"].data, standard_args())
        self.assertLess(len(render([("bootargs", 0x1000, standard_args())])), 1200)  # 4 KiB as a few lines

    def test_cut_and_broken_reports(self):
        full = render([("bootargs", 0x01000000, standard_args()), ("devicetree", 0x01002000, TREE)])
        cut = full[:full.index("end devicetree")]
        cases = [
            ("cut inside a block", cut, "has no end line (the report was cut)"),
            ("no end line", full.replace("testkernel: end exit=10\n", ""), "the report has no end line"),
            ("no start line", "firmware noise only\n", "no report"),
            ("offset gap", full.replace("\n00000020 ", "\n00000024 ", 1), "bad line"),
            ("odd hex", full.replace("\n00000000 ", "\n00000000 0", 1), "bad line"),
            ("more than announced", full.replace(f"block devicetree 01002000 {len(TREE):08x} {len(TREE):08x}",
                                                 "block devicetree 01002000 00000010 00000010"), "bad line"),
        ]
        for what, text, problem in cases:
            with self.subTest(what):
                report = tkr.parse(text)
                self.assertTrue(any(problem in p for p in report.problems), report.problems)
        self.assertIsNone(tkr.parse(cut).device_tree)  # a cut block is never decoded

    def test_truncated_block_is_flagged(self):
        report = tkr.parse(render([("devicetree", 0x2000, TREE[:64], len(TREE))]))
        self.assertTrue(report.blocks["devicetree"].truncated)
        self.assertEqual(len(report.blocks["devicetree"].data), 64)

    def test_last_report_in_the_text_counts(self):
        text = render([], variant="normal") + render([], variant="recovery system")
        self.assertEqual(tkr.parse(text).variant, "recovery system")

    def test_malformed_device_trees(self):
        good = flatten("/", [("model", b"ACPI\0")])
        cases = [
            ("value past the end", good[:-4]),
            ("bytes after the root", good + bytes(4)),
            ("header past the end", good[:6]),
            ("child missing", struct.pack("<II", 1, 1) + good[8:]),
            ("duplicate property", flatten("/", [("name", b"x\0")])),
            ("too deep", b"".join(struct.pack("<II", 0, 1) for _ in range(tkr.MAX_TREE_DEPTH + 2))),
        ]
        for what, data in cases:
            with self.subTest(what), self.assertRaises(tkr.ReportError):
                tkr.parse_device_tree(data)

    def test_malformed_key_stores_and_maps(self):
        looped = bytearray(key_store([(2, 0, USER, b"a"), (1, 2, KEK, b"b")]))
        struct.pack_into("<I", looped, 56, 0)  # the second record links back to the first
        struct.pack_into("<I", looped, 0, 56)
        second = bytearray(looped)
        struct.pack_into("<I", second, 56, 8)
        cases = [
            ("data past the end", lambda: tkr.parse_key_store(key_store([(2, 0, USER, b"abc")])[:50])),
            ("link backwards", lambda: tkr.parse_key_store(bytes(second))),
            ("header past the end", lambda: tkr.parse_key_store(bytes(40))),
            ("descriptor size too small", lambda: tkr.parse_memory_map(MAP, 32)),
            ("size not a multiple", lambda: tkr.parse_memory_map(MAP + bytes(8), 48)),
        ]
        for what, call in cases:
            with self.subTest(what), self.assertRaises(tkr.ReportError):
                call()
        self.assertEqual(len(tkr.parse_key_store(bytes(looped))), 2)  # a 0 link ends the chain

    def test_performance_records(self):
        def record(text):
            area = (len(text) + 8) // 8 * 8
            return struct.pack("<IIQQ", 1, area, 5, 7) + text.ljust(area, b"\0")
        body = record(b"Start") + record(b"End FinalizeBootStruct")
        header = b"bifeltoo" + struct.pack("<II", 2, 64 + len(body)) + bytes(48)
        buffer = header + body + bytes(100)  # the rest of the buffer is unused
        self.assertEqual(tkr.parse_performance_records(buffer), ["Start", "End FinalizeBootStruct"])
        broken = bytearray(buffer)
        struct.pack_into("<I", broken, 68, 4096)  # the first text area runs past the bytes used
        for what, data in [("no signature", bytes(len(buffer))), ("area past the end", bytes(broken)),
                           ("more used than handed over", buffer[:100])]:
            with self.subTest(what), self.assertRaises(tkr.ReportError):
                tkr.parse_performance_records(data)

    def test_performance_brackets(self):
        whole = ["Start", "Start OpenVolume", "PERF_STS 0x1, PERF_CTL 0x2\n", "End OpenVolume", "Start ReadKernelCache",
                 "End ReadKernelCache", "Start FinalizeBootStruct", "End FinalizeBootStruct", "End"]
        self.assertEqual(tkr.check_performance_brackets(whole), [])
        for what, records, problem in [
                ("phase never ended", whole[:3] + whole[4:], "'Start OpenVolume' has no end"),
                ("end without a start", ["Start", "End Nothing", "End"], "'End Nothing' ends a phase that was not"),
                ("end before its start", ["Start", "End OpenVolume", "Start OpenVolume", "End"], "was not started"),
                ("final End missing", whole[:-1], "not the boot's final 'End'"),
                ("nothing handed over", None, "no performance records")]:
            with self.subTest(what):
                self.assertTrue(any(problem in p for p in tkr.check_performance_brackets(records)),
                                tkr.check_performance_brackets(records))

    def test_macho_header_block(self):
        header = struct.pack("<IIIIIIII", 0xFEEDFACF, 0x01000007, 3, 2, 1, 152, 0, 0)
        segment = struct.pack("<II16sQQQQIIII", 0x19, 152, b"__TEXT", 0x1000, 0x5000, 0, 0x5000, 5, 5, 1, 0)
        section = struct.pack("<16s16sQQIIIIIIII", b"__text", b"__TEXT", 0x12C0, 0x100, 0x2C0, 4, 0, 0, 0, 0, 0, 0)
        segments = tkr.parse_macho_segments(header + segment + section)
        self.assertEqual(segments, [{"name": "__TEXT", "address": 0x1000, "size": 0x5000,
                                     "sections": [("__text", 0x12C0)]}])
        with self.assertRaises(tkr.ReportError):
            tkr.parse_macho_segments(header + segment[:-8])


class CheckTest(unittest.TestCase):
    def problems(self, expect=None, **report_options):
        return tkr.check_kernel(standard_report(**report_options), expect or {})

    def test_good_report_passes_every_check(self):
        expect = {"ExitCode": 0x10, "Variant": "normal", "CommandLine": "-v slide=0", "CommandLineHas": ["-v"],
                  "BootArgs": {"version": 2, "efiMode": 64, "video": {"width": 1024}},
                  "DeviceTree": {"/chosen": ["boot-args", "random-seed"], "/efi": {"firmware-abi": "EFI64"},
                                 "/chosen/memory-map": {"RAMDisk": {"Length": 8}}},
                  "DeviceTreeAbsent": {"/": ["net-boot"], "/chosen/nothing": None},
                  "MemoryMap": ["Sorted", "RuntimeInArea", "RuntimeMoved", {"Type": 7, "Pages": 12}],
                  "KeyStore": [{"Type": 2, "Subtype": 0, "Uuid": str(USER), "Data": {"Text": "hunter2"}},
                               {"Type": 1, "Length": 16}],
                  "Slide": 0}
        self.assertEqual(self.problems(expect, base=0x200000), [])

    def test_entry_contract(self):
        cases = [
            ("paging on", {"cr0": PAGING | PROTECTED}, "paging is on"),
            ("real mode", {"cr0": 0}, "protected mode is off"),
            ("long mode enabled", {"efer": 1 << 8}, "long mode is on"),
            ("long mode active", {"efer": 1 << 10}, "long mode is on"),
            ("interrupts on", {"eflags": 0x202}, "interrupts are enabled"),
            ("EAX elsewhere", {"eax": 0x1234000}, "is not the boot-arguments address"),
        ]
        for what, entry, problem in cases:
            with self.subTest(what):
                problems = self.problems(entry=entry)
                self.assertTrue(any(problem in p for p in problems), problems)
        self.assertEqual(self.problems(entry={"efer": None}), [])  # no EFER on the processor: nothing to say

    def test_slide_seen_by_the_image(self):
        slid = standard_args(kernelSlide=0x400000)
        self.assertEqual(self.problems({"Slide": "nonzero"}, args=slid, base=0x600000), [])
        problems = self.problems({"Slide": "nonzero"}, base=0x600000)
        self.assertTrue(any("kernelSlide 0x0 but the image is slid by 0x400000" in p for p in problems), problems)
        self.assertTrue(any("expected nonzero" in p for p in self.problems({"Slide": "nonzero"})))

    def test_expectation_mismatches(self):
        cases = [
            ({"Variant": "recovery system"}, "variant 'normal'"),
            ({"CommandLine": "-s"}, "command line '-v slide=0', expected '-s'"),
            ({"CommandLineHas": ["slide"]}, "lacks 'slide'"),
            ({"BootArgs": {"efiMode": 32}}, "BootArgs efiMode is 64"),
            ({"DeviceTree": {"/chosen": ["boot-uuid"]}}, "/chosen has no property 'boot-uuid'"),
            ({"DeviceTree": {"/chosen": {"boot-args": "-s"}}}, "'boot-args' is"),
            ({"DeviceTree": {"/options": []}}, "the device tree has no /options"),
            ({"DeviceTreeAbsent": ["/efi"]}, "the device tree has /efi"),
            ({"DeviceTreeAbsent": {"/": ["compatible"]}}, "has property 'compatible'"),
            ({"KeyStore": None}, "expected none"),
            ({"KeyStore": [{"Type": 4}]}, "expected 1"),
            ({"Bogus": 1}, "keys this runner does not check"),
        ]
        for expect, problem in cases:
            with self.subTest(expect=expect):
                problems = self.problems(expect)
                self.assertTrue(any(problem in p for p in problems), problems)
        short = self.problems({"KernelRange": True}, args=standard_args(kernelSize=0x800000))
        self.assertEqual([p.split(" [")[0] for p in short], ["boot arguments", "device tree"])

    def test_memory_map_checks(self):
        unsorted = MAP[48:96] + MAP[:48] + MAP[96:]
        outside = MAP[:48] + descriptor(6, 0x7000000, AREA, 1, 1 << 63) + MAP[96:]
        unrelocated = MAP + descriptor(11, 0xFED00000, 0xFED00000, 1, 1 << 63)
        cases = [(unsorted, "Sorted", "not sorted"), (outside, "RuntimeMoved", "was not moved"),
                 (unrelocated, "RuntimeInArea", "outside ["),
                 (MAP, {"Type": 7, "PhysicalStart": 0x2004000, "Pages": 13}, "no descriptor with"),
                 (MAP, {"Kind": 7}, "unknown descriptor fields")]
        for memory_map, check, problem in cases:
            with self.subTest(check):
                problems = self.problems({"MemoryMap": [check]}, memory_map=memory_map)
                self.assertTrue(any(problem in p for p in problems), problems)


ACPI20 = uuid.UUID("8868e871-e4f1-11d3-bc22-0080c73c8881")
ACPI10 = uuid.UUID("eb9d2d30-2d88-11d3-9a16-0090273fc14d")
SMBIOS = uuid.UUID("eb9d2d31-2d88-11d3-9a16-0090273fc14d")
FIRMWARE_TABLES = [(SMBIOS, 0x7f520000), (ACPI10, 0x7f77d000), (ACPI20, 0x7f77d014)]


def companion_serial(tables=FIRMWARE_TABLES, facs="FACS signature 0x1c0ffee5"):
    lines = ["companion: starting"] + [f"companion: configuration table {str(g).upper()} at {a:#x}" for g, a in tables]
    return "\r\n".join(lines + [f"companion: {facs}", "BdsDxe: loading ..."]) + "\r\n"


def table_tree(tables=FIRMWARE_TABLES, signature=struct.pack("<I", 0x1C0FFEE5), alias=None):
    """A tree as the loader builds it: each table a child, the newest first; `alias` overrides every alias."""
    aliases = {ACPI20: b"ACPI_20\0", ACPI10: b"ACPI\0"}
    children = []
    for guid, address in tables:
        props = [("guid", guid.bytes_le), ("table", struct.pack("<Q", address))]
        chosen_alias = aliases.get(guid) if alias is None else alias
        if chosen_alias:
            props.append(("alias", chosen_alias))
        children.insert(0, flatten(str(guid).upper(), props))
    chosen = [("machine-signature", signature)] if signature is not None else []
    return flatten("/", [], [flatten("chosen", chosen), flatten("efi", [], [flatten("configuration-table", [],
                                                                                       children)])])


class FirmwareTablesTest(unittest.TestCase):
    """The device tree against the tables the companion saw on the firmware."""

    def problems(self, tree, serial=None):
        report = tkr.Report(device_tree=tkr.parse_device_tree(tree))
        return tkr.check_firmware_tables(report, companion_serial() if serial is None else serial)

    def test_matching_tree_passes(self):
        self.assertEqual(self.problems(table_tree()), [])
        earlier = companion_serial([(SMBIOS, 1)]) + "companion: loader returned EFI_SUCCESS\r\n"
        self.assertEqual(self.problems(table_tree(), earlier + companion_serial()), [])  # the last start counts
        self.assertEqual(self.problems(table_tree(signature=None), companion_serial(facs="no FACS")), [])

    def test_differences_are_named(self):
        in_firmware_order = flatten("/", [], [flatten("efi", [], [flatten("configuration-table", [], [
            flatten(str(g).upper(), [("guid", g.bytes_le), ("table", struct.pack("<Q", a))]) for g, a in
            FIRMWARE_TABLES])])])
        cases = [
            ("a table missing", table_tree(FIRMWARE_TABLES[:2]), None, "has 2 children, the firmware 3"),
            ("another address", table_tree([(SMBIOS, 0x1000)] + FIRMWARE_TABLES[1:]), None, "table 0010"),
            ("children not newest first", in_firmware_order, None, "the node is named"),
            ("alias on a plain table", table_tree(alias=b"ACPI\0"), None, "alias 'ACPI', expected none"),
            ("alias left out", table_tree(alias=b""), None, "expected 'ACPI_20'"),
            ("wrong signature", table_tree(signature=bytes(4)), None, "the FACS says 0x1c0ffee5"),
            ("signature without a FACS", table_tree(), companion_serial(facs="no FACS"), "but the firmware no FACS"),
            ("no companion lines", table_tree(), "companion: starting\n", "printed no configuration tables"),
        ]
        for what, tree, serial, problem in cases:
            with self.subTest(what):
                problems = self.problems(tree, serial)
                self.assertTrue(any(problem in p for p in problems), problems)


class ScenarioCheckTest(unittest.TestCase):
    """run.py judges a scenario's Kernel block with the decoded report."""

    def outcome(self, entry=None, exit_code=0x10):
        blocks = [("bootargs", 0x01000000, standard_args()), ("devicetree", 0x01002000, TREE)]
        return {"Console": "", "Outcome": {"Kind": "Kernel", "ExitCode": exit_code,
                                           "Report": render(blocks, entry=entry)}}

    def test_kernel_expectations_in_a_scenario(self):
        rows = [
            ("met", {"Kernel": {"CommandLine": "-v slide=0", "DeviceTree": {"/chosen": ["boot-args"]}}},
             self.outcome(), []),
            ("outcome implied", {"Kernel": {}}, {"Console": "", "Outcome": {"Kind": "Exit", "Status": 0}},
             ["expected kind Kernel"]),
            ("contract without a Kernel block", {"Outcome": {"Kind": "Kernel"}}, self.outcome({"cr0": PAGING | 1}),
             ["paging is on"]),
            ("unmet", {"Kernel": {"DeviceTree": {"/chosen": ["boot-uuid"]}}}, self.outcome(), ["no property"]),
            ("exit codes disagree", {"Kernel": {}}, self.outcome(exit_code=0x11), ["the report with 0x10"]),
            ("no report (simfw)", {"Kernel": {}}, {"Console": "", "Outcome": {"Kind": "Kernel", "BootArgs": 1}},
             ["left no report"]),
            ("simfw kernel without a Kernel block", {"Outcome": {"Kind": "Kernel"}},
             {"Console": "", "Outcome": {"Kind": "Kernel", "BootArgs": 1}}, []),
        ]
        for label, expect, report, wanted in rows:
            with self.subTest(label):
                problems = run.check(expect, report, "qemu")
                self.assertEqual(len(problems), len(wanted), problems)
                for problem, text in zip(problems, wanted):
                    self.assertIn(text, problem)

    def test_simfw_hand_off_blocks(self):
        """simfw's blocks are checked like the kernel's report, without the kernel's own view."""
        blocks = [("bootargs", 0x01000000, standard_args()), ("devicetree", 0x01002000, TREE),
                  ("memorymap", 0x01001000, MAP)]
        handoff = "\n".join(line for b in blocks for line in render_block(*b)) + "\n"
        firmware = {"VirtualAddressMap": False, "RuntimeServices": 0, "SystemTableCrcValid": True}
        report = {"Console": "", "Outcome": {"Kind": "Kernel", "BootArgs": 0x01000000, "HandOff": handoff,
                                             "Firmware": firmware}}
        rows = [
            ("met, the kernel's view left out", {"BootArgs": {"version": 2}, "MemoryMap": ["Sorted"],
                                                 "ExitCode": 0x11, "Slide": "nonzero",
                                                 "Firmware": {"VirtualAddressMap": False, "RuntimeServices": None,
                                                              "SystemTableCrcValid": True}}, []),
            ("device tree", {"DeviceTree": {"/chosen": ["boot-uuid"]}}, ["no property 'boot-uuid'"]),
            ("firmware", {"Firmware": {"VirtualAddressMap": True, "RuntimeServices": "nonzero"}},
             ["VirtualAddressMap is False", "runtime-services pointer is 0x0, expected nonzero"]),
        ]
        for label, kernel, wanted in rows:
            with self.subTest(label):
                problems = run.check({"Kernel": kernel}, report, "sim")
                self.assertEqual(len(problems), len(wanted), problems)
                for problem, text in zip(problems, wanted):
                    self.assertIn(text, problem)

    def test_host_build_found_from_the_work_directory(self):
        with tempfile.TemporaryDirectory() as top:
            build = pathlib.Path(top) / "b"
            (build / "firmware" / "sim").mkdir(parents=True)
            (build / "CMakeCache.txt").write_text("")
            saved = os.environ.pop("VELMAR_HOST_BUILD", None)
            try:
                self.assertEqual(run.default_host_build(build / "scenarios" / "qemu" / "x"), str(build.resolve()))
                fallback = run.ROOT / "build" / "host"
                self.assertEqual(run.default_host_build(pathlib.Path(top) / "elsewhere"),
                                 str(fallback) if (fallback / "CMakeCache.txt").is_file() else None)
            finally:
                if saved is not None:
                    os.environ["VELMAR_HOST_BUILD"] = saved


class BootArgsLayoutTest(unittest.TestCase):
    """The decoder's table against the loader's header, through a program compiled from it."""

    def test_table_matches_the_header(self):
        compiler = shutil.which("clang++")
        if compiler is None:
            self.skipTest("no clang++")
        fields = []
        for name, _, fmt in tkr.BOOT_ARGS_FIELDS:
            outer, _, inner = name.partition(".")
            access = f"{outer}.{inner}" if inner else outer
            offset = (f"offsetof(BootArgs, {outer}) + offsetof(BootVideo, {inner})" if inner
                      else f"offsetof(BootArgs, {outer})")
            fields.append(f'  std::printf("%s %zu %zu\\n", "{name}", (size_t)({offset}), sizeof(b.{access}));')
        program = ("#include <cstddef>\n#include <cstdio>\n#include \"handoff/boot_args.h\"\n"
                   "int main() {\n  BootArgs b{};\n" + "\n".join(fields) +
                   '\n  std::printf("size %zu\\n", sizeof(BootArgs));\n}\n')
        with tempfile.TemporaryDirectory() as work:
            source = pathlib.Path(work) / "layout.cc"
            source.write_text(program)
            binary = pathlib.Path(work) / "layout"
            subprocess.run([compiler, "-std=c++20", f"-I{ROOT / 'include'}", f"-I{ROOT / 'src'}", str(source), "-o",
                            str(binary)], check=True)
            lines = subprocess.run([str(binary)], check=True, capture_output=True, text=True).stdout.split("\n")
        measured = {line.split()[0]: tuple(int(v) for v in line.split()[1:]) for line in lines if line}
        self.assertEqual(measured.pop("size"), (tkr.BOOT_ARGS_SIZE,))
        expected = {name: (offset, struct.calcsize("<" + fmt)) for name, offset, fmt in tkr.BOOT_ARGS_FIELDS}
        self.assertEqual(measured, expected)


def host_build():
    for candidate in (os.environ.get("VELMAR_HOST_BUILD"), ROOT / "build" / "host"):
        if candidate and (pathlib.Path(candidate) / "testkernel" / "testkernel.bin").is_file():
            return pathlib.Path(candidate)
    return None


class StandaloneKernelTest(unittest.TestCase):
    """The real kernel under QEMU: what it reports is what lies in memory."""
    LOAD = 0x00200000
    ARGS = 0x01000000

    def boot(self, blob, variant="normal"):
        build = host_build()
        qemu = shutil.which("qemu-system-x86_64")
        if build is None or qemu is None:
            self.skipTest("needs the host build's testkernel/testkernel.bin and qemu-system-x86_64")
        with tempfile.TemporaryDirectory() as work:
            work = pathlib.Path(work)
            subprocess.run([sys.executable, str(ROOT / "testkernel" / "make_kernel.py"), "standalone",
                            "--flat", str(build / "testkernel" / "testkernel.bin"), "--load", hex(self.LOAD),
                            "--boot-args", hex(self.ARGS), "--variant", variant, "-o", str(work / "kernel.bin")],
                           check=True)
            (work / "memory.bin").write_bytes(blob)
            cmd = [qemu, "-machine", "pc", "-cpu", "max", "-m", "64", "-display", "none", "-nodefaults",
                   "-no-reboot", "-kernel", str(work / "kernel.bin"),
                   "-device", f"loader,file={work / 'memory.bin'},addr={self.ARGS:#x},force-raw=on",
                   "-debugcon", f"file:{work / 'debugcon.log'}", "-device", "isa-debug-exit,iobase=0xf4,iosize=4"]
            try:
                status = subprocess.run(cmd, capture_output=True, timeout=60).returncode
            except subprocess.TimeoutExpired:
                self.fail("the kernel did not exit QEMU within 60 s")
            self.image_end = self.LOAD + (build / "testkernel" / "testkernel.bin").stat().st_size
            return status, (work / "debugcon.log").read_text("latin-1")

    def test_kernel_reports_what_memory_holds(self):
        args = standard_args(memoryMap=self.ARGS + 0x1000, deviceTree=self.ARGS + 0x2000,
                             keyStoreData=self.ARGS + 0x3000, kernelStart=self.LOAD, kernelSize=0x2000000)
        blob = bytearray(0x4000)
        blob[0:len(args)] = args
        blob[0x1000:0x1000 + len(MAP)] = MAP
        blob[0x2000:0x2000 + len(TREE)] = TREE
        blob[0x3000:0x3000 + len(STORE)] = STORE
        status, text = self.boot(bytes(blob))
        self.assertEqual(status, (0x10 << 1) | 1, text[-2000:])
        report = tkr.parse(text)
        self.assertEqual(report.problems, [])
        self.assertEqual(report.entry["eax"], self.ARGS)
        # The standalone entry starts on the stack at the image's end; EFLAGS bit 1 always reads 1.
        self.assertEqual(report.entry["esp"], self.image_end)
        self.assertEqual(report.entry["eflags"] & 0x2, 0x2)
        self.assertEqual(report.load, {"base": self.LOAD, "linked": self.LOAD})
        self.assertEqual(report.blocks["bootargs"].data, args)
        self.assertEqual(report.blocks["devicetree"].data, TREE)
        self.assertEqual(report.blocks["memorymap"].data, MAP)
        self.assertEqual(report.blocks["keystore"].data, STORE)
        self.assertEqual(report.device_tree.lookup("/chosen").text("boot-args"), "-v slide=0")
        self.assertEqual(tkr.check_entry(report), [])

    def test_recovery_variant(self):
        status, text = self.boot(standard_args(deviceTreeLength=0, memoryMapSize=0, keyStoreDataSize=0),
                                 variant="recovery")
        self.assertEqual(status, (0x11 << 1) | 1, text[-2000:])
        report = tkr.parse(text)
        self.assertEqual((report.variant, report.exit_code), ("recovery system", 0x11))
        self.assertEqual(tkr.check_kernel(report, {"Variant": "recovery system", "ExitCode": 0x11}), [])

    def test_unreadable_sizes_are_refused(self):
        args = standard_args(memoryMap=self.ARGS + 0x1000, memoryMapSize=0x40000000, deviceTree=0xFFFFF000,
                             deviceTreeLength=0x2000, keyStoreData=0, keyStoreDataSize=16)
        status, text = self.boot(args)
        self.assertEqual(status, (0x10 << 1) | 1, text[-2000:])
        report = tkr.parse(text)
        self.assertTrue(report.complete, report.problems)
        self.assertEqual(report.skipped["devicetree"][2], "wraps")
        self.assertEqual(report.skipped["keystore"][2], "null")
        memory_map = report.blocks["memorymap"]
        self.assertTrue(memory_map.truncated)
        self.assertEqual(len(memory_map.data), 4 << 20)


if __name__ == "__main__":
    unittest.main()

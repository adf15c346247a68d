"""Reads the restore stub's debug-console report back, and checks it against a scenario's `Restore` block.

The stub (testkernel/restore_stub.c) writes:

    restore: start
    entry eax=PAGE base=ADDRESS eflags=.. esp=..
    check NAME ok | check NAME FAIL got=.. want=..   (a "detail value=.." line may follow a failure)
    header NAME=HEX ...                            (the header fields the loader reads and writes)
    record type=.. length=..                       (each hand-off record, in order)
    graphics base=.. restore=.. rowbytes=.. width=.. height=.. depth=..
    chaining HEX32
    block NAME ADDRESS DUMPED SIZE / lines / end NAME   (devicetree, memorymap, keystore, performance; as the
                                                        test kernel's)
    restore: end failures=XXXX exit=XX
"""
import dataclasses
import re
import struct

import testkernel_report

START = "restore: start"
END = re.compile(r"restore: end failures=([0-9a-f]+) exit=([0-9a-f]{2})$")
EXIT_PASSED = 0x12
PAGE = 4096
PHYSICAL_MASK = 0x3FFFFFFF
RUNTIME = 1 << 63
# Memory-map strides to try, the firmware's own first: OVMF's descriptors are 48 bytes, the bare layout 40.
DESCRIPTOR_SIZES = (48, 40)
RESTORE_KEYS = {"Passed", "Header", "Graphics", "DeviceTree", "DeviceTreeAbsent", "MemoryMap", "KeyStore",
                "PerformanceRecords"}


@dataclasses.dataclass
class RestoreReport:
    entry: dict = dataclasses.field(default_factory=dict)
    header: dict = dataclasses.field(default_factory=dict)
    graphics: dict = dataclasses.field(default_factory=dict)
    checks: dict = dataclasses.field(default_factory=dict)     # name -> True (ok) or the FAIL line
    records: list = dataclasses.field(default_factory=list)    # (type, length)
    blocks: dict = dataclasses.field(default_factory=dict)     # name -> bytes
    chaining: bytes = None
    failures: int = None
    exit_code: int = None
    problems: list = dataclasses.field(default_factory=list)


def _fields(text):
    return {k: int(v, 16) for k, _, v in (item.partition("=") for item in text.split())}


def parse(text):
    report = RestoreReport()
    lines = text.replace("\r\n", "\n").split("\n")
    starts = [i for i, line in enumerate(lines) if line.strip() == START]
    if not starts:
        report.problems.append("no restore report: the stub never wrote its start line")
        return report
    block = None
    for line in lines[starts[-1] + 1:]:
        line = line.strip()
        if not line:
            continue
        if block is not None:
            if line == f"end {block[0]}":
                report.blocks[block[0]] = bytes(block[1])
                block = None
                continue
            data, zeros = testkernel_report.LINE_DATA.match(line), testkernel_report.LINE_ZEROS.match(line)
            if data and int(data.group(1), 16) == len(block[1]):
                block[1].extend(bytes.fromhex(data.group(2)))
            elif zeros and int(zeros.group(1), 16) == len(block[1]):
                block[1].extend(bytes(int(zeros.group(2), 16)))
            else:
                report.problems.append(f"block {block[0]}: bad line {line!r}")
                block = None
            continue
        word, _, rest = line.partition(" ")
        if word == "entry":
            report.entry = _fields(rest)
        elif word == "header":
            report.header = _fields(rest)
        elif word == "graphics":
            report.graphics = _fields(rest)
        elif word == "record":
            f = _fields(rest)
            report.records.append((f.get("type"), f.get("length")))
        elif word == "chaining":
            report.chaining = bytes.fromhex(rest)
        elif word == "check":
            name, _, verdict = rest.partition(" ")
            report.checks[name] = True if verdict == "ok" else line
        elif word in ("detail", "restore:") and not END.match(line):
            continue
        elif (m := testkernel_report.LINE_BLOCK.match(line)):
            block = (m.group(1), bytearray())
        elif (m := END.match(line)):
            report.failures, report.exit_code = int(m.group(1), 16), int(m.group(2), 16)
            break
        else:
            report.problems.append(f"unknown line {line!r}")
    if block is not None:
        report.problems.append(f"block {block[0]} has no end line (the report was cut)")
    if report.exit_code is None:
        report.problems.append("the restore report has no end line")
    return report


def memory_map(report):
    data = report.blocks.get("memorymap", b"")
    for size in DESCRIPTOR_SIZES:
        if data and len(data) % size == 0:
            return [struct.unpack_from("<I", data, at) + struct.unpack_from("<QQQQ", data, at + 8)
                    for at in range(0, len(data), size)]
    return None


def _runtime_in_area(report):
    area = report.header.get("runtimepage", 0) * PAGE
    end = area + report.header.get("runtimecount", 0) * PAGE
    descriptors = memory_map(report)
    if descriptors is None:
        return ["the memory-map record is no whole number of descriptors"]
    problems = []
    for kind, physical, virtual, pages, attribute in descriptors:
        if kind == 0 or not attribute & RUNTIME:
            continue
        low = virtual & PHYSICAL_MASK
        if not (area <= low and low + pages * PAGE <= end):
            problems.append(f"runtime descriptor type {kind} at {physical:#x} maps to {low:#x}, outside the "
                            f"runtime area [{area:#x}, {end:#x})")
        elif kind in (5, 6) and physical != low:
            problems.append(f"runtime descriptor type {kind} at {physical:#x} did not move to {low:#x}")
    return problems


def _matches(actual, wanted):
    if wanted == "nonzero":
        return actual not in (None, 0)
    return actual == (int(wanted, 0) if isinstance(wanted, str) else wanted)


def check(report, expect):
    """What differs between the report and a `Restore` block, as texts."""
    problems = list(report.problems)
    unknown = set(expect) - RESTORE_KEYS
    if unknown:
        problems.append(f"Restore has keys this runner does not check: {sorted(unknown)}")
    if expect.get("Passed", True):
        failed = [v for v in report.checks.values() if v is not True]
        problems += [f"the stub failed: {line}" for line in failed]
        if report.exit_code is not None and report.exit_code != EXIT_PASSED:
            problems.append(f"the stub ended with {report.exit_code:#x}, not {EXIT_PASSED:#x}")
        for needed in ("signature", "restore-checksum", "entry", "chaining", "decrypted"):
            if needed not in report.checks and (needed not in ("chaining", "decrypted")
                                                or report.header.get("rangeend")):
                problems.append(f"the stub did not get to its {needed!r} check")
    for table, name in ((report.header, "Header"), (report.graphics, "Graphics")):
        for key, wanted in expect.get(name, {}).items():
            if not _matches(table.get(key), wanted):
                problems.append(f"{name.lower()} {key} is {table.get(key)!r}, expected {wanted!r}")
    if "DeviceTree" in expect or "DeviceTreeAbsent" in expect:
        data = report.blocks.get("devicetree")
        if data is None:
            problems.append("no device tree was handed over")
        else:
            try:
                tree = testkernel_report.parse_device_tree(data)
                absent = expect.get("DeviceTreeAbsent", {})
                absent = {p: [] for p in absent} if isinstance(absent, list) else absent
                problems += testkernel_report._check_tree(tree, expect.get("DeviceTree", {}), absent)
            except testkernel_report.ReportError as e:
                problems.append(f"devicetree: {e}")
    for wanted in expect.get("MemoryMap", []):
        if wanted == "RuntimeInArea":
            problems += _runtime_in_area(report)
        else:
            problems.append(f"unknown memory-map check {wanted!r}")
    if "KeyStore" in expect and ("keystore" in report.blocks) != bool(expect["KeyStore"]):
        problems.append("a key-store record was " + ("missing" if expect["KeyStore"] else "handed over"))
    if "PerformanceRecords" in expect:
        wanted = expect["PerformanceRecords"]
        try:
            got = testkernel_report.parse_performance_records(report.blocks.get("performance", b""))
            if got[-len(wanted):] != wanted:
                problems.append(f"the performance records end {got[-len(wanted):]!r}, expected {wanted!r}")
        except testkernel_report.ReportError as e:
            problems.append(f"performance: {e}")
    return problems

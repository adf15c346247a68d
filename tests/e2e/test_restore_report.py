#!/usr/bin/python3
"""The restore stub's report decoder and checks, on synthetic reports in the stub's line format."""
import pathlib
import struct
import sys
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import restore_report as rr  # noqa: E402

RUNTIME = 1 << 63


def block(name, data, address=0x7D9C0000):
    lines = [f"block {name} {address:08x} {len(data):08x} {len(data):08x}"]
    lines += [f"{at:08x} {data[at:at + 32].hex()}" for at in range(0, len(data), 32)]
    return lines + [f"end {name}"]


def descriptor(kind, physical, virtual, pages, attribute):
    return struct.pack("<IIQQQQ", kind, 0, physical, virtual, pages, attribute) + bytes(8)  # 48-byte stride


def report(checks=("signature", "entry", "restore-checksum", "chaining", "decrypted"), failed=(), memory=b"",
           end=True, header="runtimepage=00014000 runtimecount=00002000 rangeend=0000000000249000"):
    lines = ["noise before the stub", rr.START, "entry eax=0007d5b7 base=10000000 eflags=00000006 esp=7fe9ff98",
             f"header {header} handoffpage=0007d9c0 wakereason=00005374"]
    lines += [f"check {c} ok" for c in checks]
    lines += [f"check {c} FAIL got=0000000000000001 want=0000000000000002" for c in failed]
    lines += ["record type=686f0001 length=000002ec",
              "graphics base=c0000000 restore=00000000 rowbytes=00001400 width=00000500 height=00000320 depth=00000020",
              "chaining 3437e3372e9761b68cf8102be28302fc"]
    if memory:
        lines += block("memorymap", memory)
    if end:
        lines.append(f"restore: end failures={len(failed):04x} exit={0x13 if failed else 0x12:02x}")
    return "\n".join(lines) + "\n"


class RestoreReportTest(unittest.TestCase):
    def test_a_whole_passing_report_meets_its_expectations(self):
        parsed = rr.parse(report())
        self.assertEqual((parsed.exit_code, parsed.entry["eax"], parsed.graphics["width"]), (0x12, 0x7D5B7, 1280))
        self.assertEqual(parsed.chaining, bytes.fromhex("3437e3372e9761b68cf8102be28302fc"))
        self.assertEqual(rr.check(parsed, {"Header": {"wakereason": "0x5374", "handoffpage": "nonzero"},
                                           "Graphics": {"depth": 32}}), [])

    def test_failures_and_gaps_are_named(self):
        cases = [
            (report(failed=["restore-checksum"]), {}, ["the stub failed: check restore-checksum FAIL",
                                                       "ended with 0x13"]),
            (report(checks=("signature", "entry")), {}, ["'restore-checksum' check", "'chaining' check"]),
            (report(end=False), {}, ["no end line"]),
            (report(), {"Header": {"wakereason": "0x5300"}, "Graphics": {"base": 0}},
             ["header wakereason is 21364", "graphics base is 3221225472"]),
            (report(), {"KeyStore": True, "Surprise": 1}, ["key-store record was missing", "'Surprise'"]),
            (report(), {"PerformanceRecords": ["End"]}, ["performance: no performance buffer signature"]),
            ("restore stub never ran\n", {}, ["never wrote its start line"]),
        ]
        for text, expect, wanted in cases:
            with self.subTest(wanted=wanted):
                problems = " | ".join(rr.check(rr.parse(text), expect))
                for w in wanted:
                    self.assertIn(w, problems)

    def test_runtime_descriptors_must_lie_in_the_runtime_area(self):
        area = 0x14000 * 4096
        inside = descriptor(5, area, 0xFFFFFF8000000000 + area, 16, RUNTIME | 0xF)
        not_runtime = descriptor(7, 0x100000, 0, 256, 0xF)
        unmoved = descriptor(6, 0x7F000000, 0xFFFFFF8000000000 + area + 0x10000, 4, RUNTIME)
        outside = descriptor(11, 0xFFC00000, 0xFFFFFF80FFC00000, 1024, RUNTIME)
        self.assertEqual(rr.check(rr.parse(report(memory=inside + not_runtime)), {"MemoryMap": ["RuntimeInArea"]}), [])
        problems = rr.check(rr.parse(report(memory=inside + unmoved + outside)), {"MemoryMap": ["RuntimeInArea"]})
        self.assertEqual(len(problems), 2)
        self.assertIn("did not move", problems[0])
        self.assertIn("outside the runtime area", problems[1])


if __name__ == "__main__":
    unittest.main()

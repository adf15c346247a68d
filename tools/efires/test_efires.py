#!/usr/bin/python3
"""Tests of the resource-archive tool: byte layout, round trips, limits and refusals."""
import os
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import efires  # noqa: E402

TOOL = os.path.join(HERE, "efires.py")


def run_tool(*args):
    return subprocess.run([sys.executable, TOOL, *args], capture_output=True, text=True)


def entry(name, offset, length):
    return struct.pack("<64sII", name.encode(), offset, length)


class LayoutTest(unittest.TestCase):
    def test_bytes_of_a_two_entry_archive(self):
        image = efires.pack([("a.png", b"AAA"), ("dir/b", b"BB")], header_word=0x1234)
        table_end = 4 + 2 * 72
        expected = (struct.pack("<HH", 0x1234, 2) + entry("a.png", table_end, 3) + entry("dir/b", table_end + 3, 2)
                    + b"AAABB")
        self.assertEqual(image, expected)

    def test_round_trip_keeps_order_names_and_data(self):
        items = [(f"n{i:03d}_{'x' * (i % 50)}", bytes([i % 256]) * (i + 1)) for i in range(200)]
        header_word, entries = efires.read(efires.pack(items))
        self.assertEqual(header_word, efires.FORMAT_VERSION)
        self.assertEqual([(n, d) for n, _, d in entries], items)

    def test_read_stops_at_the_first_zero_length_entry(self):
        # Three entries whose third has length 0: only the first two are indexed, whatever follows.
        table_end = 4 + 4 * 72
        image = (struct.pack("<HH", 1, 4) + entry("one", table_end, 1) + entry("two", table_end + 1, 1)
                 + entry("end", table_end, 0) + entry("after", table_end, 1) + b"12")
        _, entries = efires.read(image)
        self.assertEqual([n for n, _, _ in entries], ["one", "two"])

    def test_reads_an_archive_whose_data_lies_far_from_its_table(self):
        # The loader's merged archives keep a table area for 1024 entries before the data.
        data_at = 4 + 1024 * 72
        image = bytearray(data_at + 5)
        image[0:4] = struct.pack("<HH", 7, 1)
        image[4:4 + 72] = entry("late", data_at, 5)
        image[data_at:] = b"hello"
        self.assertEqual(efires.read(bytes(image)), (7, [("late", data_at, b"hello")]))


class LimitsTest(unittest.TestCase):
    def test_name_lengths(self):
        longest = "n" * 63
        _, entries = efires.read(efires.pack([(longest, b"x")]))
        self.assertEqual(entries[0][0], longest)
        with self.assertRaisesRegex(efires.ArchiveError, "at most 63"):
            efires.pack([("n" * 64, b"x")])

    def test_entry_count_limit(self):
        many = [(f"{i}.png", b"x") for i in range(efires.MAX_ENTRIES)]
        self.assertEqual(len(efires.read(efires.pack(many))[1]), 1023)
        with self.assertRaisesRegex(efires.ArchiveError, "at most 1023"):
            efires.pack(many + [("one-more", b"x")])

    def test_refused_inputs(self):
        cases = [
            ([("", b"x")], "empty"),
            ([("a", b"")], "zero length would end"),
            ([("a", b"1"), ("a", b"2")], "appears twice"),
            ([("caf\u00e9", b"x")], "printable ASCII"),
            ([("tab\there", b"x")], "printable ASCII"),
            ([("../up", b"x")], "relative path"),
            ([("/abs", b"x")], "relative path"),
            ([("a//b", b"x")], "relative path"),
            ([("a\\b", b"x")], "relative path"),
        ]
        for items, message in cases:
            with self.subTest(items=items), self.assertRaisesRegex(efires.ArchiveError, message):
                efires.pack(items)
        with self.assertRaisesRegex(efires.ArchiveError, "16 bits"):
            efires.pack([("a", b"x")], header_word=0x10000)


class MalformedArchiveTest(unittest.TestCase):
    def test_refusals_name_the_fault(self):
        good = efires.pack([("a", b"xyz")])
        no_nul = bytearray(good)
        no_nul[4:4 + 64] = b"a" * 64
        cases = [
            (b"\x01\x00\x01", "too short"),
            (struct.pack("<HH", 1, 2) + entry("a", 0, 1), "entry table of 2 entries"),
            (bytes(no_nul), "not NUL-terminated"),
            (good[:-1], "runs past"),  # length runs past the end
            (struct.pack("<HH", 1, 1) + entry("a", 76, 1), "runs past"),  # offset equals the size
        ]
        for image, message in cases:
            with self.subTest(message=message), self.assertRaisesRegex(efires.ArchiveError, message):
                efires.read(image)


class CommandLineTest(unittest.TestCase):
    def test_pack_list_extract_through_the_command_line(self):
        with tempfile.TemporaryDirectory() as tmp:
            src = os.path.join(tmp, "src")
            os.makedirs(os.path.join(src, "sub"))
            files = {"b.png": b"\x89PNG-b", "a.png": b"\x89PNG-a", "sub/c.uchr": b"layout"}
            for rel, data in files.items():
                with open(os.path.join(src, *rel.split("/")), "wb") as fh:
                    fh.write(data)
            single = os.path.join(tmp, "lone.bin")
            with open(single, "wb") as fh:
                fh.write(b"lone")
            out = os.path.join(tmp, "out.efires")
            result = run_tool("pack", out, src, single, f"renamed.bin={single}")
            self.assertEqual(result.returncode, 0, result.stderr)

            listing = run_tool("list", out)
            self.assertEqual(listing.returncode, 0, listing.stderr)
            names = [line.split()[-1] for line in listing.stdout.splitlines()[1:]]
            # A directory is packed in byte order of its names, then the files in the order given.
            self.assertEqual(names, ["a.png", "b.png", "sub/c.uchr", "lone.bin", "renamed.bin"])

            dest = os.path.join(tmp, "dest")
            self.assertEqual(run_tool("extract", "-C", dest, out).returncode, 0)
            for rel, data in files.items():
                with open(os.path.join(dest, *rel.split("/")), "rb") as fh:
                    self.assertEqual(fh.read(), data)

            only = os.path.join(tmp, "only")
            result = run_tool("extract", "-C", only, out, "renamed.bin")
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(os.listdir(only), ["renamed.bin"])

    def test_errors_are_one_clear_line_and_status_1(self):
        with tempfile.TemporaryDirectory() as tmp:
            empty = os.path.join(tmp, "empty.png")
            open(empty, "wb").close()
            result = run_tool("pack", os.path.join(tmp, "x.efires"), empty)
            self.assertEqual(result.returncode, 1)
            self.assertRegex(result.stderr, r"^efires: entry 'empty.png' is empty")
            self.assertFalse(os.path.exists(os.path.join(tmp, "x.efires")))

            bad = os.path.join(tmp, "bad.efires")
            with open(bad, "wb") as fh:
                fh.write(b"\x01")
            result = run_tool("list", bad)
            self.assertEqual((result.returncode, result.stderr.count("\n")), (1, 1))
            self.assertIn("too short", result.stderr)

            good = os.path.join(tmp, "good.efires")
            with open(good, "wb") as fh:
                fh.write(efires.pack([("a", b"x")]))
            result = run_tool("extract", "-C", tmp, good, "missing.png")
            self.assertEqual(result.returncode, 1)
            self.assertIn("not in the archive: missing.png", result.stderr)

    def test_extract_refuses_names_that_leave_the_directory(self):
        table_end = 4 + 72
        image = struct.pack("<HH", 1, 1) + entry("../evil", table_end, 1) + b"x"
        with tempfile.TemporaryDirectory() as tmp:
            inner = os.path.join(tmp, "inner")
            with self.assertRaisesRegex(efires.ArchiveError, "relative path"):
                efires.extract(image, inner)
            self.assertFalse(os.path.exists(os.path.join(tmp, "evil")))


if __name__ == "__main__":
    unittest.main()

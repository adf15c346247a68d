#!/usr/bin/python3
"""The uchr builder: the shipped descriptions build and read back, the structures hold what the description says,
and descriptions that cannot be built are refused with a reason."""
import glob
import io
import os
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import uchr  # noqa: E402

ASSETS = os.path.join(HERE, "..", "..", "assets", "keyboard_layouts")


def tiny(**extra):
    desc = {"tables": {"plain": {"modifiers": [""], "rows": {"home": "as"}}}}
    desc.update(extra)
    return desc


def cell(kb, table, vk):
    return kb["tables"][table][vk]


class ShippedLayouts(unittest.TestCase):
    def test_every_description_builds_and_reads_back(self):
        names = sorted(os.path.basename(p) for p in glob.glob(os.path.join(ASSETS, "*.json")))
        self.assertGreaterEqual(len(names), 4)
        for name in names:
            with self.subTest(name):
                data = uchr.build(uchr.load(os.path.join(ASSETS, name)))
                layout = uchr.parse(data)
                out = io.StringIO()
                uchr.dump(data, out)
                self.assertIn("keyboard types", out.getvalue())
                self.assertTrue(layout["keyboards"][0]["tables"])

    def test_german_dead_keys_and_keyboard_types(self):
        layout = uchr.parse(uchr.build(uchr.load(os.path.join(ASSETS, "german.json"))))
        first, third = layout["keyboards"]
        self.assertEqual((third["first"], third["last"]), (206, 206))
        self.assertEqual(cell(first, 0, 50), ord("<"))
        self.assertEqual(cell(third, 0, 50), ord("|"))
        dead = cell(first, 0, 10)
        self.assertEqual(dead & 0xC000, uchr.STATE_RECORD)
        record = first["records"][dead & uchr.INDEX_MASK]
        self.assertEqual((record["none"], record["next"]), (uchr.NO_OUTPUT, 1))
        self.assertEqual(first["terminators"][0], ord("^"))
        e = first["records"][cell(first, 0, 14) & uchr.INDEX_MASK]
        self.assertEqual(e["none"], ord("e"))
        self.assertEqual(e["entries"], [(1, ord("ê")), (2, ord("é")), (3, ord("è"))])  # sorted by state

    def test_sequences_hold_text_beyond_one_unit(self):
        layout = uchr.parse(uchr.build(uchr.load(os.path.join(ASSETS, "us_math.json"))))
        kb = layout["keyboards"][0]
        option = kb["modifiers"][uchr.MODIFIER_BITS["option"]]
        bold_a = cell(kb, option, 0)
        self.assertEqual(bold_a & 0xC000, uchr.SEQUENCE)
        self.assertEqual(kb["sequences"][bold_a & uchr.INDEX_MASK], "𝐚")
        self.assertEqual(kb["sequences"][cell(kb, option, 47) & uchr.INDEX_MASK], "...")
        # The merged base keeps the US letters and dead keys.
        a = cell(kb, 0, 0)
        self.assertEqual(a & 0xC000, uchr.STATE_RECORD)
        self.assertEqual(kb["records"][a & uchr.INDEX_MASK]["none"], ord("a"))
        self.assertEqual(len(kb["terminators"]), 6)

    def test_the_command_line_builds_and_dumps(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "us.uchr")
            subprocess.run([sys.executable, os.path.join(HERE, "uchr.py"), "build", os.path.join(ASSETS, "us.json"),
                            out], check=True)
            dumped = subprocess.run([sys.executable, os.path.join(HERE, "uchr.py"), "dump", out], check=True,
                                    capture_output=True, text=True).stdout
            self.assertIn("state 1 terminator '`'", dumped)
            with open(out, "r+b") as f:
                f.seek(8)
                f.write(struct.pack("<I", 99))  # more keyboard-type entries than the file holds
            bad = subprocess.run([sys.executable, os.path.join(HERE, "uchr.py"), "dump", out],
                                 capture_output=True, text=True)
            self.assertEqual(bad.returncode, 1)
            self.assertIn("keyboard-type entries", bad.stderr)


class Encoding(unittest.TestCase):
    def test_units_that_look_like_indexes_become_sequences(self):
        # A unit in 0x4000-0xBFFF would read as a state-record or sequence index.
        layout = uchr.parse(uchr.build(tiny(tables={"plain": {"modifiers": [""], "keys": {"0": "中", "1": "x"}}})))
        kb = layout["keyboards"][0]
        self.assertEqual(kb["sequences"], ["中"])
        self.assertEqual(cell(kb, 0, 0), uchr.SEQUENCE)
        self.assertEqual(cell(kb, 0, 1), ord("x"))

    def test_modifier_map_and_default_table(self):
        desc = {"tables": {"a": {"modifiers": ["", "caps"]}, "b": {"modifiers": ["shift+option"]}},
                "default_table": "b"}
        kb = uchr.parse(uchr.build(desc))["keyboards"][0]
        self.assertEqual(kb["default_table"], 1)
        self.assertEqual(kb["modifiers"], [0, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1])

    def test_specials_and_empty_keys(self):
        kb = uchr.parse(uchr.build(tiny(tables={"plain": {"modifiers": [""], "rows": {"home": "a\0s"}},
                                                "bare": {"specials": False}})))["keyboards"][0]
        self.assertEqual(cell(kb, 0, 51), 8)  # backspace
        self.assertEqual(cell(kb, 0, 123), 0x1C)
        self.assertEqual(cell(kb, 0, 1), uchr.NO_OUTPUT)
        self.assertEqual(cell(kb, 0, 2), ord("s"))
        self.assertEqual(set(kb["tables"][1]), {uchr.NO_OUTPUT})

    def test_refused_descriptions(self):
        cases = {
            "unknown dead key": tiny(tables={"plain": {"keys": {"0": {"dead": "nope"}}}}),
            "unknown modifier": tiny(tables={"plain": {"modifiers": ["hyper"]}}),
            "claimed twice": {"tables": {"a": {"modifiers": ["shift"]}, "b": {"modifiers": ["shift"]}}},
            "unknown row": tiny(tables={"plain": {"rows": {"thumb": "x"}}}),
            "has 11 keys": tiny(tables={"plain": {"rows": {"bottom": "abcdefghijk"}}}),
            "outside the table": tiny(tables={"plain": {"keys": {"128": "x"}}}),
            "not one unit": tiny(dead_keys={"d": {"terminator": "'", "compose": {"ab": "x"}}}),
            "unknown table": tiny(keyboards=[{"first": 0, "last": 0, "override": {"other": {}}}]),
            "at least one keyboard": tiny(keyboards=[]),
            "at least one table": {"tables": {}},
            "neither text": tiny(tables={"plain": {"keys": {"0": 5}}}),
        }
        for reason, desc in cases.items():
            with self.subTest(reason):
                with self.assertRaises(uchr.LayoutError) as caught:
                    uchr.build(desc)
                self.assertIn(reason, str(caught.exception))


class Reading(unittest.TestCase):
    def test_corrupt_layouts_are_refused(self):
        good = bytearray(uchr.build(uchr.load(os.path.join(ASSETS, "french.json"))))
        entry = uchr.HEADER_SIZE
        mods, index, records, terms, seqs = struct.unpack_from("<5I", good, entry + 8)

        def with_change(offset, fmt, value):
            data = bytearray(good)
            struct.pack_into(fmt, data, offset, value)
            return bytes(data)

        cases = {
            "header format": with_change(0, "<H", 0x1003),
            "no keyboard-type entries": with_change(8, "<I", 0),
            "beyond 0x4000": with_change(entry + 8, "<I", 0x4001),
            "modifier table format": with_change(mods, "<H", 0x3000),
            "key-to-character table at": with_change(index + 8, "<I", len(good) - 4),
            "state records format": with_change(records, "<H", 0),
            "entry format 3": with_change(struct.unpack_from("<I", good, records + 4)[0] + 6, "<H", 3),
            "state terminators at": with_change(terms + 2, "<H", 0xFFFF),
            "truncated": bytes(good[:len(good) // 2]),
        }
        for reason, data in cases.items():
            with self.subTest(reason):
                with self.assertRaises(uchr.LayoutError) as caught:
                    uchr.parse(data)
                if reason != "truncated":
                    self.assertIn(reason, str(caught.exception))


if __name__ == "__main__":
    unittest.main()

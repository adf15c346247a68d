#!/usr/bin/python3
"""Builds small disks and reads them back with independent tools (sgdisk, mtools)."""
import hashlib
import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mkdisk  # noqa: E402

ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1", LC_ALL="C.UTF-8")


def tool(*args):
    return subprocess.run(args, env=ENV, check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          text=True).stdout


TWO_PARTITIONS = {
    "SizeMiB": 80,
    "Partitions": [
        {"Name": "EFI", "Type": "esp", "SizeMiB": 40,
         "Files": {"EFI/BOOT/BOOTX64.EFI": {"Hex": "4d5a0000"}}},
        {"Name": "Velmar HD", "Type": "booter", "SizeMiB": 20,
         "Files": {"System/Library/CoreServices/quarn.efi": {"Build": "quarn.efi"},
                   "System/Library/CoreServices/com.orvel.Boot.plist": {"Text": "<plist/>"},
                   "EncryptedRoot.plist.wipekey": {"Source": "wipekey.bin"}}},
        {"Name": "Sleep", "Type": "raw", "Contents": {"Hex": "deadbeef"}},
    ],
}


class MkdiskTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = pathlib.Path(self.tmp.name)
        (self.dir / "build").mkdir()
        (self.dir / "build" / "quarn.efi").write_bytes(b"MZ loader")
        (self.dir / "wipekey.bin").write_bytes(bytes(range(256)) * 3)
        self.resolve = mkdisk.file_resolver(self.dir, self.dir / "build")

    def tearDown(self):
        self.tmp.cleanup()

    def make(self, description, name="disk.img", disk_index=0):
        image = self.dir / name
        layout = mkdisk.build(description, image, lambda n: self.dir / f"{name}-p{n}", self.resolve, disk_index)
        return image, layout

    def test_table_files_and_trees(self):
        image, layout = self.make(TWO_PARTITIONS)
        table = tool("sgdisk", "-p", str(image))
        self.assertRegex(table, r"\n\s+1\s+2048\s+83967\s+40\.0 MiB\s+EF00\s+EFI\n")
        self.assertRegex(table, r"\n\s+2\s+83968\s+124927\s+20\.0 MiB\s+0700\s+Velmar HD\n")
        # The last partition takes the rest: up to the backup table's 33 sectors.
        self.assertRegex(table, r"\n\s+3\s+124928\s+163806\s+.*Sleep\n")
        info = tool("sgdisk", "-i", "2", str(image))
        self.assertIn("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", info)
        self.assertIn(layout.partitions[1].guid, info)

        esp = f"{image}@@{layout.partitions[0].offset}"
        booter = f"{image}@@{layout.partitions[1].offset}"
        self.assertIn("FAT32", tool("minfo", "-i", esp))
        self.assertIn("FAT16", tool("minfo", "-i", booter))
        self.assertEqual(tool("mtype", "-i", booter, "::/System/Library/CoreServices/com.orvel.Boot.plist"),
                         "<plist/>")
        listing = tool("mdir", "-b", "-i", booter, "::/System/Library/CoreServices").split()
        self.assertEqual(sorted(listing), ["::/System/Library/CoreServices/com.orvel.Boot.plist",
                                           "::/System/Library/CoreServices/quarn.efi"])
        with tempfile.TemporaryDirectory() as out:
            tool("mcopy", "-i", booter, "::/EncryptedRoot.plist.wipekey", out)
            self.assertEqual((pathlib.Path(out) / "EncryptedRoot.plist.wipekey").read_bytes(),
                             bytes(range(256)) * 3)

        tree = pathlib.Path(layout.partitions[1].tree)
        self.assertEqual((tree / "System/Library/CoreServices/quarn.efi").read_bytes(), b"MZ loader")
        self.assertEqual((pathlib.Path(layout.partitions[0].tree) / "EFI/BOOT/BOOTX64.EFI").read_bytes(),
                         b"MZ\0\0")
        self.assertIsNone(layout.partitions[2].tree)
        with open(image, "rb") as f:
            f.seek(layout.partitions[2].offset)
            self.assertEqual(f.read(8), b"\xde\xad\xbe\xef\0\0\0\0")

    def test_same_description_same_bytes(self):
        first, _ = self.make(TWO_PARTITIONS, "a.img")
        digest = hashlib.sha256(first.read_bytes()).hexdigest()
        # Rebuilding over an existing image and tree, at a later time, changes nothing.
        os.utime(self.dir / "wipekey.bin", None)
        again, _ = self.make(TWO_PARTITIONS, "a.img")
        self.assertEqual(hashlib.sha256(again.read_bytes()).hexdigest(), digest)
        # Another disk index gives other GUIDs.
        _, other = self.make(TWO_PARTITIONS, "b.img", disk_index=1)
        _, layout = self.make(TWO_PARTITIONS, "a.img")
        self.assertNotEqual(other.guid, layout.guid)
        self.assertNotEqual(other.partitions[0].guid, layout.partitions[0].guid)

    def test_given_guids_and_types(self):
        guid = "01234567-89AB-CDEF-0123-456789ABCDEF"
        kind = "48465300-0000-11AA-AA11-00306543ECAC"
        image, layout = self.make({"SizeMiB": 8, "Guid": guid, "Partitions": [
            {"Name": "V", "Type": kind, "SizeMiB": 2, "Guid": guid.replace("0123-4567", "0123-0000")},
            {"Name": "F", "Type": "fat", "TypeGuid": kind, "SizeMiB": 4}]})
        self.assertIn(guid, tool("sgdisk", "-p", str(image)))
        self.assertEqual(layout.partitions[0].kind, "raw")
        self.assertIn(kind, tool("sgdisk", "-i", "2", str(image)))
        self.assertIn("FAT16", tool("minfo", "-i", f"{image}@@{layout.partitions[1].offset}"))

    def test_refused_descriptions(self):
        rows = [
            ("too big", {"SizeMiB": 4, "Partitions": [{"Type": "fat", "SizeMiB": 4}]}, "does not fit"),
            ("size missing", {"SizeMiB": 8, "Partitions": [{"Type": "fat"}, {"Type": "fat", "SizeMiB": 1}]},
             "only the last"),
            ("files on raw", {"SizeMiB": 8, "Partitions": [{"Type": "raw", "SizeMiB": 1,
                                                             "Files": {"a": {"Text": ""}}}]}, "no file system"),
            ("case clash", {"SizeMiB": 8, "Partitions": [{"Type": "fat", "SizeMiB": 4,
                                                           "Files": {"A/b": {"Text": ""}, "a/B": {"Text": ""}}}]},
             "same file"),
            ("file and dir", {"SizeMiB": 8, "Partitions": [{"Type": "fat", "SizeMiB": 4,
                                                             "Files": {"a": {"Text": ""}, "a/b": {"Text": ""}}}]},
             "under a file"),
            ("dot dot", {"SizeMiB": 8, "Partitions": [{"Type": "fat", "SizeMiB": 4,
                                                        "Files": {"../x": {"Text": ""}}}]}, "unusable"),
            ("source escapes", {"SizeMiB": 8, "Partitions": [{"Type": "fat", "SizeMiB": 4,
                                                               "Files": {"x": {"Source": "../../etc/passwd"}}}]},
             "outside"),
            ("contents too big", {"SizeMiB": 8, "Partitions": [{"Type": "raw", "SizeMiB": 1,
                                                                 "Contents": {"Hex": "00" * (1024 * 1024 + 1)}}]},
             "exceed"),
            ("bad guid", {"SizeMiB": 8, "Partitions": [{"Type": "not-a-guid", "SizeMiB": 1}]}, "not a GUID"),
            ("long name", {"SizeMiB": 8, "Partitions": [{"Name": "x" * 37, "SizeMiB": 1}]}, "36 UTF-16"),
        ]
        for label, description, message in rows:
            with self.subTest(label):
                with self.assertRaisesRegex(mkdisk.DiskError, message):
                    self.make(description)

    def test_command_line(self):
        desc = self.dir / "disk.json"
        desc.write_text('{"SizeMiB": 8, "Partitions": [{"Name": "F", "SizeMiB": 4,'
                        ' "Files": {"hello.txt": {"Source": "wipekey.bin"}}}]}')
        out = subprocess.run([sys.executable, mkdisk.__file__, "--out", str(self.dir / "c.img"),
                              "--trees", str(self.dir / "c"), str(desc)], stdout=subprocess.PIPE, text=True)
        self.assertEqual(out.returncode, 0)
        self.assertEqual((self.dir / "c-p1" / "hello.txt").read_bytes(), bytes(range(256)) * 3)


if __name__ == "__main__":
    unittest.main()

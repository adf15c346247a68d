#!/usr/bin/python3
"""Tests of the sleep-image writer: images are read back the way the loader reads them (through the
variables, the extents and the header) and decrypted with OpenSSL through the cryptography package."""
import json
import pathlib
import re
import struct
import sys
import tempfile
import unittest
import uuid
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import sleepimage  # noqa: E402
import settings  # noqa: E402  (sleepimage put tools/settings on the path)

IV = settings.constant("kHibernateCbcInitialVector")


def fake_stub():
    """A restore code image shaped like the stub: entry bytes, then the parameter record at offset 64."""
    code = bytearray(3 * 4096 + 100)
    code[:4] = b"\x90\x90\xf4\xeb"
    code[64:72] = sleepimage.STUB_PARAMS_MAGIC
    return bytes(code)


def device_path_nodes(data):
    nodes = []
    at = 0
    while at + 4 <= len(data):
        kind, subtype, length = struct.unpack_from("<BBH", data, at)
        nodes.append((kind, subtype, data[at + 4:at + length]))
        if kind == 0x7F:
            break
        at += length
    return nodes


def decode_preview_row(data, offset, width):
    pixels = []
    while len(pixels) < width:
        control, = struct.unpack_from("<I", data, offset)
        count, repeat = control & 0xFFFFFF, control >> 24
        offset += 4
        if repeat:
            pixels += [struct.unpack_from("<I", data, offset)[0]] * count
            offset += 4
        else:
            pixels += list(struct.unpack_from(f"<{count}I", data, offset))
            offset += 4 * count
    return pixels


class Built:
    """One image written into a temporary directory and read back as the loader would."""

    def __init__(self, spec, target="sim"):
        self.tmp = tempfile.TemporaryDirectory()
        self.out = pathlib.Path(self.tmp.name)
        stub = self.out / "stub.bin"
        stub.write_bytes(fake_stub())
        self.summary = sleepimage.build(spec, self.out, target, str(stub))
        self.made = self.summary["Made"]
        self.partition = (self.out / "sleep.bin").read_bytes()
        self.image = b"".join(self.partition[o:o + n] for o, n in self.made["Extents"])
        self.header = self.image[:512]

    def variable(self, name):
        found = [v for v in self.summary["Variables"] if v["Name"] == name]
        return bytes.fromhex(found[0]["Data"]) if found else None

    def field(self, offset, fmt="<I"):
        return struct.unpack_from(fmt, self.header, offset)[0]


class ImageTest(unittest.TestCase):
    def test_smc_image_decrypts_with_the_unmasked_key(self):
        b = Built({"Preview": {"Width": 64, "Height": 8, "Colour": "0x804020", "LockTime": 99}, "DataKiB": 300})
        record = b.variable("boot-switch-vars")
        self.assertEqual((len(record), record[:4], record[4:8]), (44, b"ORVL", b"\x01\0\0\0"))
        hbkp = bytes.fromhex(b.summary["SMC"]["HBKP"])
        self.assertEqual((len(hbkp), hbkp[16:]), (32, bytes(16)))
        key = bytes(a ^ m for a, m in zip(record[28:44], hbkp[:16]))
        self.assertEqual(key.hex(), b.made["Key"])
        self.assertIn({"Name": "hibernation key", "Hex": key.hex(), "Where": "Nowhere"}, b.made["Secrets"])

        has, ems = b.field(472), b.field(476)
        start, end = b.field(120, "<Q"), b.field(456, "<Q")
        self.assertEqual((b.field(88), start), (sleepimage.SIGNATURE_RESUMABLE, has + ems - 32))
        self.assertEqual(b.field(464, "<Q"), b.made["PartitionOffset"])
        self.assertLessEqual(end + 16, b.field(8, "<Q"))
        self.assertEqual((end - start) % 16, 0)
        decrypt = Cipher(algorithms.AES(key), modes.CBC(IV)).decryptor()
        plain = decrypt.update(b.image[start:end])
        # The restore pages come first and carry the key, masked, and what the stub checks. The key itself
        # lies nowhere in the image, decrypted or not: the loader's buffer holds the decrypted bytes.
        params = plain[64:64 + sleepimage.STUB_PARAMS_SIZE]
        self.assertEqual((params[:8], bytes(a ^ m for a, m in zip(params[8:24], b"masked image key"))),
                         (sleepimage.STUB_PARAMS_MAGIC, key))
        self.assertNotIn(key, plain)
        self.assertNotIn(key, b.partition)
        range_start, range_end, crc = struct.unpack_from("<QQI", params, 24)
        self.assertEqual((range_start, range_end), (start, end))
        code_bytes = b.field(32) * 4096
        self.assertEqual(zlib.crc32(plain[code_bytes:]), crc)
        # The preview follows the restore pages, with its lock time at offset 16.
        preview = plain[code_bytes:code_bytes + b.field(136)]
        self.assertEqual(struct.unpack_from("<5I", preview, 0), (1, 64, 8, 4, 99))
        # The block after the range continues the chain from its last ciphertext block.
        tail = Cipher(algorithms.AES(key), modes.CBC(b.image[end - 16:end])).decryptor().update(b.image[end:end + 16])
        self.assertEqual(tail, params[56:72])
        self.assertEqual(sleepimage.restore_checksum(plain[:code_bytes], b.field(24, "<Q")), b.made["RestoreChecksum"])

    def test_header_fields_and_the_extent_map_as_laid_out(self):
        b = Built({"Extents": 7, "DataKiB": 1024, "RestorePage": 0x12000, "Options": 6})
        extents = [struct.unpack_from("<QQ", b.header, 480 + 16 * i) for i in range(2)]
        has, ems = b.field(472), b.field(476)
        extents += [struct.unpack_from("<QQ", b.image, has + 16 * i) for i in range((ems - 32) // 16)]
        self.assertEqual([list(e) for e in extents], [list(e) for e in b.made["Extents"]])
        self.assertEqual(ems, 7 * 16)
        self.assertEqual(sum(n for _, n in extents), b.field(8, "<Q"))
        self.assertEqual(extents[0][0], b.made["ImageOffset"])
        spans = sorted((o, o + n) for o, n in extents)
        for (_, end), (start, _) in zip(spans, spans[1:]):
            self.assertLess(end, start)  # scattered: no two extents touch
        self.assertTrue(all(o % 4096 == 0 and n % 4096 == 0 for o, n in extents))
        self.assertLessEqual(spans[-1][1], b.made["PartitionSize"])
        self.assertEqual((b.field(16), b.field(36), b.field(176)), (0x12000, 0, 6))
        runtime_page, virtual_page = b.field(96), b.field(104, "<Q")
        self.assertEqual((virtual_page << 12) & 0x3FFFFFFF, runtime_page << 12)

    def test_unencrypted_image_has_no_range_and_reads_as_written(self):
        b = Built({"Encrypted": False, "DataKiB": 64})
        self.assertEqual((b.field(120, "<Q"), b.field(456, "<Q")), (0, 0))
        has, ems = b.field(472), b.field(476)
        self.assertEqual(b.image[has + ems - 32 + 64:][:8], sleepimage.STUB_PARAMS_MAGIC)

    def test_machine_signature_follows_the_target(self):
        for target, spec, want in (("sim", {}, 0x1C0FFEE5), ("qemu", {}, 0),
                                   ("qemu", {"MachineSignatureMismatch": True}, 0x5A5A0001),
                                   ("sim", {"MachineSignature": 7}, 7)):
            with self.subTest(target=target, spec=spec):
                self.assertEqual(Built(dict(spec, DataKiB=16), target).field(128, "<Q"), want)

    def test_key_mask_is_the_one_the_stub_unmasks_with(self):
        header = (HERE.parents[1] / "testkernel" / "restore_stub_params.h").read_text()
        mask = re.search(r'#define RS_KEY_MASK "([^"]*)"', header)
        self.assertEqual(mask.group(1).encode() if mask else None, sleepimage.STUB_KEY_MASK)

    def test_refusals(self):
        for spec, why in (({"Extents": 259}, "Extents"), ({"Key": "00"}, "Key"), ({"HeaderAreaSize": 1000}, "4096"),
                          ({"PartitionSizeMiB": 2, "DataKiB": 4096}, "fit"), ({"Unlock": "tpm"}, "Unlock")):
            with self.subTest(spec=spec), tempfile.TemporaryDirectory() as out:
                with self.assertRaisesRegex(sleepimage.SleepImageError, why):
                    sleepimage.build(spec, out)


class VariablesTest(unittest.TestCase):
    def test_boot_image_names_the_partition_and_offset(self):
        b = Built({"ImageOffset": 0x300000, "DataKiB": 16, "Unlock": "clear"})
        nodes = device_path_nodes(b.variable("boot-image"))
        self.assertEqual([(k, s) for k, s, _ in nodes], [(2, 1), (1, 1), (3, 18), (4, 1), (4, 4), (0x7F, 0xFF)])
        number, first, size, signature = struct.unpack_from("<IQQ16s", nodes[3][2])
        self.assertEqual(first * 512, b.made["PartitionOffset"])
        self.assertEqual((number, size * 512), (b.made["Partition"], b.made["PartitionSize"]))
        self.assertEqual(nodes[4][2].decode("utf-16-le"), "300000\0")
        # With no volume UUID the loader takes the stored key as it is.
        self.assertEqual(b.variable("boot-switch-vars")[28:].hex(), b.made["Key"])
        self.assertNotIn("HBKP", b.summary["SMC"])

    def test_smc_mask_goes_with_a_volume_uuid(self):
        b = Built({"VolumeUuid": "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", "DataKiB": 16})
        text = device_path_nodes(b.variable("boot-image"))[4][2].decode("utf-16-le")
        self.assertEqual(text, f"{b.made['ImageOffset']:x}:0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9\0")

    def test_signature_pair_instead_of_the_record(self):
        b = Built({"Records": "signature", "DataKiB": 16})
        self.assertIsNone(b.variable("boot-switch-vars"))
        self.assertEqual((len(b.variable("boot-signature")), len(b.variable("boot-image-key"))), (20, 16))

    def test_volume_unlock_masks_with_the_volume_key_named_in_the_path(self):
        root = {"Users": [{"Kind": "os", "Name": "ada", "Passphrase": "pw"}],
                "VolumeKeys": [{"Ident": "11111111-2222-3333-4444-555555555555", "Key": "00" * 16},
                               {"Ident": "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", "Key": "5a" * 16}]}
        b = Built({"Unlock": "volume", "VolumeKey": 1, "EncryptedRoot": root, "DataKiB": 16})
        self.assertNotIn("HBKP", b.summary["SMC"])
        text = device_path_nodes(b.variable("boot-image"))[4][2].decode("utf-16-le").rstrip("\0")
        offset, named = text.split(":")
        self.assertEqual((int(offset, 16), named), (b.made["ImageOffset"], "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"))
        masked = b.variable("boot-switch-vars")[28:]
        self.assertEqual(bytes(m ^ 0x5A for m in masked).hex(), b.made["Key"])
        names = [p["Name"] for p in b.summary["Disks"][0]["Partitions"]]
        self.assertEqual(names[-1], sleepimage.SLEEP_PARTITION)
        self.assertIn("Korvane", names)

    def test_persistent_memory_note(self):
        b = Built({"PersistentMemory": {"Address": 0x30000000, "Length": 5000}})
        self.assertEqual(b.variable("Persistent-memory-note"), struct.pack("<QQQ", 5000, 0, 0x30000000))
        self.assertIsNone(b.variable("boot-switch-vars"))
        self.assertEqual(b.field(88), sleepimage.SIGNATURE_NOTE_ONLY)


class PreviewTest(unittest.TestCase):
    def test_rows_decode_to_the_pixels(self):
        rows = [[1, 1, 1, 2, 3, 3, 4, 5], [7] * 8, [1, 2, 3, 4, 5, 6, 7, 8]]
        data = sleepimage.preview(8, 3, lambda i: rows, lock_time=5)
        for r, row in enumerate(rows):
            offset, = struct.unpack_from("<I", data, 84 + 4 * r)
            self.assertEqual(decode_preview_row(data, offset, 8), row)
        self.assertEqual(data[84 + 12:84 + 12 + 768], bytes(range(256)) * 3)
        self.assertEqual(sleepimage.rle_row([9, 9, 9]), struct.pack("<II", 0xFF000003, 9))

    def test_identical_rows_are_stored_once(self):
        data = sleepimage.uniform_preview(1024, 768, 0x00804020, count=2)
        offsets = set(struct.unpack_from(f"<{2 * 768}I", data, 84))
        self.assertEqual(len(offsets), 1)
        self.assertEqual(len(data), 84 + 4 * 2 * 768 + 768 + 8)


class CheckDiskTest(unittest.TestCase):
    def save(self, built, region, skip_header=True, mark=True, extra=0):
        """The loader's persistent-memory save, done here on a disk image holding the partition."""
        disk = bytearray(built.made["PartitionOffset"]) + bytearray(built.partition)
        base, has = built.made["PartitionOffset"], built.made["HeaderAreaSize"]
        left = region + bytes(extra)
        for i, (offset, length) in enumerate(built.made["Extents"]):
            start = offset + (has if i == 0 and skip_header else 0)
            take = min(len(left), offset + length - start)
            disk[base + start:base + start + take] = left[:take]
            left = left[take:]
        if mark:
            struct.pack_into("<I", disk, base + built.made["ImageOffset"] + 88, sleepimage.SIGNATURE_NOTE_SAVED)
        path = built.out / "disk.img"
        path.write_bytes(bytes(disk))
        return sleepimage.check_disk(path, built.made, built.partition)

    def test_save_is_recognised_and_its_faults_are_named(self):
        for first_kib in (68, 4):  # the first extent with data, and holding nothing but the header area
            b = Built({"PersistentMemory": {"Length": 300 * 1024}, "FirstExtentKiB": first_kib})
            region = bytes(300 * 1024)
            with self.subTest(first_kib=first_kib):
                self.assertEqual(self.save(b, region), [])
                self.assertIn("header signature 0xf1e0be9d, expected 0xfcddfcdd", self.save(b, region, mark=False))
                self.assertTrue(any("not written" in p for p in self.save(b, region[:-4096])))
                self.assertTrue(any("after the region's end" in p for p in self.save(b, region, extra=4096)))


if __name__ == "__main__":
    unittest.main()

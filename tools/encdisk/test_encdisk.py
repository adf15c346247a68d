#!/usr/bin/python3
"""Checks of the encrypted-system builder: every structure read back the way the loader reads it."""
import hashlib
import io
import json
import os
import plistlib
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import encdisk  # noqa: E402
from cryptography.hazmat.primitives.keywrap import aes_key_unwrap  # noqa: E402
from PIL import Image  # noqa: E402


def check_key(key, record):
    count, = struct.unpack_from("<I", record, 8)
    digest = hashlib.sha256(record[44:76] + b"\0" + key + record[76:107]).digest()
    for _ in range(2, count + 1):
        digest = hashlib.sha256(digest).digest()
    return digest == record[12:44]


class Structures(unittest.TestCase):
    def test_header_checksum_and_fields(self):
        key = bytes(range(16))
        h = encdisk.volume_header(key)
        self.assertEqual(len(h), 512)
        self.assertEqual(struct.unpack_from("<I", h, 0)[0], encdisk.crc32c(h[8:]))
        self.assertEqual(struct.unpack_from("<HHH", h, 168)[::2], (16, 2))
        self.assertEqual(h[176:192], key)
        self.assertNotEqual(struct.unpack_from("<I", encdisk.volume_header(key, good_checksum=False), 0)[0],
                            encdisk.crc32c(h[8:]))

    def test_crc32c_check_value(self):
        # The standard check value is for the inverted form.
        self.assertEqual(encdisk.crc32c(b"123456789") ^ 0xFFFFFFFF, 0xE3069283)

    def test_passphrase_struct_unwraps_with_the_derived_key(self):
        kek, salt = bytes(range(16, 32)), b"s" * 16
        s = encdisk.passphrase_struct("pw", kek, salt, 10)
        self.assertEqual(len(s), 284)
        prf, salt_length, _, derived_length, wrapped_length = struct.unpack_from("<II16sII", s, 0)
        self.assertEqual((prf, salt_length, derived_length, wrapped_length), (3, 16, 16, 24))
        derived = encdisk.pbkdf2("pw", s[8:24], struct.unpack_from("<I", s, 168)[0])
        self.assertEqual(aes_key_unwrap(derived, s[32:56]), kek)
        self.assertTrue(check_key(kek, s[176:]))

    def test_keyed_struct_and_digest_counts(self):
        kek, key = bytes(16), bytes(range(32))
        for count in (1, 3):
            s = encdisk.keyed_struct(kek, key, tag=7, check_count=count)
            self.assertEqual(struct.unpack_from("<II", s, 0), (7, 40))
            self.assertEqual(aes_key_unwrap(kek, s[8:48]), key)
            self.assertTrue(check_key(key, s[144:]))
            self.assertFalse(check_key(bytes(32), s[144:]))

    def test_payload_decrypts_and_its_digest_holds(self):
        payload_key = bytes(range(32))
        c = encdisk.boot_info_payload(b"K" * 16, b"kernel", payload_key)
        p = encdisk.xts_decrypt(payload_key[:16], payload_key[16:], payload_key[16:], c)
        self.assertEqual(hashlib.sha256(p[32:]).digest(), p[:32])
        self.assertEqual(struct.unpack_from("<I", p, 40)[0], 1)
        self.assertEqual(p[44:60], b"K" * 16)
        self.assertEqual(p[176:182], b"kernel")
        with self.assertRaises(ValueError):
            encdisk.boot_info_payload(b"K" * 16, b"", bytes(16))


class System(unittest.TestCase):
    SPEC = {
        "Keks": {"a": {}, "b": {}},
        "Users": [{"Kind": "os", "Name": "ada", "Passphrase": "one", "Kek": "a"},
                  {"Kind": "os", "Name": "bob", "Passphrase": "two", "Kek": "a"},
                  {"Kind": "disk", "Passphrase": "disk", "Kek": "a"},
                  {"Kind": "recovery", "Passphrase": "REC0VERY", "Kek": "b"},
                  {"Kind": "master", "Passphrase": "master", "Kek": "b"},
                  {"Kind": "external", "Kek": "b"},
                  {"Kind": "link", "Links": "LINKED"}],
        "VolumeKeys": [{"Kek": "a"}, {"Kek": "b"}],
        "Header": {"At": "both"},
        "Restart": {"Kek": "a"},
        "Recovery": True,
    }

    def test_builds_a_scenario_disk_the_loader_can_read(self):
        with tempfile.TemporaryDirectory() as out:
            summary = encdisk.build(self.SPEC, out)
            with open(os.path.join(out, "system.json")) as f:
                self.assertEqual(json.load(f)["Disks"], summary["Disks"])
            partitions = summary["Disks"][0]["Partitions"]
            self.assertEqual([p["Type"] for p in partitions], ["esp", "raw", "booter", "fat"])
            self.assertIn(encdisk.RECOVERY_LOADER, partitions[3]["Files"])
            # The loader tells an encrypted root by the configuration beside it.
            self.assertIn("System/Library/CoreServices/" + encdisk.CONFIG_NAME, partitions[2]["Files"])

            with open(os.path.join(out, "pv.bin"), "rb") as f:
                pv = f.read()
            self.assertEqual(len(pv), partitions[1]["SizeMiB"] << 20)
            self.assertEqual(pv[:512], pv[-512:])
            key = pv[176:176 + pv[168]]

            with open(os.path.join(out, "booter", encdisk.CONFIG_NAME), "rb") as f:
                cipher = f.read()
            text = encdisk.xts_decrypt(key, encdisk.settings.constant("kConfigurationTweakKey"),
                                       encdisk.settings.constant("kConfigurationTweak"), cipher)
            self.assertIn(encdisk.NEUTRAL_DOCTYPE, text)
            self.assertEqual(sum(1 for line in text.split(b"\n") if line.startswith(b"<!DOCTYPE")), 1)
            value = plistlib.loads(text)
            kinds = [u["UserType"] for u in value["CryptoUsers"]]
            self.assertEqual(kinds, [encdisk.KINDS[k] for k in ("os", "os", "disk", "recovery", "master", "external", "link")])

            made = summary["Made"]
            kek_a = bytes.fromhex(made["Keks"]["a"]["Key"])
            ada = value["CryptoUsers"][0]
            s = ada["PassphraseWrappedKEKStruct"]
            derived = encdisk.pbkdf2("one", s[8:24], struct.unpack_from("<I", s, 168)[0])
            self.assertEqual(aes_key_unwrap(derived, s[32:56]), kek_a)
            # The memory scan's list: the derived key that unwraps, and what may reach the kernel's key store.
            secrets = {(x["Where"], x.get("Hex") or x.get("Text")) for x in made["Secrets"]}
            self.assertLessEqual({("Nowhere", derived.hex()), ("KeyStore", "one"), ("KeyStore", kek_a.hex())}
                                 | {("Nowhere", v["Key"]) for v in made["VolumeKeys"]}, secrets)
            external = value["CryptoUsers"][5]
            revert = encdisk.settings.constant("kRevertKeyEncryptingKey")
            self.assertEqual(aes_key_unwrap(revert, external["KeyWrappedKEKStruct"][8:32]),
                             bytes.fromhex(made["Keks"]["b"]["Key"]))
            self.assertEqual(value["CryptoUsers"][6]["ExternalKeyProps"]["OS User UUID"], "LINKED")
            for entry, volume in zip(value["WrappedVolumeKeys"], made["VolumeKeys"]):
                kek = kek_a if entry["KeyEncryptingKeyIdent"] == made["Keks"]["a"]["Ident"] else bytes.fromhex(made["Keks"]["b"]["Key"])
                self.assertEqual(aes_key_unwrap(kek, entry["KEKWrappedVolumeKeyStruct"][8:32]), bytes.fromhex(volume["Key"]))

            payload = bytes.fromhex(summary["Variables"][0]["Data"])
            payload_key = bytes.fromhex(summary["SMC"]["HBKP"])
            plain = encdisk.xts_decrypt(payload_key[:16], payload_key[16:], payload_key[16:], payload)
            self.assertEqual(plain[44:60], kek_a)

    def test_recovery_loader_only_on_the_recovery_partition_names_the_root(self):
        with tempfile.TemporaryDirectory() as out:
            made = encdisk.build({"Recovery": "partition", "RootUuid": "ROOT-1"}, out)
            booter, recovery = made["Disks"][0]["Partitions"][2:]
            self.assertNotIn(encdisk.RECOVERY_LOADER, booter["Files"])
            self.assertIn(encdisk.RECOVERY_LOADER, recovery["Files"])
            configs = [booter["Files"]["System/Library/CoreServices/com.orvel.Boot.plist"],
                       recovery["Files"]["com.orvel.boot.R/Library/Preferences/SystemConfiguration/com.orvel.Boot.plist"]]
            for config in configs:
                self.assertEqual(plistlib.loads(config["Text"].encode())["Root UUID"], "ROOT-1")

    def test_the_loader_and_its_configuration_may_lie_at_the_volume_root(self):
        with tempfile.TemporaryDirectory() as out:
            booter = encdisk.build({"LoaderDirectory": "", "LoginUI": True}, out)["Disks"][0]["Partitions"][2]
            self.assertIn("quarn.efi", booter["Files"])
            self.assertIn(encdisk.CONFIG_NAME, booter["Files"])
            self.assertIn(encdisk.LOGIN_ARCHIVE_DIR + "/loginui.efires", booter["Files"])
            self.assertFalse([f for f in booter["Files"] if f.startswith(("/", "System/"))])

    def test_login_pictures_and_archives(self):
        spec = {"Users": [{"Kind": "os", "Name": "Ada", "Passphrase": "one", "Picture": True, "Hint": "first program"},
                          {"Kind": "os", "Name": "Bob", "Passphrase": "two", "Picture": True}],
                "LoginUI": True}
        with tempfile.TemporaryDirectory() as out:
            summary = encdisk.build(spec, out)
            booter = summary["Disks"][0]["Partitions"][2]["Files"]
            key = open(os.path.join(out, "pv.bin"), "rb").read()[-512:][176:192]
            text = encdisk.xts_decrypt(key, encdisk.settings.constant("kConfigurationTweakKey"),
                                       encdisk.settings.constant("kConfigurationTweak"),
                                       open(os.path.join(out, "booter", encdisk.CONFIG_NAME), "rb").read())
            ada, bob = plistlib.loads(text)["CryptoUsers"]
            archives = {}
            for user in (ada, bob):
                _, entries = encdisk.user_graphics.efires.read(user["EFILoginGraphics"])
                archives[user["UserIdent"]] = {name: data for name, _, data in entries}
            a, b = archives[ada["UserIdent"]], archives[bob["UserIdent"]]
            for name in encdisk.user_graphics.AVATARS + encdisk.user_graphics.LOGGED_IN_AVATARS:
                self.assertIn(name, a)
                self.assertNotEqual(a[name], b[name], "the name is drawn into each picture")
            self.assertEqual(Image.open(io.BytesIO(a["avatar.png"])).size, (120, 140))
            self.assertIn("password_hint.png", a)
            self.assertNotIn("password_hint.png", b)

            where = "System/Library/CoreServices/usr/standalone/i386/EfiLoginUI/"
            for name in encdisk.user_graphics.STATIC_ARCHIVES + (encdisk.user_graphics.LOGO_ARCHIVE,):
                source = booter[where + name]["Source"]
                _, entries = encdisk.user_graphics.efires.read(open(os.path.join(out, source), "rb").read())
                pictures = {n: Image.open(io.BytesIO(d)).size for n, _, d in entries}
                for n, (w, h) in pictures.items():
                    if "@2x" not in n:
                        self.assertEqual(pictures[n.replace(".png", "@2x.png")], (2 * w, 2 * h), n)
            self.assertIn("avatar_back_up.png", dict((n, 1) for n, _, _ in encdisk.user_graphics.efires.read(
                open(os.path.join(out, booter[where + "unknown_userUI.efires"]["Source"]), "rb").read())[1]))
            self.assertEqual(booter[where + "loginui.efires"], {"Build": "loginui.efires"})

            # The firmware's pointer picture, its 2x variant and the table that names it.
            files = {f["Guid"]: open(os.path.join(out, f["File"]["Source"]), "rb").read() for f in summary["FirmwareFiles"]}
            cursor = str(encdisk.settings.guid("kOrvelPointerCursorPictureGuid"))
            table = files[str(encdisk.settings.name_guid(b"GuidList"))]
            self.assertEqual(len(table) % 80, 0)
            self.assertEqual(table[:16], encdisk.settings.guid("kOrvelPointerCursorPictureGuid").bytes_le)
            name = table[16:80].decode("utf-16-le").rstrip("\0")
            self.assertEqual(table[-80:], bytes(80))
            small = Image.open(io.BytesIO(files[cursor])).size
            big = Image.open(io.BytesIO(files[str(encdisk.settings.name_guid((name + "_2x").encode()))])).size
            self.assertEqual(big, (2 * small[0], 2 * small[1]))

    def test_show_guest_writes_the_preference_the_window_reads(self):
        where = "System/Library/CoreServices/usr/standalone/i386/EfiLoginUI/preferences.efires"
        with tempfile.TemporaryDirectory() as out:
            hidden = encdisk.build({"LoginUI": True}, out)["Disks"][0]["Partitions"][2]["Files"]
            self.assertEqual(hidden[where], {"Build": "preferences.efires"})
        with tempfile.TemporaryDirectory() as out:
            booter = encdisk.build({"LoginUI": True, "ShowGuest": True, "Installed": True}, out)["Disks"][0]["Partitions"][2]["Files"]
            _, entries = encdisk.user_graphics.efires.read(open(os.path.join(out, booter[where]["Source"]), "rb").read())
            entries = {n: d for n, _, d in entries}
            self.assertEqual(entries["preferences_showGuest.int32"], b"\1\0\0\0")
            self.assertEqual(entries["preferences_isIMEnabled.int32"], b"\1\0\0\0")
            # The localized copy an installed system keeps is the same archive.
            localized = "System/Library/CoreServices/System/Library/Caches/com.orvel.korvane/EFILoginLocalizations/"
            self.assertEqual(booter[localized + "preferences.efires"], booter[where])

    def test_pictures_are_deterministic(self):
        self.assertEqual(encdisk.user_graphics.user_archive("Zoë Q", "hint"), encdisk.user_graphics.user_archive("Zoë Q", "hint"))

    def test_command_line(self):
        with tempfile.TemporaryDirectory() as out:
            self.assertEqual(encdisk.main(["--out", out]), 0)
            self.assertTrue(os.path.exists(os.path.join(out, "booter", encdisk.CONFIG_NAME)))


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/python3
"""Builds encrypted-root systems for the loader: the physical volume's header, the encrypted description
with its users and wrapped keys, and the authenticated-restart payload, and lays them out as a scenario disk.

    encdisk.py --spec system.json --out DIR

writes into DIR the physical volume's raw contents (pv.bin), the booter volume's files (booter/...), and
system.json: the scenario's "Disks" entry (paths relative to DIR), "Variables" and "SMC", plus the keys and
idents a test checks against. The spec (every key optional):

    {"Users": [{"Kind": "os", "Ident": "...", "Name": "ada", "Passphrase": "pw", "Kek": "kekA"}, ...],
     "Keks": {"kekA": {"Ident": "...", "Key": "hex"}},
     "VolumeKeys": [{"Ident": "...", "Kek": "kekA", "Key": "hex"}],
     "Header": {"At": "start"|"end"|"both", "ChecksumKind": 1, "Method": 2, "Key": "hex"},
     "Restart": {"Kek": "kekA", "KernelKey": "hex", "PayloadKey": "hex (32 bytes)", "Via": "smc"},
     "Recovery": true | "partition", "RootUuid": "...", "LoginUI": true, "Installed": true,
     "ShowGuest": true, "LoaderDirectory": "dir/sub" | ""}

A user with "Picture": true gets an "EFILoginGraphics" archive drawn from its name (and "Hint": a password hint
picture); "LoginUI": true puts the login window's archives below the loader's directory: the static user
archives and the logo drawn here, and the artwork and glyph archives of the host build; system.json then also
lists the firmware files of the pointer picture ("FirmwareFiles", as scenarios take them). "Installed": true adds
what an installed system leaves beside them: the localized copies of the archives, the battery's SMC keys and
the input-source picker's saved state. "ShowGuest": true writes the installed system's preferences archive
itself, with "preferences_showGuest.int32" set, so that the window shows the guest user (otherwise the host
build's demo preferences, which leave it hidden).

"LoaderDirectory" is where the loader and the encrypted configuration lie (default System/Library/CoreServices;
"" is the volume root), which is the root of the encrypted root.

User kinds: disk, recovery, master, os, password (another password-based kind), external (the external-key
user, its KEK wrapped under the revert key), link (an OS-user link naming "Links": an OS user's ident).
"Recovery": true puts the recovery loader on the booter partition and on a recovery partition; "partition"
only on the recovery partition, whose booter directory names the same "Root UUID" as the booter's configuration.
"""

import argparse
import hashlib
import json
import os
import plistlib
import struct
import sys
import uuid

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
from cryptography.hazmat.primitives.keywrap import aes_key_wrap

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "settings"))
import settings  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import user_graphics  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "assets", "preferences"))
import make_preferences  # noqa: E402

NEUTRAL_DOCTYPE = b'<!DOCTYPE plist PUBLIC "-//Velmar//DTD PLIST 1.0//EN" "">'
CONFIG_NAME = "EncryptedRoot.plist.wipekey"
RECOVERY_LOADER = "com.orvel.recovery.boot/quarn.efi"
LOADER = "System/Library/CoreServices/quarn.efi"
BOOT_CONFIG_NAME = "com.orvel.Boot.plist"
BOOT_CONFIG_PATH = "Library/Preferences/SystemConfiguration/" + BOOT_CONFIG_NAME
RECOVERY_BOOTER_DIR = "com.orvel.boot.R"
LOGIN_ARCHIVE_DIR = "usr/standalone/i386/EfiLoginUI"
LOCALIZED_ARCHIVE_DIR = "System/Library/Caches/com.orvel.korvane/EFILoginLocalizations"
# The input-source picker's archive identifier (assets/flag_picker/make_flag_picker.py) and its first state.
FLAG_PICKER_IDENTIFIER = 0x464C4701
FLAG_PICKER_STATE = "0_flag"
# A laptop's battery on the charger, 80 % full: installed, good, taking no charge.
INSTALLED_BATTERY_SMC = {"BBIN": "01", "BBAD": "00", "BSIn": "00", "BRSC": "0050", "BATP": "00"}
# Archives the host build makes (artwork, glyphs with the default keyboard layout inside the login archive).
BUILT_ARCHIVES = ("loginui.efires", "Lucida13.efires", "Lucida13White.efires", "battery.efires", "sound.efires",
                  "preferences.efires", "flag_picker.efires")

PREFERENCES_ARCHIVE = "preferences.efires"

KINDS = {"disk": 0x10000001, "recovery": 0x10010005, "master": 0x10020003, "os": 0x10060002,
         "password": 0x10030004, "external": 0x20080007, "link": 0x20010008}

HEADER_SIZE = 512
KEY_CHECK_SIZE = 108
PASSPHRASE_STRUCT_SIZE = 284
KEYED_STRUCT_SIZE = 252
PAYLOAD_SIZE = 304
PRF_HMAC_SHA256 = 3


def crc32c(data, crc=0xFFFFFFFF):
    """CRC-32C, reflected 0x82F63B78, no final inversion (the header's form)."""
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc


def volume_header(key, method=2, checksum_kind=1, good_checksum=True):
    h = bytearray(HEADER_SIZE)
    struct.pack_into("<I", h, 4, 0xFFFFFFFF)
    struct.pack_into("<H", h, 10, 0x0010)
    struct.pack_into("<H", h, 88, 0x564B)
    struct.pack_into("<H", h, 90, checksum_kind)
    struct.pack_into("<H", h, 168, len(key))
    struct.pack_into("<H", h, 172, method)
    h[176:176 + len(key)] = key
    crc = crc32c(bytes(h[8:]))
    struct.pack_into("<I", h, 0, crc if good_checksum else crc ^ 1)
    return bytes(h)


def key_check(key, count=1, prefix=None, suffix=None):
    prefix = prefix if prefix is not None else hashlib.sha256(b"prefix" + key).digest()
    suffix = suffix if suffix is not None else hashlib.sha256(b"suffix" + key).digest()
    digest = hashlib.sha256(prefix + b"\0" + key + suffix[:31]).digest()
    for _ in range(2, count + 1):
        digest = hashlib.sha256(digest).digest()
    return bytes(8) + struct.pack("<I", count) + digest + prefix + suffix


def pbkdf2(passphrase, salt, iterations, length=16):
    return PBKDF2HMAC(hashes.SHA256(), length, salt, iterations).derive(passphrase.encode("utf-8"))


def passphrase_struct(passphrase, kek, salt, iterations=1000, check_count=1):
    wrapped = aes_key_wrap(pbkdf2(passphrase, salt, iterations), kek)
    s = bytearray(PASSPHRASE_STRUCT_SIZE)
    struct.pack_into("<II", s, 0, PRF_HMAC_SHA256, len(salt))
    s[8:8 + len(salt)] = salt
    struct.pack_into("<II", s, 24, 16, len(wrapped))
    s[32:32 + len(wrapped)] = wrapped
    struct.pack_into("<I", s, 168, iterations)
    s[176:] = key_check(kek, check_count)
    return bytes(s)


def keyed_struct(wrapping_key, key, tag=0, check_count=1):
    wrapped = aes_key_wrap(wrapping_key, key)
    s = bytearray(KEYED_STRUCT_SIZE)
    struct.pack_into("<II", s, 0, tag, len(wrapped))
    s[8:8 + len(wrapped)] = wrapped
    s[144:] = key_check(key, check_count)
    return bytes(s)


def neutral_plist(value):
    """plistlib's XML with its DOCTYPE line replaced by a neutral one."""
    lines = plistlib.dumps(value).split(b"\n")
    return b"\n".join(NEUTRAL_DOCTYPE if line.startswith(b"<!DOCTYPE") else line for line in lines)


def xts_encrypt(key1, key2, tweak, data):
    return Cipher(algorithms.AES(key1 + key2), modes.XTS(tweak)).encryptor().update(data)


def xts_decrypt(key1, key2, tweak, data):
    return Cipher(algorithms.AES(key1 + key2), modes.XTS(tweak)).decryptor().update(data)


def encrypt_description(text, key):
    tweak_key = settings.constant("kConfigurationTweakKey")
    tweak = settings.constant("kConfigurationTweak")
    return xts_encrypt(key, tweak_key, tweak, text)


def boot_info_payload(kek, kernel_key, payload_key, covered=b"\0" * 8):
    """The 304-byte ciphertext of the authenticated-restart payload under payload_key (32 bytes)."""
    if len(kernel_key) > 128 or (kek and len(kek) > 128) or len(payload_key) != 32:
        raise ValueError("payload key must be 32 bytes; KEK and kernel key at most 128")
    body = bytearray(PAYLOAD_SIZE)
    body[32:40] = covered
    if kek:
        struct.pack_into("<I", body, 40, 1)
        body[44:44 + len(kek)] = kek
    struct.pack_into("<I", body, 172, len(kernel_key))
    body[176:176 + len(kernel_key)] = kernel_key
    body[0:32] = hashlib.sha256(bytes(body[32:])).digest()
    return xts_encrypt(payload_key[:16], payload_key[16:], payload_key[16:], bytes(body))


def _seeded(label, length):
    return hashlib.sha256(label.encode()).digest()[:length]


def _ident(label):
    return str(uuid.UUID(bytes=_seeded("ident:" + label, 16))).upper()


def description(spec):
    """The description's plist value and the keys it was made with."""
    keks = {}
    for name, k in spec.get("Keks", {"kek": {}}).items():
        keks[name] = {"Ident": k.get("Ident", _ident(name)), "Key": bytes.fromhex(k["Key"]) if "Key" in k else _seeded("kek:" + name, 16)}
    users = []
    # What a memory scan of the booted machine looks for, and where each may lie (tests/e2e/secrets_scan.py).
    secrets = [{"Name": "KEK %s" % n, "Hex": k["Key"].hex(), "Where": "KeyStore"} for n, k in keks.items()]
    revert = settings.constant("kRevertKeyEncryptingKey")
    for i, u in enumerate(spec.get("Users", [{"Kind": "os", "Name": "user", "Passphrase": "password"}])):
        kind = u.get("Kind", "os")
        ident = u.get("Ident", _ident("user%d" % i))
        entry = {"UserType": u.get("Type", KINDS[kind]), "UserIdent": ident}
        if "Name" in u:
            entry["UserNamesData"] = [n.encode("utf-8") for n in ([u["Name"]] if isinstance(u["Name"], str) else u["Name"])]
        if u.get("Picture"):
            name = u["Name"] if isinstance(u.get("Name"), str) else (u.get("Name") or ["User"])[0]
            entry["EFILoginGraphics"] = user_graphics.user_archive(name, u.get("Hint"))
        else:
            entry["EFILoginGraphics"] = u.get("Graphics", b"GRAPHICS" + ident.encode())
        kek = keks[u.get("Kek", next(iter(keks)))]
        if kind == "external":
            entry["ExternalKeyProps"] = {"revert-user-version": 1}
            entry["KeyWrappedKEKStruct"] = keyed_struct(revert, kek["Key"])
            entry["WrapVersion"] = 1
            entry["KeyEncryptingKeyIdent"] = kek["Ident"]
        elif kind == "link":
            entry["ExternalKeyProps"] = {"OS User UUID": u["Links"]}
        elif "Passphrase" in u:
            salt = _seeded("salt%d" % i, 16)
            iterations = u.get("Iterations", 1000)
            entry["PassphraseWrappedKEKStruct"] = passphrase_struct(u["Passphrase"], kek["Key"], salt, iterations)
            who = u.get("Name") if isinstance(u.get("Name"), str) else "user %d" % i
            secrets += [{"Name": "passphrase of %s" % who, "Text": u["Passphrase"], "Where": "KeyStore"},
                        {"Name": "derived key of %s" % who, "Hex": pbkdf2(u["Passphrase"], salt, iterations).hex(),
                         "Where": "Nowhere"}]
            entry["WrapVersion"] = u.get("WrapVersion", 1)
            entry["KeyEncryptingKeyIdent"] = kek["Ident"]
        users.append(entry)
    volume_keys = []
    for i, v in enumerate(spec.get("VolumeKeys", [{}])):
        kek = keks[v.get("Kek", next(iter(keks)))]
        key = bytes.fromhex(v["Key"]) if "Key" in v else _seeded("volume%d" % i, 16)
        volume_keys.append({"KEKWrappedVolumeKeyStruct": keyed_struct(kek["Key"], key, tag=i + 1), "WrapVersion": 1,
                            "KeyEncryptingKeyIdent": kek["Ident"], "VolumeKeyIdent": v.get("Ident", _ident("volume%d" % i)),
                            "_key": key})
    made = {"Keks": {n: {"Ident": k["Ident"], "Key": k["Key"].hex()} for n, k in keks.items()},
            "VolumeKeys": [{"Ident": v["VolumeKeyIdent"], "Key": v.pop("_key").hex()} for v in volume_keys]}
    secrets += [{"Name": "volume key %d" % i, "Hex": v["Key"], "Where": "Nowhere"} for i, v in enumerate(made["VolumeKeys"])]
    made["Secrets"] = secrets
    return {"CryptoUsers": users, "WrappedVolumeKeys": volume_keys}, made


def build(spec, out_dir, pv_size_mib=1):
    """Writes the system into out_dir and returns the summary also written to system.json."""
    os.makedirs(os.path.join(out_dir, "booter"), exist_ok=True)
    value, made = description(spec)
    header_spec = spec.get("Header", {})
    header_key = bytes.fromhex(header_spec["Key"]) if "Key" in header_spec else _seeded("header", 16)
    text = neutral_plist(value)
    cipher = encrypt_description(text, header_key) if header_spec.get("Method", 2) == 2 else text
    with open(os.path.join(out_dir, "booter", CONFIG_NAME), "wb") as f:
        f.write(cipher)

    header = volume_header(header_key, header_spec.get("Method", 2), header_spec.get("ChecksumKind", 1))
    pv = bytearray(pv_size_mib << 20)
    at = header_spec.get("At", "end")
    if at in ("start", "both"):
        pv[:HEADER_SIZE] = header
    if at in ("end", "both"):
        pv[-HEADER_SIZE:] = header
    with open(os.path.join(out_dir, "pv.bin"), "wb") as f:
        f.write(pv)

    # The configuration lies beside the loader: that is how the loader tells an encrypted root, whose root
    # directory is then the loader's own.
    loader_dir = spec.get("LoaderDirectory", os.path.dirname(LOADER))

    def beside_loader(path):
        return loader_dir + "/" + path if loader_dir else path

    booter_files = {beside_loader(os.path.basename(LOADER)): {"Build": "quarn.efi"},
                    beside_loader(CONFIG_NAME): {"Source": "booter/" + CONFIG_NAME}}
    if spec.get("LoginUI"):
        # The login window's archives, below the loader's directory, which is the root of an encrypted root.
        archive_dir = beside_loader(LOGIN_ARCHIVE_DIR)
        os.makedirs(os.path.join(out_dir, "booter", "login"), exist_ok=True)
        made_archives = dict(user_graphics.static_archives())
        made_archives[user_graphics.LOGO_ARCHIVE] = user_graphics.logo_archive()
        for name, image in sorted(made_archives.items()):
            with open(os.path.join(out_dir, "booter", "login", name), "wb") as f:
                f.write(image)
            booter_files[archive_dir + "/" + name] = {"Source": "booter/login/" + name}
        for name in BUILT_ARCHIVES:
            booter_files[archive_dir + "/" + name] = {"Build": name}
        if spec.get("ShowGuest"):
            with open(os.path.join(out_dir, "booter", "login", PREFERENCES_ARCHIVE), "wb") as f:
                f.write(user_graphics.efires.pack(make_preferences.entries(show_guest=True)))
            booter_files[archive_dir + "/" + PREFERENCES_ARCHIVE] = {"Source": "booter/login/" + PREFERENCES_ARCHIVE}
        if spec.get("Installed"):
            localized_dir = beside_loader(LOCALIZED_ARCHIVE_DIR)
            for name in list(made_archives) + list(BUILT_ARCHIVES):
                booter_files[localized_dir + "/" + name] = booter_files[archive_dir + "/" + name]
        firmware_files = []
        for i, (guid, data) in enumerate(sorted(user_graphics.firmware_pictures(settings).items())):
            with open(os.path.join(out_dir, "booter", "login", "firmware%d.bin" % i), "wb") as f:
                f.write(data)
            firmware_files.append({"Guid": guid, "File": {"Source": "booter/login/firmware%d.bin" % i}})
    partitions = [{"Name": "EFI", "Type": "esp", "SizeMiB": 40},
                  {"Name": "Korvane", "Type": "raw", "SizeMiB": pv_size_mib, "Contents": {"Source": "pv.bin"}},
                  {"Name": "Velmar Boot", "Type": "booter", "SizeMiB": 40, "Files": booter_files}]
    recovery = spec.get("Recovery")
    if recovery:
        recovery_files = {RECOVERY_LOADER: {"Build": "quarn.efi"}}
        if recovery == "partition":
            # Only the recovery partition holds the loader: the boot finds it there by the root's UUID, which
            # the booter's configuration and the recovery partition's booter directory both name.
            root_uuid = spec.get("RootUuid", _ident("root"))
            boot_plist = {"Text": neutral_plist({"Root UUID": root_uuid}).decode("utf-8")}
            booter_files[beside_loader(BOOT_CONFIG_NAME)] = boot_plist
            recovery_files[RECOVERY_BOOTER_DIR + "/" + BOOT_CONFIG_PATH] = boot_plist
            made["RootUuid"] = root_uuid
        else:
            booter_files[RECOVERY_LOADER] = {"Build": "quarn.efi"}
        partitions.append({"Name": "Velmar Recovery", "Type": "fat", "SizeMiB": 40, "Files": recovery_files})
    summary = {"Disks": [{"SizeMiB": 160, "Partitions": partitions}], "Variables": [], "SMC": {}, "Made": made}
    if spec.get("LoginUI"):
        # The pointer picture and its table live in the firmware, not on the disk.
        summary["FirmwareFiles"] = firmware_files
    if spec.get("LoginUI") and spec.get("Installed"):
        summary["SMC"].update(INSTALLED_BATTERY_SMC)
        summary["Variables"] += [
            {"Namespace": "boot", "Name": "flagstate", "Data": FLAG_PICKER_STATE.encode("ascii").hex()},
            {"Namespace": "boot", "Name": "flagarchiveID", "Data": struct.pack("<I", FLAG_PICKER_IDENTIFIER).hex()}]

    restart = spec.get("Restart")
    if restart:
        kek = bytes.fromhex(made["Keks"][restart.get("Kek", next(iter(made["Keks"])))]["Key"])
        payload_key = bytes.fromhex(restart["PayloadKey"]) if "PayloadKey" in restart else _seeded("payload", 32)
        kernel_key = bytes.fromhex(restart.get("KernelKey", _seeded("kernel", 32).hex()))
        payload = boot_info_payload(kek, kernel_key, payload_key)
        summary["Variables"].append({"Namespace": "unlock", "Name": "boot-info-payload", "Data": payload.hex()})
        # The SMC carries the payload key; a boot note would name copies of it in memory instead.
        summary["SMC"]["HBKP"] = payload_key.hex()
        made["KernelKey"] = kernel_key.hex()
        made["Secrets"].append({"Name": "kernel key of the restart payload", "Hex": kernel_key.hex(), "Where": "KeyStore"})
    with open(os.path.join(out_dir, "system.json"), "w") as f:
        json.dump(summary, f, indent=2)
    return summary


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--spec", help="system description (JSON); default: one OS user")
    parser.add_argument("--out", required=True, help="output directory")
    parser.add_argument("--pv-size-mib", type=int, default=1)
    args = parser.parse_args(argv)
    spec = {}
    if args.spec:
        with open(args.spec) as f:
            spec = json.load(f)
    build(spec, args.out, args.pv_size_mib)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Writes sleep images for the loader's hibernation resume and checks disks after a persistent-memory save.

    sleepimage.py --spec image.json --out DIR [--target sim|qemu] [--restore-code FILE]
    sleepimage.py check --disk disk0.img --made DIR/system.json [--expect-signature 0xFCDDFCDD]

The first form writes into DIR the sleep-image partition (sleep.bin) and system.json: the scenario's "Disks",
"Variables" and "SMC", and under "Made" what a check needs (key, offsets, extents, expected values). `--target`
(or VELMAR_GENERATE_TARGET) picks the machine signature the firmware's FACS carries; `--restore-code` (or
restore_stub.bin in VELMAR_HOST_BUILD) is the restore code written into the image. The image description (every key optional):

    {"Key": "hex, 16 bytes", "Unlock": "smc" | "volume" | "clear", "Records": "switch" | "signature",
     "Encrypted": true, "DataKiB": 2048, "TailBytes": 4096, "HeaderAreaSize": 4096,
     "Extents": 5, "FirstExtentKiB": 68, "PartitionSizeMiB": 24, "ImageOffset": 1048576,
     "RestorePage": 65536, "RuntimePage": 81920, "RuntimePageCount": 8192, "ChecksumSeed": 77,
     "Options": 4, "SleepTime": 1714564800, "Signature": 1936289125, "MachineSignature": n,
     "MachineSignatureMismatch": false, "Preview": {"Width": 1024, "Height": 768, "Colour": "0x804020",
     "Images": 1, "LockTime": 0}, "Linger": 0, "GfxDelayMs": n, "Kernel": "testkernel.kernelcache",
     "PersistentMemory": {"Address": n, "Length": n}, "EncryptedRoot": {encdisk spec}, "VolumeKey": 0,
     "VolumeUuid": "...", "Performance": {"Address": n, "Size": n}, "LastExtentAt": n, "Bus": "ahci" | "nvme"}

The key is masked when "boot-image" names a volume UUID: "Unlock": "smc" masks it with "HBKP" (the UUID is then
"VolumeUuid", or a made-up one), "volume" with the encrypted root's volume key number "VolumeKey" (the disks then
come from tools/encdisk with "EncryptedRoot" as its spec, and the UUID is that key's ident); "clear" names no
UUID and stores the key as it is. "Records": "switch" writes "boot-switch-vars", "signature" the pair
"boot-signature" and "boot-image-key". A "PersistentMemory" spec writes the note instead of the resume
variables, with signature 0xF1E0BE9D unless "Signature" says otherwise, and fills the image's extents with a
pattern that the check tells from the region. "Kernel" names the build file put where the loader looks for its
kernel cache (null: none), so that a start that does not resume boots on.
"Linger" asks the restore stub to wait that many seconds before it ends the machine (for screenshots).
"Performance" names the page-aligned buffer below 4 GiB where the loader keeps the resume's performance records
(header fields 112 and 116); the restore stub reports it.
"LastExtentAt" writes that partition offset into the map for the last extent, whose bytes stay where they were
(an offset off the block grid, or past the disk's end, for a read that must be refused or fail).
"Bus": "nvme" (QEMU only) puts the disk on an NVMe controller, and "boot-image" names the path OVMF gives it.
"""

import argparse
import hashlib
import json
import os
import pathlib
import struct
import sys
import uuid
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "settings"))
sys.path.insert(0, str(HERE.parent / "mkdisk"))
sys.path.insert(0, str(HERE.parent / "encdisk"))
import settings  # noqa: E402
import mkdisk  # noqa: E402

PAGE = 4096
BLOCK = 512
MIB = 1 << 20
HEADER_SIZE = 512
MAX_EXTENT_MAP = 4128
SIGNATURE_RESUMABLE = 0x73696D65
SIGNATURE_NOTE_ONLY = 0xF1E0BE9D
SIGNATURE_NOTE_SAVED = 0xFCDDFCDD
# FACS hardware signatures of the two machines: simfw's default, and QEMU's ACPI builder, which leaves it 0.
FACS_SIGNATURE = {"sim": 0x1C0FFEE5, "qemu": 0}
SLEEP_PARTITION = "Velmar Sleep"
KERNEL_PATH = "System/Library/PrelinkedKernels/prelinkedkernel"
LOADER = "System/Library/CoreServices/quarn.efi"
RTC_RECORD_SIZE = 44
BOOTER_SIGNATURE_SIZE = 20
KERNEL_VIRTUAL_BASE_PAGE = 0xFFFFFF8000000000 >> 12
# The restore stub's parameter record (testkernel/restore_stub_params.h) sits at this offset of its image.
STUB_PARAMS_OFFSET = 64
STUB_PARAMS_MAGIC = b"RSTPARM1"
STUB_PARAMS_SIZE = 96
# The record carries the image key XOR these bytes (RS_KEY_MASK there), never the key itself: it lies in the
# clear in the loader's image buffer and the restore code page, where a memory scan must not find the key.
STUB_KEY_MASK = b"masked image key"

# QEMU's first NVMe controller (tests/e2e/qemu.py): its PCI slot and its namespace's EUI-64.
NVME_PCI_SLOT = 0x10
NVME_EUI64 = 0x5645_4C4D_4152_0001
# Device-path node kinds (UEFI 2.x, chapter 10).
DP_ACPI, DP_HW, DP_MSG, DP_MEDIA, DP_END = 2, 1, 3, 4, 0x7F


class SleepImageError(Exception):
    pass


def _seeded(label, length):
    """Bytes that are the same on every run and unlike any memory the loader might copy."""
    return hashlib.shake_256(label.encode()).digest(length)


def _int(spec, key, default):
    value = spec.get(key, default)
    if isinstance(value, str):
        value = int(value, 0)
    if not isinstance(value, int) or isinstance(value, bool) or value < 0:
        raise SleepImageError(f"{key}: a non-negative integer, not {value!r}")
    return value


def _round_up(value, unit):
    return (value + unit - 1) // unit * unit


# ---- Pieces of the image ------------------------------------------------------------------------------------

def rle_row(pixels):
    """One preview row: runs of a 32-bit control word (repeat flag in the top byte, count below), then one pixel
    for a repeat run or the count's pixels for a literal run."""
    out = bytearray()
    i = 0
    n = len(pixels)
    while i < n:
        j = i
        while j + 1 < n and pixels[j + 1] == pixels[i] and j + 1 - i < 0xFFFFFF - 1:
            j += 1
        if j > i:
            out += struct.pack("<II", 0xFF000000 | (j - i + 1), pixels[i])
            i = j + 1
            continue
        start = i
        while i < n and (i + 1 >= n or pixels[i + 1] != pixels[i]) and i - start < 0xFFFFFF - 1:
            i += 1
        out += struct.pack("<I", i - start) + b"".join(struct.pack("<I", p) for p in pixels[start:i])
    return bytes(out)


def preview(width, height, rows_for_image, count=1, lock_time=0, colour_table=None):
    """The preview: header (count, width, height, depth 4, lock time at 16), row offsets, colour table, rows.
    rows_for_image(i) gives the rows (lists of 32-bit pixels) of image i; identical rows are stored once."""
    if width <= 0 or height <= 0 or count <= 0:
        raise SleepImageError("a preview needs a size and at least one image")
    header = bytearray(84)
    struct.pack_into("<IIII", header, 0, count, width, height, 4)
    struct.pack_into("<I", header, 16, lock_time)
    table = colour_table if colour_table is not None else bytes(range(256)) * 3
    if len(table) != 768:
        raise SleepImageError("the colour table is 768 bytes")
    rows_start = 84 + 4 * count * height + 768
    body = bytearray()
    offsets = []
    stored = {}
    for i in range(count):
        for row in rows_for_image(i):
            if len(row) != width:
                raise SleepImageError("a preview row holds exactly width pixels")
            encoded = rle_row(row)
            if encoded not in stored:
                stored[encoded] = rows_start + len(body)
                body += encoded
            offsets.append(stored[encoded])
    if len(offsets) != count * height:
        raise SleepImageError("every image needs height rows")
    return bytes(header) + struct.pack(f"<{len(offsets)}I", *offsets) + table + bytes(body)


def uniform_preview(width, height, colour, count=1, lock_time=0):
    row = [colour & 0xFFFFFFFF] * width
    return preview(width, height, lambda i: [row] * height, count, lock_time)


def cbc_encrypt(key, iv, data):
    encryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return encryptor.update(data) + encryptor.finalize()


def device_path(disk, partition, text, bus="ahci"):
    """boot-image: the partition's path as the firmware gives it (AHCI port `disk`, or the first NVMe
    controller as tests/e2e/qemu.py places it), then the file-path node."""
    def node(kind, subtype, payload):
        return struct.pack("<BBH", kind, subtype, 4 + len(payload)) + payload
    hd = struct.pack("<IQQ16sBB", partition.number, partition.first_lba, partition.last_lba - partition.first_lba + 1,
                     uuid.UUID(partition.guid).bytes_le, 2, 2)
    if bus == "nvme":
        # The EUI-64 as the namespace's identify data holds it, most significant byte first.
        controller = (node(DP_HW, 1, bytes([0, NVME_PCI_SLOT]))
                      + node(DP_MSG, 23, struct.pack("<I", 1) + struct.pack(">Q", NVME_EUI64)))
    else:
        controller = node(DP_HW, 1, bytes([2, 0x1F])) + node(DP_MSG, 18, struct.pack("<HHH", disk, 0xFFFF, 0))
    return (node(DP_ACPI, 1, struct.pack("<II", 0x0A0341D0, 0)) + controller + node(DP_MEDIA, 1, hd)
            + node(DP_MEDIA, 4, (text + "\0").encode("utf-16-le")) + node(DP_END, 0xFF, b""))


def restore_code(path, params):
    """The restore stub's image with its parameter record filled in, padded to whole pages."""
    code = bytearray(pathlib.Path(path).read_bytes()) if path else bytearray(PAGE)
    if path:
        at = STUB_PARAMS_OFFSET
        if code[at:at + 8] != STUB_PARAMS_MAGIC:
            raise SleepImageError(f"{path}: no parameter record at offset {at}")
        code[at:at + STUB_PARAMS_SIZE] = params
    return bytes(code) + bytes(_round_up(len(code), PAGE) - len(code))


def stub_params(key, plain_crc, range_start, range_end, tail_plain, header_area, linger):
    """The record testkernel/restore_stub_params.h describes: what the stub checks the image against, the key
    masked with STUB_KEY_MASK."""
    masked = bytes(a ^ b for a, b in zip(key, STUB_KEY_MASK))
    record = STUB_PARAMS_MAGIC + masked + struct.pack("<QQIIII", range_start, range_end, plain_crc, header_area, linger, 0)
    record += tail_plain
    return record + bytes(STUB_PARAMS_SIZE - len(record))


def restore_checksum(pages, seed):
    total = 0
    for j in range(len(pages) // PAGE):
        index = (j + seed) % 1024
        total += struct.unpack_from("<I", pages, j * PAGE + index * 4)[0]
    return total & 0xFFFFFFFF


def plan_extents(image_size, first_length, count, image_offset, partition_size):
    """Extents of the image file: the first at the image offset, the rest scattered backwards over the
    partition with a gap of one page between them, so that no two neighbours on disk follow each other in
    the file."""
    if count < 1 or 16 * count > MAX_EXTENT_MAP:
        raise SleepImageError(f"Extents: between 1 and {MAX_EXTENT_MAP // 16}")
    first_length = min(first_length, image_size)
    extents = [(image_offset, first_length)]
    rest = image_size - first_length
    if rest and count == 1:
        raise SleepImageError("one extent cannot hold more than FirstExtentKiB")
    pieces = count - 1 if rest else 0
    unit = _round_up(max(1, rest // max(1, pieces)), PAGE)
    end = partition_size
    floor = image_offset + first_length + PAGE
    for i in range(pieces):
        length = min(unit, rest) if i < pieces - 1 else rest
        start = (end - length - PAGE) // PAGE * PAGE
        if start < floor:
            raise SleepImageError("the extents do not fit on the partition; give PartitionSizeMiB")
        extents.append((start, length))
        end = start
        rest -= length
    return extents


def rtc_record(booter_signature, masked_key):
    return b"ORVL" + struct.pack("<I", 1) + booter_signature + masked_key


# ---- The whole system ---------------------------------------------------------------------------------------

def build(spec, out_dir, target="sim", restore_code_path=None):
    out = pathlib.Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    key = bytes.fromhex(spec["Key"]) if "Key" in spec else _seeded("image-key", 16)
    if len(key) != 16:
        raise SleepImageError("Key: 16 bytes")
    note = spec.get("PersistentMemory")
    encrypted = spec.get("Encrypted", True) and note is None
    has = _int(spec, "HeaderAreaSize", PAGE)
    extent_count = _int(spec, "Extents", 5)
    ems = 16 * extent_count
    if has % PAGE or has < HEADER_SIZE:
        raise SleepImageError("HeaderAreaSize: a multiple of 4096")
    partition_mib = _int(spec, "PartitionSizeMiB", 24)
    image_offset = _int(spec, "ImageOffset", MIB)
    if image_offset == 0 or image_offset % PAGE:
        raise SleepImageError("ImageOffset: a non-zero multiple of 4096")
    restore_page = _int(spec, "RestorePage", 0x10000)
    runtime_page = _int(spec, "RuntimePage", 0x14000)
    runtime_count = _int(spec, "RuntimePageCount", 0x2000)
    seed = _int(spec, "ChecksumSeed", 77)
    options = _int(spec, "Options", 4)
    sleep_time = _int(spec, "SleepTime", 1714564800)  # 2024-05-01 12:00:00, where both machines' clocks start
    signature = _int(spec, "Signature", SIGNATURE_NOTE_ONLY if note else SIGNATURE_RESUMABLE)
    machine_signature = _int(spec, "MachineSignature", FACS_SIGNATURE[target])
    if spec.get("MachineSignatureMismatch"):
        machine_signature ^= 0x5A5A0001
    linger = _int(spec, "Linger", 0)
    performance = spec.get("Performance") or {}
    performance_address = _int(performance, "Address", 0)
    performance_size = _int(performance, "Size", 0)
    if performance_address % PAGE or performance_address + performance_size > 1 << 32:
        raise SleepImageError("Performance: a page-aligned buffer below 4 GiB")

    # Layout in image offsets: header area, further extent entries, restore pages, page list (empty), preview,
    # then data pages; the encrypted range runs from the restore pages to the data's end, and the chain goes on
    # over the tail, which the loader leaves for the kernel.
    restore_at = has + ems - 32
    preview_spec = spec.get("Preview")
    lock_time = 0
    preview_bytes = b""
    if preview_spec is not None:
        lock_time = _int(preview_spec, "LockTime", 0)
        preview_bytes = uniform_preview(_int(preview_spec, "Width", 1024), _int(preview_spec, "Height", 768),
                                        int(str(preview_spec.get("Colour", "0x804020")), 0),
                                        _int(preview_spec, "Images", 1), lock_time)
    data_bytes = _int(spec, "DataKiB", 2048) * 1024
    tail_bytes = _round_up(_int(spec, "TailBytes", PAGE), 16) if encrypted else 0
    # The restore code comes first because its size places everything after it.
    code = restore_code(restore_code_path, bytes(STUB_PARAMS_SIZE))
    preview_at = restore_at + len(code)
    data_at = _round_up(preview_at + len(preview_bytes), PAGE)
    range_end = data_at + data_bytes
    image1 = _round_up(range_end + tail_bytes, PAGE)
    plain = bytearray(image1)
    plain[data_at:range_end] = _seeded("image-data", data_bytes)
    tail_plain = _seeded("image-tail", tail_bytes) if tail_bytes else b""
    plain[range_end:range_end + tail_bytes] = tail_plain
    range_start = restore_at if encrypted else 0
    plain[preview_at:preview_at + len(preview_bytes)] = preview_bytes
    plain_crc = zlib.crc32(bytes(plain[restore_at + len(code):range_end])) if encrypted else 0
    code = restore_code(restore_code_path, stub_params(key, plain_crc, range_start, range_end,
                                                       tail_plain[:16].ljust(16, b"\0"), has, linger))
    plain[restore_at:restore_at + len(code)] = code

    partition_size = partition_mib * MIB
    extents = plan_extents(image1, _int(spec, "FirstExtentKiB", 68) * 1024, extent_count, image_offset,
                           partition_size)
    # The map may send the last extent elsewhere than its bytes lie, for a read the loader must refuse or fail.
    mapped = list(extents)
    if "LastExtentAt" in spec:
        if len(mapped) < 3:
            raise SleepImageError("LastExtentAt needs an extent in the map after the header's two")
        mapped[-1] = (_int(spec, "LastExtentAt", 0), mapped[-1][1])
    extent_bytes = b"".join(struct.pack("<QQ", o, n) for o, n in mapped).ljust(ems, b"\0")
    plain[has:has + ems - 32] = extent_bytes[32:]

    # Where the partition lands on the disk decides the device base and the HD node.
    disks, variables, smc, encdisk_made = _disks(spec, out)
    disk_desc = disks[0]
    bus = spec.get("Bus", "ahci")
    if bus not in ("ahci", "nvme") or (bus == "nvme" and target != "qemu"):
        raise SleepImageError("Bus: ahci, or nvme on QEMU")
    if bus != "ahci":
        disk_desc["Bus"] = bus
    disk_desc["Partitions"].append({"Name": SLEEP_PARTITION, "Type": "raw", "SizeMiB": partition_mib,
                                    "Contents": {"Source": "sleep.bin"}})
    layout = mkdisk.plan(disk_desc, "disk0.img")
    part = layout.partitions[-1]

    header = bytearray(HEADER_SIZE)
    struct.pack_into("<Q", header, 8, image1)
    struct.pack_into("<I", header, 16, restore_page)
    struct.pack_into("<Q", header, 24, seed)
    struct.pack_into("<II", header, 32, len(code) // PAGE, 0)
    struct.pack_into("<I", header, 88, signature)
    struct.pack_into("<IIQ", header, 96, runtime_page, runtime_count, KERNEL_VIRTUAL_BASE_PAGE + runtime_page)
    struct.pack_into("<II", header, 112, performance_address, performance_size)
    struct.pack_into("<Q", header, 120, range_start)
    struct.pack_into("<Q", header, 128, machine_signature)
    struct.pack_into("<II", header, 136, len(preview_bytes), 0)
    struct.pack_into("<II", header, 176, options, sleep_time)
    struct.pack_into("<QQII", header, 456, range_end if encrypted else 0, part.offset, has, ems)
    header[480:512] = extent_bytes[:32]
    plain[:HEADER_SIZE] = header

    image = bytearray(plain)
    if encrypted:
        iv = settings.constant("kHibernateCbcInitialVector")
        image[range_start:range_end + tail_bytes] = cbc_encrypt(key, iv, bytes(plain[range_start:range_end + tail_bytes]))

    sleep = bytearray(partition_size)
    if note:
        # The extents keep a pattern the check can tell from whatever memory the loader copies over it; only
        # the header and the further extent entries are the image's.
        sleep[:] = _seeded("extent-fill", partition_size)
        _scatter(sleep, extents, 0, image[:HEADER_SIZE])
        _scatter(sleep, extents, has, image[has:has + ems - 32])
    else:
        _scatter(sleep, extents, 0, image)
    (out / "sleep.bin").write_bytes(bytes(sleep))

    made = {"Disk": 0, "Partition": part.number, "PartitionOffset": part.offset, "ImageOffset": image_offset,
            "Extents": extents, "HeaderAreaSize": has, "Image1Size": image1, "Key": key.hex(),
            "RangeStart": range_start, "RangeEnd": range_end if encrypted else 0,
            "RestorePage": restore_page, "RestorePageCount": len(code) // PAGE,
            "Entry": restore_page * PAGE, "RestoreChecksum": restore_checksum(code, seed),
            "PlainCrc32": plain_crc, "PartitionSize": partition_size, "EncDisk": encdisk_made,
            # For a memory scan: the image key may lie nowhere once the loader is done with it (the restore
            # code's record carries it masked, and the stub wipes its unmasked copy before the scan).
            "Secrets": [{"Name": "hibernation key", "Hex": key.hex(), "Where": "Nowhere"}]
            + ((encdisk_made or {}).get("Secrets") or [])}
    uuid_text = ""
    if note:
        address, length = _int(note, "Address", 0x30000000), _int(note, "Length", 200 * 1024)
        variables.append(_boot_var("Persistent-memory-note", struct.pack("<QQQ", length, 0, address)))
        made["Region"] = {"Address": address, "Length": length}
    else:
        unlock = spec.get("Unlock", "smc")
        mask = bytes(16)
        if unlock == "smc":
            mask = _seeded("hbkp", 16)
            smc["HBKP"] = (mask + bytes(16)).hex()
            uuid_text = ":" + str(uuid.UUID(spec.get("VolumeUuid", str(uuid.UUID(bytes=_seeded("volume-uuid", 16)))))).upper()
        elif unlock == "volume":
            number = _int(spec, "VolumeKey", 0)
            volume = encdisk_made["VolumeKeys"][number]
            mask = bytes.fromhex(volume["Key"])[:16]
            uuid_text = ":" + str(uuid.UUID(volume["Ident"])).upper()
        elif unlock != "clear":
            raise SleepImageError("Unlock: smc, volume or clear")
        masked = bytes(a ^ b for a, b in zip(key, mask))
        booter_signature = _seeded("booter-signature", BOOTER_SIGNATURE_SIZE)
        if spec.get("Records", "switch") == "switch":
            variables.append(_boot_var("boot-switch-vars", rtc_record(booter_signature, masked)))
        else:
            variables.append(_boot_var("boot-signature", booter_signature))
            variables.append(_boot_var("boot-image-key", masked))
        if "GfxDelayMs" in spec:
            variables.append({"Namespace": "boot", "Name": "boot-gfx-delay", "String": str(_int(spec, "GfxDelayMs", 0))})
    variables.insert(0, _boot_var("boot-image", device_path(0, part, f"{image_offset:x}{uuid_text}", bus)))
    summary = {"Disks": disks, "Variables": variables, "SMC": smc, "Made": made}
    (out / "system.json").write_text(json.dumps(summary, indent=2) + "\n")
    return summary


def _scatter(partition, extents, position, data):
    """Writes `data`, which belongs at image offset `position`, through the extents into the partition."""
    file_offset = 0
    for offset, length in extents:
        if data and position < file_offset + length:
            skip = position - file_offset
            take = min(length - skip, len(data))
            partition[offset + skip:offset + skip + take] = data[:take]
            data, position = data[take:], position + take
        file_offset += length


def _boot_var(name, data):
    return {"Namespace": "boot", "Name": name, "Data": data.hex()}


def _disks(spec, out):
    """The machine's disks before the sleep partition joins them: encdisk's for an encrypted root, else an ESP
    and a booter volume with the loader (and a kernel, so that a start that does not resume boots)."""
    kernel = spec.get("Kernel", "testkernel.kernelcache")
    root = spec.get("EncryptedRoot")
    if root is not None:
        import encdisk  # noqa: E402  (only this case needs its packages)
        made = encdisk.build(root, str(out))
        disks = made["Disks"]
        if kernel:
            booter = next(p for p in disks[0]["Partitions"] if p["Name"] == "Velmar Boot")
            booter["Files"]["System/Library/CoreServices/" + KERNEL_PATH] = {"Build": kernel}
        return disks, list(made["Variables"]), dict(made["SMC"]), made["Made"]
    files = {LOADER: {"Build": "quarn.efi"}}
    if kernel:
        files[KERNEL_PATH] = {"Build": kernel}
    return ([{"SizeMiB": 128, "Partitions": [{"Name": "EFI", "Type": "esp", "SizeMiB": 40},
                                             {"Name": "Velmar HD", "Type": "booter", "SizeMiB": 48, "Files": files}]}],
            [], {}, None)


# ---- Reading a disk back --------------------------------------------------------------------------------------

def check_disk(disk_path, made, original, expect_signature=SIGNATURE_NOTE_SAVED):
    """Problems (texts) of a disk after a persistent-memory save: the header's signature, the region's bytes in
    the extents from the header area on, and the rest of the extents as the tool left them (`original`: the
    partition as written, sleep.bin)."""
    problems = []
    base = made["PartitionOffset"]
    with open(disk_path, "rb") as f:
        def read(offset, length):
            f.seek(base + offset)
            return f.read(length)
        header = read(made["ImageOffset"], HEADER_SIZE)
        signature, = struct.unpack_from("<I", header, 88)
        if signature != expect_signature:
            problems.append(f"header signature {signature:#010x}, expected {expect_signature:#010x}")
        region = made.get("Region")
        if region is None:
            return problems
        fill = original
        # The region goes into the extents from the first byte after the header area.
        has = made["HeaderAreaSize"]
        left = region["Length"]
        written_blocks = unchanged_blocks = 0
        for i, (offset, length) in enumerate(made["Extents"]):
            start = offset + has if i == 0 else offset
            length = length - has if i == 0 else length
            take = min(left, length)
            got = read(start, length)
            for b in range(0, length, BLOCK):
                same = got[b:b + BLOCK] == fill[start + b:start + b + BLOCK]
                if b < take:
                    written_blocks += not same
                    if same:
                        problems.append(f"extent {i}: block at {start + b:#x} is not written")
                elif not same:
                    unchanged_blocks += 1
            left -= take
        if unchanged_blocks:
            problems.append(f"{unchanged_blocks} blocks after the region's end were written")
        if left:
            problems.append(f"the extents hold only {region['Length'] - left} of the region's {region['Length']} bytes")
    return problems[:20]


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    if argv and argv[0] == "check":
        ap = argparse.ArgumentParser(prog="sleepimage.py check", description="Check a disk after a persistent-memory save.")
        ap.add_argument("--disk", required=True)
        ap.add_argument("--made", required=True, help="the system.json the image was written with")
        ap.add_argument("--expect-signature", default=hex(SIGNATURE_NOTE_SAVED))
        args = ap.parse_args(argv[1:])
        made = json.loads(pathlib.Path(args.made).read_text())["Made"]
        original = (pathlib.Path(args.made).parent / "sleep.bin").read_bytes()
        problems = check_disk(args.disk, made, original, int(args.expect_signature, 0))
        for p in problems:
            print(f"sleepimage: {p}")
        return 1 if problems else 0
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--spec", help="image description (JSON); default: an encrypted image with an SMC key")
    ap.add_argument("--out", required=True)
    ap.add_argument("--target", choices=sorted(FACS_SIGNATURE), default=os.environ.get("VELMAR_GENERATE_TARGET", "sim"))
    ap.add_argument("--restore-code", help="restore code image (default: restore_stub.bin of VELMAR_HOST_BUILD)")
    args = ap.parse_args(argv)
    spec = json.loads(pathlib.Path(args.spec).read_text()) if args.spec else {}
    code = args.restore_code
    if code is None and os.environ.get("VELMAR_HOST_BUILD"):
        candidate = pathlib.Path(os.environ["VELMAR_HOST_BUILD"]) / "restore_stub.bin"
        code = str(candidate) if candidate.is_file() else None
    try:
        build(spec, args.out, args.target, code)
    except SleepImageError as e:
        print(f"sleepimage: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

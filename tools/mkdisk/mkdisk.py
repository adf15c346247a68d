#!/usr/bin/python3
"""Writes a raw GPT disk image from a short description, reproducibly.

A description is a dict:

    {"SizeMiB": 128, "Guid": "...optional...",
     "Partitions": [{"Name": "EFI", "Type": "esp", "SizeMiB": 40},
                    {"Name": "Velmar HD", "Type": "booter", "SizeMiB": 64,
                     "Files": {"System/Library/CoreServices/quarn.efi": {"Build": "quarn.efi"}}},
                    {"Name": "Sleep", "Type": "raw", "SizeMiB": 8, "Contents": {"Source": "sleep.img"}}]}

`Type` is `esp`, `booter`, `fat` (FAT volumes), `raw` (no file system) or a GPT type GUID (raw). A FAT kind may
carry `TypeGuid` to override its type GUID, `Fat` (12, 16, 32) and `Label`. The last partition may omit `SizeMiB`
to take the rest of the disk. Partition and disk GUIDs are derived from the disk index, the partition number, its
name and kind unless `Guid` is given, so the same description always gives the same bytes.

File specs (`Files` values and a raw partition's `Contents`) are resolved by a caller-supplied function; the
command line resolves `Build` against --build, `Source` against the description's directory, `Text` and `Hex`
inline. Each FAT partition's files are also written as a host directory tree (what the simulated firmware serves).

Command line:  mkdisk.py --out disk.img [--trees PREFIX] [--build DIR] [--disk-index N] DESCRIPTION.json
"""
import argparse
import dataclasses
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import uuid

SECTOR = 512
MIB = 1024 * 1024
ALIGN_SECTORS = MIB // SECTOR
# Primary table: protective MBR, header, 128 entries of 128 bytes; the backup takes the same at the end.
GPT_TABLE_SECTORS = 32
FIRST_USABLE_LBA = 2 + GPT_TABLE_SECTORS

ESP_TYPE = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"
BASIC_DATA_TYPE = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"
FAT_KINDS = {"esp": ESP_TYPE, "booter": BASIC_DATA_TYPE, "fat": BASIC_DATA_TYPE}
RAW_KIND = "raw"

# Fixed time stamps inside the FAT volumes (2020-01-01 00:00 UTC): the image must not depend on when it was built.
FIXED_EPOCH = 1577836800
# Derives disk and partition GUIDs; any fixed value works, this one belongs to these disks.
GUID_NAMESPACE = uuid.UUID("6d1f3c2a-58e4-4f0b-9a67-0c3b8e5a2d41")


class DiskError(Exception):
    """The description cannot be turned into a disk."""


@dataclasses.dataclass
class PartitionLayout:
    number: int
    name: str
    kind: str            # "esp", "booter", "fat" or "raw"
    type_guid: str
    guid: str
    first_lba: int
    last_lba: int
    tree: str | None     # host directory holding the files of a FAT partition

    @property
    def offset(self):
        return self.first_lba * SECTOR

    @property
    def size(self):
        return (self.last_lba - self.first_lba + 1) * SECTOR

    @property
    def is_fat(self):
        return self.kind in FAT_KINDS


@dataclasses.dataclass
class DiskLayout:
    image: str
    guid: str
    size: int
    partitions: list


def _guid_text(value):
    try:
        return str(uuid.UUID(str(value))).upper()
    except ValueError:
        raise DiskError(f"not a GUID: {value!r}") from None


def _derived_guid(*parts):
    return str(uuid.uuid5(GUID_NAMESPACE, "/".join(str(p) for p in parts))).upper()


def normalize_path(path):
    """Returns the '/'-separated relative form of a volume path, refusing what cannot live on a FAT volume."""
    parts = [p for p in str(path).replace("\\", "/").split("/") if p != ""]
    if not parts:
        raise DiskError(f"empty file path {path!r}")
    for p in parts:
        if p in (".", "..") or any(c in p for c in '<>:"|?*') or any(ord(c) < 0x20 for c in p):
            raise DiskError(f"file path {path!r} has an unusable component {p!r}")
    return "/".join(parts)


def _fat_bits(partition, size_bytes):
    bits = partition.get("Fat")
    if bits is None:
        # FAT32 needs at least 65525 clusters; below ~36 MiB that is not possible with 512-byte clusters.
        mib = size_bytes // MIB
        bits = 32 if mib >= 36 else 16 if mib >= 4 else 12
    if bits not in (12, 16, 32):
        raise DiskError(f"partition {partition.get('Name')!r}: Fat must be 12, 16 or 32, not {bits!r}")
    return bits


def _label(partition):
    text = partition.get("Label", partition.get("Name", "NO NAME"))
    allowed = set("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 !#$%&'()-@^_`{}~")
    label = "".join(c for c in str(text).upper() if c in allowed)[:11].rstrip()
    return label or "NO NAME"


def _kind_and_type(partition):
    kind = partition.get("Type", "fat")
    if kind in FAT_KINDS:
        type_guid = _guid_text(partition["TypeGuid"]) if "TypeGuid" in partition else FAT_KINDS[kind]
        return kind, type_guid
    if kind == RAW_KIND:
        return RAW_KIND, _guid_text(partition.get("TypeGuid", BASIC_DATA_TYPE))
    return RAW_KIND, _guid_text(kind)


def plan(description, image, disk_index=0, tree_for=None):
    """Lays the partitions out on 1 MiB boundaries and checks the description, without touching any file."""
    if not isinstance(description, dict):
        raise DiskError("a disk description is a dict")
    size_mib = description.get("SizeMiB")
    if not isinstance(size_mib, int) or size_mib < 2:
        raise DiskError(f"SizeMiB must be an integer of at least 2, not {size_mib!r}")
    total_sectors = size_mib * MIB // SECTOR
    last_usable = total_sectors - 1 - 1 - GPT_TABLE_SECTORS
    partitions = description.get("Partitions", [])
    if not isinstance(partitions, list) or len(partitions) > 128:
        raise DiskError("Partitions must be a list of at most 128 entries")
    disk_guid = _guid_text(description["Guid"]) if "Guid" in description else _derived_guid("disk", disk_index)

    layouts = []
    next_lba = ALIGN_SECTORS
    names = set()
    for index, partition in enumerate(partitions):
        number = index + 1
        if not isinstance(partition, dict):
            raise DiskError(f"partition {number} is not a dict")
        name = str(partition.get("Name", f"Partition {number}"))
        if len(name.encode("utf-16-le")) > 72:
            raise DiskError(f"partition name {name!r} is longer than 36 UTF-16 units")
        kind, type_guid = _kind_and_type(partition)
        guid = _guid_text(partition["Guid"]) if "Guid" in partition else \
            _derived_guid("partition", disk_index, number, name, kind)
        if guid in names or guid == disk_guid:
            raise DiskError(f"partition {number}: GUID {guid} is used twice")
        names.add(guid)
        first = next_lba
        if "SizeMiB" in partition:
            psize = partition["SizeMiB"]
            if not isinstance(psize, int) or psize < 1:
                raise DiskError(f"partition {name!r}: SizeMiB must be a positive integer")
            last = first + psize * MIB // SECTOR - 1
        elif index == len(partitions) - 1:
            last = last_usable
        else:
            raise DiskError(f"partition {name!r}: only the last partition may omit SizeMiB")
        if last > last_usable or last < first:
            raise DiskError(f"partition {name!r} does not fit on a {size_mib} MiB disk")
        tree = None
        if kind in FAT_KINDS and tree_for is not None:
            tree = str(tree_for(number))
        layouts.append(PartitionLayout(number, name, kind, type_guid, guid, first, last, tree))
        next_lba = (last + ALIGN_SECTORS) // ALIGN_SECTORS * ALIGN_SECTORS
        if kind not in FAT_KINDS and partition.get("Files"):
            raise DiskError(f"partition {name!r} has no file system and cannot hold Files")
    return DiskLayout(str(image), disk_guid, total_sectors * SECTOR, layouts)


def _run(args, **kw):
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1", SOURCE_DATE_EPOCH=str(FIXED_EPOCH), LC_ALL="C.UTF-8")
    proc = subprocess.run(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)
    if proc.returncode != 0:
        raise DiskError(f"{' '.join(map(str, args))} failed ({proc.returncode}):\n{proc.stdout}")
    return proc.stdout


def _write_partition_table(layout):
    args = ["sgdisk", "--clear", f"--disk-guid={layout.guid}"]
    for p in layout.partitions:
        args += [f"--new={p.number}:{p.first_lba}:{p.last_lba}", f"--typecode={p.number}:{p.type_guid}",
                 f"--change-name={p.number}:{p.name}", f"--partition-guid={p.number}:{p.guid}"]
    _run(args + [layout.image])


def _format_fat(layout, p, partition):
    volume_id = p.guid.replace("-", "")[:8]
    bits = _fat_bits(partition, p.size)
    # mkfs.fat's default clusters leave a small FAT16 volume below the 4085 clusters FAT16 needs.
    cluster = ["-s", "1"] if bits == 16 and p.size < 16 * MIB else []
    _run(["mkfs.fat", "--invariant", "-F", str(bits), *cluster, "-i", volume_id,
          "-n", _label(partition), "-h", str(p.first_lba), f"--offset={p.first_lba}",
          layout.image, str(p.size // 1024)])


def _write_tree(p, files):
    """Writes the partition's files as a host tree with fixed times; returns the sorted relative paths."""
    root = pathlib.Path(p.tree)
    if root.exists():
        shutil.rmtree(root)
    root.mkdir(parents=True)
    seen = {}
    for rel, data in files.items():
        key = rel.lower()  # FAT compares names without case
        if key in seen:
            raise DiskError(f"partition {p.name!r}: {rel!r} and {seen[key]!r} name the same file")
        seen[key] = rel
        target = root / rel
        if target.parent.exists() and not target.parent.is_dir():
            raise DiskError(f"partition {p.name!r}: {rel!r} lies under a file")
        target.parent.mkdir(parents=True, exist_ok=True)
        if target.is_dir():
            raise DiskError(f"partition {p.name!r}: {rel!r} is also a directory")
        target.write_bytes(data)
    for path in sorted(root.rglob("*"), reverse=True):
        os.utime(path, (FIXED_EPOCH, FIXED_EPOCH))
    os.utime(root, (FIXED_EPOCH, FIXED_EPOCH))


def _copy_tree_into_fat(layout, p):
    """Copies the host tree into the volume in sorted order, so the directory layout is the same on every run."""
    target = f"{layout.image}@@{p.offset}"
    root = pathlib.Path(p.tree)
    dirs = sorted(d.relative_to(root).as_posix() for d in root.rglob("*") if d.is_dir())
    if dirs:
        _run(["mmd", "-i", target] + ["::/" + d for d in dirs])
    for d in [""] + dirs:
        here = root / d
        names = sorted(f for f in here.iterdir() if f.is_file())
        if names:
            _run(["mcopy", "-m", "-o", "-i", target] + [str(f) for f in names] + ["::/" + d])


def _resolve_files(partition, resolve):
    files = partition.get("Files", {}) or {}
    if not isinstance(files, dict):
        raise DiskError(f"partition {partition.get('Name')!r}: Files must be a dict")
    out = {}
    for path, spec in files.items():
        data = resolve(spec)
        if not isinstance(data, (bytes, bytearray)):
            raise DiskError(f"file {path!r}: resolver gave {type(data).__name__}, not bytes")
        out[normalize_path(path)] = bytes(data)
    return out


def build(description, image, tree_for, resolve, disk_index=0):
    """Writes `image` (and a tree per FAT partition at tree_for(number)) from `description`.

    resolve(spec) turns a file spec into bytes. Returns the DiskLayout."""
    layout = plan(description, image, disk_index, tree_for)
    resolved = [_resolve_files(part, resolve) if layout.partitions[i].is_fat else None
                for i, part in enumerate(description.get("Partitions", []))]
    contents = []
    for i, part in enumerate(description.get("Partitions", [])):
        p = layout.partitions[i]
        data = resolve(part["Contents"]) if (not p.is_fat and part.get("Contents") is not None) else None
        if data is not None and len(data) > p.size:
            raise DiskError(f"partition {p.name!r}: contents of {len(data)} bytes exceed its {p.size} bytes")
        contents.append(data)

    pathlib.Path(image).parent.mkdir(parents=True, exist_ok=True)
    with open(image, "wb") as f:
        f.truncate(layout.size)  # sparse and zero: raw partitions without contents stay zero
    _write_partition_table(layout)
    for i, part in enumerate(description.get("Partitions", [])):
        p = layout.partitions[i]
        if p.is_fat:
            _format_fat(layout, p, part)
            if p.tree is None:
                with tempfile.TemporaryDirectory() as tmp:
                    p.tree = tmp
                    _write_tree(p, resolved[i])
                    _copy_tree_into_fat(layout, p)
                p.tree = None
            else:
                _write_tree(p, resolved[i])
                _copy_tree_into_fat(layout, p)
        elif contents[i]:
            with open(image, "r+b") as f:
                f.seek(p.offset)
                f.write(contents[i])
    return layout


def inline_spec(spec):
    """Bytes of the specs that need no outside file (Text, Hex, Bytes, Pattern), or None."""
    if not isinstance(spec, dict) or len(spec) != 1:
        raise DiskError(f"a file spec is a dict with one key, not {spec!r}")
    (key, value), = spec.items()
    if key == "Text":
        return str(value).encode("utf-8")
    if key == "Hex":
        try:
            return bytes.fromhex(str(value))
        except ValueError:
            raise DiskError(f"not a hex string: {value!r}") from None
    if key == "Bytes":
        return bytes(value)
    if key == "Pattern":
        # A large file without a large source: the bytes 0 to 255 over and over, for loads that must take time.
        if not isinstance(value, int) or value < 0:
            raise DiskError(f"Pattern takes a size in bytes, not {value!r}")
        return (bytes(range(256)) * (value // 256 + 1))[:value]
    return None


def file_resolver(base_dir, build_dir=None):
    """The usual resolver: Source relative to base_dir, Build relative to build_dir, Text/Hex inline."""
    base = pathlib.Path(base_dir).resolve()

    def resolve(spec):
        data = inline_spec(spec)
        if data is not None:
            return data
        (key, value), = spec.items()
        if key == "Source":
            path = (base / str(value)).resolve()
            if base not in path.parents:
                raise DiskError(f"Source {value!r} lies outside {base}")
        elif key == "Build":
            if build_dir is None:
                raise DiskError(f"file {{'Build': {value!r}}} needs a build directory")
            path = pathlib.Path(build_dir) / str(value)
        else:
            raise DiskError(f"unknown file spec {key!r}")
        if not path.is_file():
            raise DiskError(f"missing file {path}")
        return path.read_bytes()
    return resolve


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("description", help="JSON file with one disk description")
    ap.add_argument("--out", required=True, help="image file to write")
    ap.add_argument("--trees", help="write FAT partition N's tree to PREFIX-pN")
    ap.add_argument("--build", help="directory for {\"Build\": NAME} files")
    ap.add_argument("--disk-index", type=int, default=0, help="index used to derive the GUIDs")
    args = ap.parse_args(argv)
    desc_path = pathlib.Path(args.description)
    description = json.loads(desc_path.read_text())
    tree_for = (lambda n: f"{args.trees}-p{n}") if args.trees else None
    try:
        layout = build(description, args.out, tree_for, file_resolver(desc_path.parent, args.build), args.disk_index)
    except DiskError as e:
        print(f"mkdisk: {e}", file=sys.stderr)
        return 1
    for p in layout.partitions:
        print(f"{p.number}: {p.name!r} {p.kind} {p.guid} at {p.offset:#x}, {p.size // MIB} MiB"
              + (f", tree {p.tree}" if p.tree else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())

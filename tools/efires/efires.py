#!/usr/bin/python3
"""Packs, lists and extracts the login interface's resource archives (.efires).

    efires.py pack OUT.efires INPUT... [--header-word N]
    efires.py list ARCHIVE.efires
    efires.py extract [-C DIR] ARCHIVE.efires [NAME...]

An INPUT is a file (packed under its base name), NAME=PATH (packed under NAME) or a directory (every file in it,
recursively, in byte order of the names, under its path relative to the directory with "/" separators).

Layout, integers little-endian: a 16-bit header word (our format version, 1), a 16-bit entry count, then per
entry a 64-byte NUL-terminated name, a 32-bit data offset from the start of the file and a 32-bit data length;
the data follows the table, packed in entry order. The loader indexes entries up to the first one of length 0, so
the packer refuses empty files; it also refuses more entries than still merge with another archive in the loader.
"""
import argparse
import os
import struct
import sys

HEADER_SIZE = 4
ENTRY_SIZE = 72
NAME_FIELD = 64
FORMAT_VERSION = 1
# The loader merges archives into a table of 1024 slots and fails on the 1024th entry.
MAX_ENTRIES = 1023
MAX_ARCHIVE_SIZE = 0xFFFFFFFF


class ArchiveError(Exception):
    """A malformed archive or an input that cannot be packed; the message says which and why."""


def check_name(name):
    """Refuses names the loader could not hold or that would escape the directory on extraction."""
    if not isinstance(name, str) or not name:
        raise ArchiveError("entry name is empty")
    if any(not 0x20 <= ord(c) <= 0x7E for c in name):
        raise ArchiveError(f"entry name {name!r} holds characters other than printable ASCII")
    if len(name) > NAME_FIELD - 1:
        raise ArchiveError(f"entry name {name!r} is {len(name)} bytes long; at most {NAME_FIELD - 1} fit")
    if "\\" in name or name.startswith("/") or any(part in ("", ".", "..") for part in name.split("/")):
        raise ArchiveError(f"entry name {name!r} is not a relative path of plain '/'-separated components")


def pack(entries, header_word=FORMAT_VERSION):
    """Returns the archive image of entries, a sequence of (name, bytes) in the order they are to be stored."""
    if not 0 <= header_word <= 0xFFFF:
        raise ArchiveError(f"header word {header_word} does not fit in 16 bits")
    entries = list(entries)
    if len(entries) > MAX_ENTRIES:
        raise ArchiveError(f"{len(entries)} entries; an archive holds at most {MAX_ENTRIES}")
    seen = set()
    for name, data in entries:
        check_name(name)
        if name in seen:
            raise ArchiveError(f"entry name {name!r} appears twice")
        seen.add(name)
        if len(data) == 0:
            raise ArchiveError(f"entry {name!r} is empty; a zero length would end the archive's index")
    offset = HEADER_SIZE + ENTRY_SIZE * len(entries)
    total = offset + sum(len(data) for _, data in entries)
    if total > MAX_ARCHIVE_SIZE:
        raise ArchiveError(f"archive would be {total} bytes; offsets are 32-bit")
    table = [struct.pack("<HH", header_word, len(entries))]
    for name, data in entries:
        table.append(struct.pack("<64sII", name.encode("ascii"), offset, len(data)))
        offset += len(data)
    return b"".join(table + [bytes(data) for _, data in entries])


def read(image):
    """Parses an archive image into (header word, [(name, offset, bytes)]), stopping where the loader's index
    stops (the first zero-length entry). Refuses anything that lies outside the image."""
    if len(image) < HEADER_SIZE:
        raise ArchiveError(f"archive is {len(image)} bytes, too short for its {HEADER_SIZE}-byte header")
    header_word, count = struct.unpack_from("<HH", image, 0)
    table_end = HEADER_SIZE + ENTRY_SIZE * count
    if table_end > len(image):
        raise ArchiveError(f"entry table of {count} entries ends at byte {table_end}, past the archive's "
                           f"{len(image)} bytes")
    entries = []
    for i in range(count):
        raw_name, offset, length = struct.unpack_from("<64sII", image, HEADER_SIZE + ENTRY_SIZE * i)
        if length == 0:
            break
        end = raw_name.find(b"\0")
        if end < 0:
            raise ArchiveError(f"entry {i}: name is not NUL-terminated within its {NAME_FIELD} bytes")
        name = raw_name[:end].decode("latin-1")
        if offset >= len(image) or offset + length > len(image):
            raise ArchiveError(f"entry {i} ({name!r}): data at {offset}, {length} bytes, runs past the archive's "
                               f"{len(image)} bytes")
        entries.append((name, offset, image[offset:offset + length]))
    return header_word, entries


def collect_inputs(inputs):
    """Turns command-line inputs into (name, bytes) pairs."""
    entries = []
    for item in inputs:
        name = None
        path = item
        if "=" in item and not os.path.exists(item):
            name, path = item.split("=", 1)
        if os.path.isdir(path) and name is None:
            found = []
            for top, dirs, files in os.walk(path):
                dirs.sort()
                for f in files:
                    full = os.path.join(top, f)
                    found.append((os.path.relpath(full, path).replace(os.sep, "/"), full))
            for rel, full in sorted(found, key=lambda p: p[0].encode()):
                with open(full, "rb") as fh:
                    entries.append((rel, fh.read()))
            continue
        if not os.path.isfile(path):
            raise ArchiveError(f"input {path!r} is not a file or directory")
        with open(path, "rb") as fh:
            entries.append((name if name is not None else os.path.basename(path), fh.read()))
    return entries


def extract(image, directory, names=None):
    """Writes the entries (all, or those named) below directory; returns the names written."""
    _, entries = read(image)
    by_name = {}
    for name, _, data in entries:
        by_name.setdefault(name, data)  # the loader finds the first of duplicates
    wanted = names if names else list(by_name)
    missing = [n for n in wanted if n not in by_name]
    if missing:
        raise ArchiveError("not in the archive: " + ", ".join(missing))
    for name in wanted:
        check_name(name)
        target = os.path.join(directory, *name.split("/"))
        os.makedirs(os.path.dirname(target) or ".", exist_ok=True)
        with open(target, "wb") as fh:
            fh.write(by_name[name])
    return wanted


def main(argv=None):
    parser = argparse.ArgumentParser(description="Pack, list and extract resource archives (.efires).")
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("pack", help="write an archive from files and directories")
    p.add_argument("output")
    p.add_argument("inputs", nargs="+", help="FILE, NAME=FILE or DIRECTORY")
    p.add_argument("--header-word", type=lambda s: int(s, 0), default=FORMAT_VERSION)
    p = sub.add_parser("list", help="print the entries of an archive")
    p.add_argument("archive")
    p = sub.add_parser("extract", help="write an archive's entries as files")
    p.add_argument("archive")
    p.add_argument("names", nargs="*")
    p.add_argument("-C", dest="directory", default=".")
    args = parser.parse_args(argv)
    try:
        if args.command == "pack":
            image = pack(collect_inputs(args.inputs), args.header_word)
            with open(args.output, "wb") as fh:
                fh.write(image)
            return 0
        with open(args.archive, "rb") as fh:
            image = fh.read()
        if args.command == "list":
            header_word, entries = read(image)
            print(f"header word {header_word:#06x}, {len(entries)} entries, {len(image)} bytes")
            for name, offset, data in entries:
                print(f"{offset:10d} {len(data):10d}  {name}")
            return 0
        for name in extract(image, args.directory, args.names):
            print(name)
        return 0
    except BrokenPipeError:  # the reader of a listing went away (| head)
        sys.stderr.close()
        return 0
    except (ArchiveError, OSError) as error:
        print(f"efires: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())

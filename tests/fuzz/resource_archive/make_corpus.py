#!/usr/bin/python3
"""Seeds of the resource-archive target: well-formed archives and the malformed shapes the reader must
survive (an empty entry ending the index, offsets at and past the end, a table cut short, names without a
terminator, duplicate names, lengths running over)."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def archive(entries, count=None, word=1):
    """entries: (name bytes, data bytes, offset override or None, length override or None)."""
    table_end = 4 + 72 * len(entries)
    head = struct.pack("<HH", word, len(entries) if count is None else count)
    table, blob = b"", b""
    for name, data, offset, length in entries:
        field = name[:64].ljust(64, b"\0")
        table += field + struct.pack("<II", table_end + len(blob) if offset is None else offset,
                                     len(data) if length is None else length)
        blob += data
    return head + table + blob


def main():
    out = os.path.join(HERE, "corpus")
    os.makedirs(out, exist_ok=True)
    png = b"\x89PNG\r\n\x1a\n" + b"\0" * 24
    seeds = {
        "plain": archive([(b"transparent.png", png, None, None), (b"tile@2x.png", b"xy", None, None)]),
        "empty-third": archive([(b"a", b"1", None, None), (b"b", b"2", None, None), (b"c", b"", None, None),
                                (b"d", b"4", None, None)]),
        "offsets": archive([(b"at-end", b"", 4 + 72 * 3, 1), (b"far", b"", 0xFFFFFFF0, 16),
                            (b"over", b"abc", None, 0xFFFFFFFF)]),
        "short-table": archive([(b"only", b"z", None, None)], count=900),
        "no-nul": archive([(b"n" * 64, b"q", None, None), (b"ok", b"k", None, None)]),
        "duplicates": archive([(b"same", b"first", None, None), (b"same", b"second", None, None)]),
        "many": archive([(b"f%d" % i, b"%03d" % i, None, None) for i in range(40)]),
        "tiny": b"\x01\x00",
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()

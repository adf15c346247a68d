#!/usr/bin/python3
"""Seeds of the boot-note target: notes laid out as the running system writes them (key length, CRC-32,
candidate addresses), for the harness to point at a planted key or left as they are."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def note(length, crc, addresses):
    return struct.pack("<QQ", length, crc) + b"".join(struct.pack("<Q", a) for a in addresses)


def main():
    out = os.path.join(HERE, "corpus")
    os.makedirs(out, exist_ok=True)
    seeds = {
        "planted-16": b"\1\0" + note(16, 0, [0, 0, 0]),
        "planted-32": b"\1\5" + note(33, 0, [0x1000, 0]),
        "outside-memory": b"\0\0" + note(16, 0x12345678, [0xFFFFFFFFFFFFF000, 0x10, 0x7FFFFFFF0000]),
        "short": b"\0\0" + note(16, 0, [])[:20],
        "bad-length": b"\0\0" + note(24, 0, [0x200000]),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()

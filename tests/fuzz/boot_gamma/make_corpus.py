#!/usr/bin/python3
"""Seeds of the gamma target: "boot-gamma" records for the harness's display (repair bit clear), with curves
of a few points each, an empty curve set, and one whose size field is off by one."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
VENDOR, PRODUCT, SERIAL = 0x4C2D, 0x0A31, 0x01020304


def record(curves, size_error=0, serial=SERIAL):
    points = sum(len(c) for c in curves)
    out = struct.pack("<IIIII", VENDOR, PRODUCT, serial, 26 + 4 * points + size_error, 0)
    for c in curves:
        out += struct.pack("<H", len(c)) + b"".join(struct.pack("<HH", i, o) for i, o in c)
    return out


def main():
    out = os.path.join(HERE, "corpus")
    os.makedirs(out, exist_ok=True)
    gentle = [(0, 0), (0x4000, 0x3000), (0x8000, 0x7000), (0xC000, 0xB800), (0xFFC0, 0xFFFF)]
    seeds = {
        "three-curves": record([gentle, gentle[1:4], [(0x2000, 0x1000)]]),
        "empty-curves": record([[], [], []]),
        "size-off": record([gentle, gentle, gentle], size_error=1),
        "any-serial": record([gentle[:2], gentle[2:], gentle], serial=0),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(b"\0" + data)


if __name__ == "__main__":
    main()

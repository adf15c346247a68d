#!/usr/bin/python3
"""Writes seed SMBIOS structure tables: a firmware-like table (BIOS, system, baseboard, memory devices, end),
one with empty string sets, and one cut inside a string set."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def structure(kind, handle, fields, strings):
    body = struct.pack("<BBH", kind, 4 + len(fields), handle) + fields
    if strings:
        return body + b"".join(s.encode() + b"\0" for s in strings) + b"\0"
    return body + b"\0\0"


BIOS = structure(0, 0, bytes([1, 2, 0, 0, 3, 0]) + bytes(16), ["Velmar", "1.0", "05/01/2024"])
SYSTEM = structure(1, 1, bytes([1, 2, 0, 0]) + bytes(range(16)) + bytes(3), ["Velmar", "Machine"])
BOARD = structure(2, 2, bytes([1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0]), ["Velmar", "SIM-Board-1"])
MEMORY = structure(17, 3, bytes(8) + struct.pack("<H", 0x0400) + bytes([0, 0, 1]) + bytes(23), ["DIMM0"])
END = structure(127, 4, b"", [])

SEEDS = {
    "firmware": BIOS + SYSTEM + BOARD + MEMORY + MEMORY + END,
    "empty_sets": structure(2, 0, bytes(13), []) + END,
    "cut": (BIOS + SYSTEM + BOARD)[:-3],
}

if __name__ == "__main__":
    os.makedirs(os.path.join(HERE, "corpus"), exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(HERE, "corpus", name), "wb") as f:
            f.write(data)

#!/usr/bin/python3
"""Writes seed device paths of the kinds firmware hands the loader: a SATA partition with its file path, a
network boot path, a USB stick, and two instances."""
import os
import struct
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))


def node(kind, sub, body=b""):
    return struct.pack("<BBH", kind, sub, 4 + len(body)) + body


END = node(0x7F, 0xFF)
PCI_ROOT = node(2, 1, struct.pack("<II", 0x0A0341D0, 0))
SATA = PCI_ROOT + node(1, 1, bytes([2, 0x1F])) + node(3, 0x12, struct.pack("<HHH", 0, 0xFFFF, 0))
HD = node(4, 1, struct.pack("<IQQ", 2, 83968, 131072) + uuid.UUID(int=0x1234).bytes_le + bytes([2, 2]))
FILE = node(4, 4, "\\System\\Library\\CoreServices\\quarn.efi".encode("utf-16-le") + b"\0\0")
MAC = PCI_ROOT + node(1, 1, bytes([0, 0x19])) + node(3, 0x0B, bytes.fromhex("525400123456") + bytes(26) + b"\x01")
IPV4 = node(3, 0x0C, bytes(4) + bytes([10, 0, 2, 2]) + struct.pack("<HHH", 0, 69, 17) + b"\0" + bytes(8))
USB = PCI_ROOT + node(1, 1, bytes([0, 0x14])) + node(3, 5, bytes([3, 0]))

SEEDS = {
    "sata_file": SATA + HD + FILE + END,
    "network": MAC + IPV4 + END,
    "usb": USB + HD + END,
    "two_instances": SATA + HD + node(0x7F, 0x01) + USB + END,
}


def main():
    out = os.path.join(HERE, "corpus")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name + ".bin"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()

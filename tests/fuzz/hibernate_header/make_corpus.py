#!/usr/bin/python3
"""Writes seed sleep images as a disk holds them from the image's offset on: one extent, scattered extents
with the map continued after the header area, a preview, and an encrypted range (ciphertext is random; the
plan does not depend on it). Odd first bytes select the block-reader path."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
HEADER_AREA = 4096


def image(extent_lengths=(), gap=0x2000, restore_pages=1, preview=b"", payload=0x3000, encrypted=False,
          reader=False, one_entry_map=False, encrypted_start=None):
    count = max(2, len(extent_lengths) + 1)
    map_size = 16 if one_entry_map else 16 * count
    restore_at = HEADER_AREA + max(0, map_size - 32)
    preview_at = restore_at + restore_pages * 4096
    image1 = preview_at + len(preview) + payload
    image1 = (image1 + 511) // 512 * 512
    plain = bytearray((i * 131 ^ i >> 9) & 0xFF for i in range(image1))
    plain[preview_at:preview_at + len(preview)] = preview
    extents, at, left = [], 0, image1
    for length in list(extent_lengths) + [None]:
        length = left if length is None else length
        extents.append((at, length))
        at += length + gap
        left -= length
    while len(extents) < 2:
        extents.append((0, 0))
    for i, (offset, length) in enumerate(extents[2:]):
        struct.pack_into("<QQ", plain, HEADER_AREA + 16 * i, offset, length)
    header = bytearray(512)
    header[0] = 1 if reader else 0
    struct.pack_into("<QI", header, 8, image1, 0x8000)
    struct.pack_into("<QII", header, 24, 0x167, restore_pages, 0x40)
    struct.pack_into("<I", header, 88, 0x73696D65)
    struct.pack_into("<IIQ", header, 96, 0x30000, 1024, (0xFFFFFF8000000000 + 0x30000 * 4096) >> 12)
    if encrypted:
        struct.pack_into("<Q", header, 120, restore_at if encrypted_start is None else encrypted_start)
        struct.pack_into("<Q", header, 456, image1 - 512)
    struct.pack_into("<Q", header, 128, 0x1C0FFEE5)
    struct.pack_into("<II", header, 136, len(preview), 0)
    struct.pack_into("<II", header, 472, HEADER_AREA, map_size)
    struct.pack_into("<QQQQ", header, 480, extents[0][0], extents[0][1], extents[1][0], extents[1][1])
    plain[0:512] = header
    disk = bytearray(at + 0x1000)
    k = 0
    for offset, length in extents:
        disk[offset:offset + length] = plain[k:k + length]
        k += length
    return bytes(disk)


def preview(lock_time):
    width, height = 8, 4
    rows_at = 84 + 4 * height + 768
    p = bytearray(rows_at + 8 * height)
    struct.pack_into("<IIIII", p, 0, 1, width, height, 4, lock_time)
    for r in range(height):
        struct.pack_into("<I", p, 84 + 4 * r, rows_at + 8 * r)
        struct.pack_into("<II", p, rows_at + 8 * r, 0xFF000000 | width, 0x00C08040)
    return bytes(p)


SEEDS = {
    "one_extent": image(),
    "scattered": image(extent_lengths=(0x1200 + HEADER_AREA, 0x1000, 0x800)),
    "scattered_reader": image(extent_lengths=(0x1200 + HEADER_AREA, 0x1000, 0x800), reader=True),
    "preview": image(preview=preview(1000)),
    "encrypted_preview_reader": image(extent_lengths=(0x2000 + HEADER_AREA,), preview=preview(0), encrypted=True,
                                      reader=True),
    # A map of one entry has nothing after the header area; its encrypted range may start there, not before.
    "one_entry_encrypted": image(one_entry_map=True, encrypted=True),
    "one_entry_encrypted_in_header_area": image(one_entry_map=True, encrypted=True,
                                                encrypted_start=HEADER_AREA - 16),
}


def main():
    out = os.path.join(HERE, "corpus")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name + ".bin"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()

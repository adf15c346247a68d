#!/usr/bin/python3
"""Seeds of the preview target: previews written by the sleep-image builder (several images, runs of both
kinds, a colour table), each behind an options byte for the exact decode with ramps and for the blurred one."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools", "sleepimage"))
import sleepimage  # noqa: E402


def striped(width, height):
    def rows(i):
        return [[(0x010203 * (x + y + i)) & 0xFFFFFF if (x // 3) % 2 else 0x00AA55 for x in range(width)]
                for y in range(height)]
    return rows


def main():
    out = os.path.join(HERE, "corpus")
    os.makedirs(out, exist_ok=True)
    previews = {
        "uniform": sleepimage.uniform_preview(8, 4, 0x336699),
        "striped-two": sleepimage.preview(13, 7, striped(13, 7), count=2),
        "odd-table": sleepimage.preview(5, 3, striped(5, 3), colour_table=bytes(255 - i for i in range(256)) * 3),
    }
    for name, data in previews.items():
        for options, label in ((0x0C, "exact-ramps"), (0x14, "exact-padded"), (0x01, "blurred")):
            with open(os.path.join(out, "%s-%s" % (name, label)), "wb") as f:
                f.write(bytes([options]) + data)


if __name__ == "__main__":
    main()

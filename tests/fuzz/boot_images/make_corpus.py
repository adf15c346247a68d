#!/usr/bin/python3
"""Seeds of the built-in image target: small palette pictures whose planes the project's own LZSS and LZVN
encoders compress (after a host build; VELMAR_HOST_BUILD names it), with and without an alpha plane."""
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
LZCODEC = os.path.join(os.environ.get("VELMAR_HOST_BUILD", os.path.join(ROOT, "build", "host")), "tools", "lzcodec", "lzcodec")


def encode(codec, data):
    with tempfile.TemporaryDirectory() as work:
        src, dst = os.path.join(work, "in"), os.path.join(work, "out")
        with open(src, "wb") as f:
            f.write(data)
        subprocess.run([LZCODEC, "encode", codec, src, dst], check=True)
        with open(dst, "rb") as f:
            return f.read()


def entry(width, height, codec, palette, indices, alpha=None):
    data = encode(codec, bytes(indices))
    alpha_plane = encode(codec, bytes(alpha)) if alpha is not None else b""
    alpha_field = len(alpha_plane) if alpha is not None else 0xFFFF
    return (struct.pack("<BBBBH", width, height, {"lzss": 0, "lzvn": 1}[codec], len(palette) // 3, alpha_field) +
            palette + alpha_plane + data)


def main():
    out = os.path.join(HERE, "corpus")
    os.makedirs(out, exist_ok=True)
    palette = bytes([0, 0, 0, 255, 255, 255, 200, 30, 30, 30, 200, 30])
    w, h = 24, 10
    indices = [(x // 4 + y) % 4 for y in range(h) for x in range(w)]
    alpha = [(x * 11) & 0xFF for y in range(h) for x in range(w)]
    for codec in ("lzss", "lzvn"):
        for name, data in (("opaque", entry(w, h, codec, palette, indices)),
                           ("alpha", entry(w, h, codec, palette, indices, alpha))):
            with open(os.path.join(out, "%s-%s" % (codec, name)), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()

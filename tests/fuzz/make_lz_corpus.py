#!/usr/bin/python3
"""Seeds of the LZSS and LZVN targets: a few inputs compressed by our own encoders, after a host build.

usage: make_lz_corpus.py lzss|lzvn
"""
import os
import subprocess
import sys

FUZZ = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(FUZZ))
LZCODEC = os.path.join(os.environ.get("VELMAR_HOST_BUILD", os.path.join(ROOT, "build", "host")), "tools", "lzcodec", "lzcodec")
SAMPLES = {
    "text": b"the quick brown fox jumps over the lazy dog. " * 40,
    "zeros": bytes(3000),
    "binary": open("/bin/true", "rb").read()[:6000],
    "mixed": bytes(range(256)) * 4 + b"abcabcabcabc" * 50,
}


def main():
    if len(sys.argv) != 2 or sys.argv[1] not in ("lzss", "lzvn"):
        print(__doc__, file=sys.stderr)
        return 2
    codec = sys.argv[1]
    out = os.path.join(FUZZ, codec, "corpus")
    os.makedirs(out, exist_ok=True)
    for name, data in SAMPLES.items():
        src, dst = os.path.join(out, name + ".raw"), os.path.join(out, name)
        with open(src, "wb") as f:
            f.write(data)
        subprocess.run([LZCODEC, "encode", codec, src, dst], check=True)
        os.remove(src)
        capacity = (len(data) + 15) // 16
        with open(dst, "rb") as f:
            body = f.read()
        with open(dst, "wb") as f:
            f.write(bytes([capacity >> 8 & 0xFF, capacity & 0xFF]) + body)


if __name__ == "__main__":
    sys.exit(main())

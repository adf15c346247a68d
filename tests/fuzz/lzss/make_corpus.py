#!/usr/bin/python3
"""Seeds: a few inputs compressed by our own encoders (run from the repository root after a host build)."""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
CODEC = os.path.basename(HERE)
LZCODEC = os.path.join(ROOT, "build", "host", "tools", "lzcodec", "lzcodec")
SAMPLES = {
    "text": b"the quick brown fox jumps over the lazy dog. " * 40,
    "zeros": bytes(3000),
    "binary": open("/bin/true", "rb").read()[:6000],
    "mixed": bytes(range(256)) * 4 + b"abcabcabcabc" * 50,
}


def main():
    out = os.path.join(HERE, "corpus")
    os.makedirs(out, exist_ok=True)
    for name, data in SAMPLES.items():
        src, dst = os.path.join(out, name + ".raw"), os.path.join(out, name)
        with open(src, "wb") as f:
            f.write(data)
        subprocess.run([LZCODEC, "encode", CODEC, src, dst], check=True)
        os.remove(src)
        capacity = (len(data) + 15) // 16
        with open(dst, "rb") as f:
            body = f.read()
        with open(dst, "wb") as f:
            f.write(bytes([capacity >> 8 & 0xFF, capacity & 0xFF]) + body)


if __name__ == "__main__":
    sys.exit(main())

"""Resizes a raw opaque RGB image with Pillow: the independent reference for the loader's scaler.

usage: pillow_resize.py IN WIDTH HEIGHT OUT NEW_WIDTH NEW_HEIGHT FILTER   (FILTER: box, bilinear, bicubic)
"""
import sys

from PIL import Image

FILTERS = {"box": Image.Resampling.BOX, "bilinear": Image.Resampling.BILINEAR, "bicubic": Image.Resampling.BICUBIC}


def main(argv):
    src, w, h, dst, nw, nh, name = argv[1:8]
    with open(src, "rb") as f:
        image = Image.frombytes("RGB", (int(w), int(h)), f.read())
    out = image.resize((int(nw), int(nh)), FILTERS[name])
    with open(dst, "wb") as f:
        f.write(out.tobytes())


if __name__ == "__main__":
    main(sys.argv)

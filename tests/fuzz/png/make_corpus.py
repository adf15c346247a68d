#!/usr/bin/python3
"""Writes seed PNG files with Pillow: each colour type the decoder reads, a palette with
transparency, stored and compressed streams. (Interlaced files come from the unit test, which writes them with libpng.)"""
import io
import os

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))


def png(image, **options):
    out = io.BytesIO()
    image.save(out, "PNG", **options)
    return out.getvalue()


def gradient(mode, size=(23, 17)):
    image = Image.new("RGBA", size)
    image.putdata([(x * 11 % 256, y * 15 % 256, (x * y) % 256, (x + y) * 7 % 256)
                   for y in range(size[1]) for x in range(size[0])])
    return image.convert(mode)


SEEDS = {
    "rgba.png": png(gradient("RGBA")),
    "rgb.png": png(gradient("RGB"), compress_level=0),  # stored blocks
    "gray.png": png(gradient("L"), compress_level=1),
    "gray_alpha.png": png(gradient("LA")),
    "bilevel.png": png(gradient("1")),
    "palette_trns.png": png(gradient("P"), transparency=3),
    "palette_small.png": png(gradient("P").quantize(4), bits=2),
    "gray16.png": png(gradient("L").convert("I")),
}

if __name__ == "__main__":
    os.makedirs(os.path.join(HERE, "corpus"), exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(HERE, "corpus", name), "wb") as f:
            f.write(data)

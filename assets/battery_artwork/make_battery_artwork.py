#!/usr/bin/python3
"""Draws the battery indicator's pictures and packs them into battery.efires.

    make_battery_artwork.py --out DIR [--preview DIR]

Entries: "battery_missing.png", "battery_warning.png", and "battery_charging_N.png" /
"battery_discharging_N.png" for every charge N from 0 to 100 and for 255 (the charge could not be read), each
with its "@2x" variant. The output depends only on this script, the fonts and Pillow.
"""
import argparse
import os
import sys

from PIL import Image, ImageDraw

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "login_artwork"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "efires"))

import efires  # noqa: E402
from artwork_draw import font, png_bytes  # noqa: E402

WIDTH, HEIGHT = 30, 14  # at 1x; the body, its cap and room for the bolt or the mark
UNKNOWN = 255
WHITE = (255, 255, 255, 255)
OUTLINE = (235, 235, 235, 255)
GREEN = (92, 200, 96, 255)
AMBER = (240, 176, 48, 255)
RED = (226, 64, 56, 255)


def body(scale):
    """A transparent canvas with the outlined battery body and its cap; returns (image, draw, inner box)."""
    s = scale
    image = Image.new("RGBA", (WIDTH * s, HEIGHT * s), (0, 0, 0, 0))
    d = ImageDraw.Draw(image)
    left, top, right, bottom = 1 * s, 2 * s, 25 * s, 12 * s
    d.rounded_rectangle((left, top, right, bottom), radius=2 * s, outline=OUTLINE, width=s)
    d.rectangle((right + s, 5 * s, right + 2 * s, 9 * s), fill=OUTLINE)
    return image, d, (left + 2 * s, top + 2 * s, right - 2 * s, bottom - 2 * s)


def level(scale, charge, charging):
    image, d, (x0, y0, x1, y1) = body(scale)
    if charge == UNKNOWN:
        d.text(((x0 + x1) / 2, (y0 + y1) / 2 + scale * 0.5), "?", font=font(9 * scale, bold=True), fill=WHITE,
               anchor="mm")
        return image
    fill_to = x0 + round((x1 - x0) * charge / 100)
    colour = GREEN if charging or charge > 20 else (AMBER if charge > 10 else RED)
    if fill_to > x0:
        d.rectangle((x0, y0, fill_to, y1), fill=colour)
    if charging:
        s = scale
        cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
        bolt = [(cx + 1 * s, cy - 4 * s), (cx - 3 * s, cy + 0.5 * s), (cx - 0.5 * s, cy + 0.5 * s),
                (cx - 1 * s, cy + 4 * s), (cx + 3 * s, cy - 0.5 * s), (cx + 0.5 * s, cy - 0.5 * s)]
        d.polygon(bolt, fill=WHITE, outline=(40, 40, 40, 255))
    return image


def missing(scale):
    image, d, (x0, y0, x1, y1) = body(scale)
    s = scale
    d.line((x0 + 2 * s, y1, x1 - 2 * s, y0), fill=RED, width=max(1, round(1.5 * s)))
    return image


def warning(scale):
    image, d, (x0, y0, x1, y1) = body(scale)
    d.rectangle((x0, y0, x1, y1), fill=RED)
    d.text(((x0 + x1) / 2, (y0 + y1) / 2 + scale * 0.5), "!", font=font(9 * scale, bold=True), fill=WHITE,
           anchor="mm")
    return image


def pictures():
    """{entry name: draw(scale)}"""
    p = {"battery_missing.png": missing, "battery_warning.png": warning}
    for state, charging in (("charging", True), ("discharging", False)):
        for charge in list(range(101)) + [UNKNOWN]:
            p[f"battery_{state}_{charge}.png"] = (lambda c, g: lambda s: level(s, c, g))(charge, charging)
    return p


def entries():
    out = []
    for name, draw in pictures().items():
        stem, ext = os.path.splitext(name)
        out.append((name, draw(1)))
        out.append((f"{stem}@2x{ext}", draw(2)))
    return out


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True)
    parser.add_argument("--preview")
    args = parser.parse_args(argv)
    pictures_made = entries()
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "battery.efires"), "wb") as f:
        f.write(efires.pack([(name, png_bytes(image)) for name, image in pictures_made]))
    if args.preview:
        os.makedirs(args.preview, exist_ok=True)
        for name, image in pictures_made:
            image.save(os.path.join(args.preview, name))


if __name__ == "__main__":
    main()

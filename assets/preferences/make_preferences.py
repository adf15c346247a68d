#!/usr/bin/python3
"""Writes the demo system's preferences for the pre-boot interface: preferences.efires.

    make_preferences.py --out DIR [--show-guest 0|1] [--input-methods 0|1] [--ribbon TEXT | --no-ribbon]

Entries: "preferences_isIMEnabled.int32" and "preferences_showGuest.int32" (4 bytes, the first one used) and,
unless --no-ribbon, "preferences_good_samaritan_message_ribbon.png", the message a finder of the machine
reads (with its "@2x" variant).
"""
import argparse
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "login_artwork"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "efires"))

import efires  # noqa: E402
from artwork_draw import draw_text, font, png_bytes  # noqa: E402
from PIL import Image, ImageDraw  # noqa: E402

RIBBON_TEXT = "If found, please return this computer to the Velmar demo desk."
RIBBON_NAME = "preferences_good_samaritan_message_ribbon.png"


def ribbon(text, scale):
    """A dark rounded band with the message in white, 32 points high."""
    f = font(12 * scale)
    width = round(f.getlength(text) / scale) + 48
    height = 32
    image = Image.new("RGBA", (width * scale, height * scale), (0, 0, 0, 0))
    d = ImageDraw.Draw(image)
    d.rounded_rectangle((2 * scale, 2 * scale, (width - 2) * scale, (height - 4) * scale),
                        radius=(height - 6) * scale // 2, fill=(30, 34, 44, 215), outline=(255, 255, 255, 70),
                        width=scale)
    draw_text(image, (width * scale / 2, (height - 2) * scale / 2), text, f, (255, 255, 255), anchor="mm")
    return image


def flag(value):
    return struct.pack("<I", 1 if value else 0)


def entries(show_guest=False, input_methods=True, ribbon_text=RIBBON_TEXT):
    out = [("preferences_isIMEnabled.int32", flag(input_methods)), ("preferences_showGuest.int32", flag(show_guest))]
    if ribbon_text:
        out.append((RIBBON_NAME, png_bytes(ribbon(ribbon_text, 1))))
        out.append((RIBBON_NAME.replace(".png", "@2x.png"), png_bytes(ribbon(ribbon_text, 2))))
    return out


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True)
    parser.add_argument("--show-guest", type=int, choices=(0, 1), default=0)
    parser.add_argument("--input-methods", type=int, choices=(0, 1), default=1)
    parser.add_argument("--ribbon", default=RIBBON_TEXT)
    parser.add_argument("--no-ribbon", action="store_true")
    args = parser.parse_args(argv)
    os.makedirs(args.out, exist_ok=True)
    made = entries(bool(args.show_guest), bool(args.input_methods), None if args.no_ribbon else args.ribbon)
    with open(os.path.join(args.out, "preferences.efires"), "wb") as f:
        f.write(efires.pack(made))


if __name__ == "__main__":
    main()

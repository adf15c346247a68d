#!/usr/bin/python3
"""Draws the login window's artwork and packs it into resource archives.

    make_login_artwork.py --out DIR [--add NAME=FILE ...] [--preview DIR]

Writes DIR/loginui.efires (the window's pictures at 1x and, named with "@2x", at twice the size, plus every
--add file, for instance the default keyboard layout), DIR/Lucida13.efires (dark glyphs) and
DIR/Lucida13White.efires (light glyphs, for the dark background picture). --preview also writes every picture as
a PNG file for viewing. The output depends only on these sources, the fonts and Pillow, never on the time.
"""
import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "efires"))

import efires  # noqa: E402
from artwork_draw import png_bytes  # noqa: E402
from glyphs import STYLES, glyph_pictures  # noqa: E402
from login_images import pictures  # noqa: E402

LOGIN_ARCHIVE = "loginui.efires"


def double_name(name):
    """The name under which the loader looks for the double-size variant of name."""
    stem, ext = os.path.splitext(name)
    return f"{stem}@2x{ext}"


def render(picture_set):
    """[(entry name, PNG data)] for both scales of every picture, each 1x entry followed by its @2x entry."""
    entries = []
    for name, draw in picture_set.items():
        single, double = draw(1), draw(2)
        if double.size != (2 * single.size[0], 2 * single.size[1]):
            raise SystemExit(f"{name}: the 2x picture is {double.size}, not twice {single.size}")
        entries.append((name, single))
        entries.append((double_name(name), double))
    return entries


def archives(extra=()):
    """{archive file name: [(entry name, picture or bytes)]}"""
    result = {LOGIN_ARCHIVE: render(pictures()) + list(extra)}
    for style in STYLES:
        result[f"{style}.efires"] = render(glyph_pictures(style))
    return result


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True, help="directory for the archives")
    parser.add_argument("--add", action="append", default=[], metavar="NAME=FILE",
                        help="also pack FILE into the login archive as NAME")
    parser.add_argument("--preview", help="directory for the pictures as PNG files")
    args = parser.parse_args(argv)
    extra = []
    for item in args.add:
        name, sep, path = item.partition("=")
        if not sep:
            parser.error(f"--add {item!r} is not NAME=FILE")
        with open(path, "rb") as fh:
            extra.append((name, fh.read()))
    os.makedirs(args.out, exist_ok=True)
    for archive, entries in archives(extra).items():
        packed = [(name, item if isinstance(item, bytes) else png_bytes(item)) for name, item in entries]
        try:
            image = efires.pack(packed)
        except efires.ArchiveError as error:
            raise SystemExit(f"{archive}: {error}")
        # Written whole under a temporary name first, so a stopped build never leaves half an archive.
        target = os.path.join(args.out, archive)
        with open(target + ".tmp", "wb") as fh:
            fh.write(image)
        os.replace(target + ".tmp", target)
        if args.preview:
            folder = os.path.join(args.preview, os.path.splitext(archive)[0])
            os.makedirs(folder, exist_ok=True)
            for name, data in packed:
                with open(os.path.join(folder, name), "wb") as fh:
                    fh.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())

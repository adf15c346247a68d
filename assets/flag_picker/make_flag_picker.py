#!/usr/bin/python3
"""Draws the input-source picker's pictures and packs them with its keyboard layouts into flag_picker.efires.

    make_flag_picker.py --out DIR --layouts DIR [--preview DIR]

The archive holds:
- "flag_picker_indetifier.int32": the archive's identifier (little-endian), compared with the saved state;
- the menu pieces "lumomenu_*.png" (selection, divider, triangles, ticks, the eight shadow pieces);
- for every item N of the menu "flag" (U.S., German, French) and of its submenu "flag_other" (one item per
  keyboard-layout number of the input-source preference, in the loader's table order): "N_<menu>_menu_item.png",
  "N_<menu>_menu_item_sel.png", the flag button "N_<menu>_button_0.png" (normal) and "N_<menu>_button_2.png"
  (pressed), and the layout "N_<menu>.uchr" copied from the built layouts in --layouts;
- the submenu row "flag_others_submenu_item.png" / "flag_others_submenu_item_sel.png".
The output depends only on this script, the layouts, the fonts and Pillow.
"""
import argparse
import os
import struct
import sys

from PIL import Image, ImageDraw, ImageFilter

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "login_artwork"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "efires"))

import efires  # noqa: E402
from artwork_draw import font, png_bytes  # noqa: E402

ARCHIVE = "flag_picker.efires"
IDENTIFIER = 0x464C4701  # raise it whenever the items change, so that saved states of older archives go stale

ROW_W, ROW_H = 220, 22
FLAG_W, FLAG_H = 22, 15
BUTTON_W, BUTTON_H = 30, 20
TEXT = (30, 30, 30, 255)
WHITE = (255, 255, 255, 255)
SELECTION = (58, 110, 216, 255)
SHADOW = 32  # the inset of the shadow frame around the table, as the loader places it

# The keyboard-layout numbers of the input-source preference, in the order of the loader's table.
LAYOUT_NUMBERS = [
    15, 92, -49, 6, 71, 128, 2, 250, 29, 80, 12825, -68, -69, 30776, 30778, 9, 26, 16300, 16302, 16301, 16303,
    30764, -47, 17, -17, -18, 1, 1111, 60, 3, -50, 30763, 30767, -21, 50, -500, 223, 4, 30765, 30761, -501, -51,
    -1200, 12, -12, -13, 30762, 30788, 10, -39, -38, -1201, -19521, 30777, 30779, -66, 8, 87, 224, 7, -15, 18, 19,
    -24, -35, -36, 0, -2, 14999, -31232, -790, 0]
assert len(LAYOUT_NUMBERS) == 72

# Layouts we build, by keyboard-layout number; every other number gets the U.S. layout and its own label.
KNOWN = {0: ("U.S.", "us", "us"), 1: ("French", "french", "fr"), 3: ("German", "german", "de")}
MAIN_ITEMS = [("U.S.", "us", "us"), ("German", "german", "de"), ("French", "french", "fr")]


def flag(kind, w=FLAG_W, h=FLAG_H):
    """A small flag picture; unknown kinds get a grey keyboard badge."""
    image = Image.new("RGBA", (w, h), (0, 0, 0, 0))
    d = ImageDraw.Draw(image)
    if kind == "us":
        for i in range(7):
            y0 = round(i * h / 7)
            y1 = round((i + 1) * h / 7) - 1
            d.rectangle((0, y0, w - 1, y1), fill=(190, 30, 45, 255) if i % 2 == 0 else WHITE)
        d.rectangle((0, 0, w * 9 // 22, h * 8 // 15), fill=(40, 50, 120, 255))
    elif kind == "de":
        for i, colour in enumerate(((0, 0, 0, 255), (221, 0, 0, 255), (255, 206, 0, 255))):
            d.rectangle((0, round(i * h / 3), w - 1, round((i + 1) * h / 3) - 1), fill=colour)
    elif kind == "fr":
        for i, colour in enumerate(((0, 35, 149, 255), WHITE, (237, 41, 57, 255))):
            d.rectangle((round(i * w / 3), 0, round((i + 1) * w / 3) - 1, h - 1), fill=colour)
    else:
        d.rounded_rectangle((0, 0, w - 1, h - 1), radius=3, fill=(120, 120, 128, 255))
        for row in range(3):
            for col in range(5):
                x = 3 + col * 4
                y = 3 + row * 4
                d.rectangle((x, y, x + 2, y + 1), fill=(230, 230, 230, 255))
    d.rectangle((0, 0, w - 1, h - 1), outline=(60, 60, 60, 160))
    return image


def row(label, kind, selected):
    image = Image.new("RGBA", (ROW_W, ROW_H), SELECTION if selected else (0, 0, 0, 0))
    if kind is not None:
        image.alpha_composite(flag(kind), (22, (ROW_H - FLAG_H) // 2))
    d = ImageDraw.Draw(image)
    d.text((52, ROW_H // 2), label, font=font(13), fill=WHITE if selected else TEXT, anchor="lm")
    return image


def button(kind, pressed):
    """The flag button of the top-right corner: the flag on a soft rounded plate."""
    image = Image.new("RGBA", (BUTTON_W, BUTTON_H), (0, 0, 0, 0))
    d = ImageDraw.Draw(image)
    plate = (255, 255, 255, 120) if pressed else (255, 255, 255, 40)
    d.rounded_rectangle((0, 0, BUTTON_W - 1, BUTTON_H - 1), radius=4, fill=plate)
    image.alpha_composite(flag(kind), ((BUTTON_W - FLAG_W) // 2, (BUTTON_H - FLAG_H) // 2))
    return image


def triangle(direction, colour, size=9):
    image = Image.new("RGBA", (size, size), (0, 0, 0, 0))
    d = ImageDraw.Draw(image)
    m = size - 1
    points = {"left": [(m - 1, 0), (m - 1, m), (1, m / 2)], "up": [(0, m - 1), (m, m - 1), (m / 2, 1)],
              "down": [(0, 1), (m, 1), (m / 2, m - 1)]}[direction]
    d.polygon(points, fill=colour)
    return image


def tick(colour, size=11):
    image = Image.new("RGBA", (size, size), (0, 0, 0, 0))
    ImageDraw.Draw(image).line([(1, 6), (4, 9), (10, 1)], fill=colour, width=2)
    return image


def shadow_pieces():
    """The eight pieces of a soft shadow around a rectangle, cut from one blurred frame."""
    full = 3 * SHADOW
    image = Image.new("RGBA", (full, full), (0, 0, 0, 0))
    ImageDraw.Draw(image).rectangle((SHADOW - 6, SHADOW - 4, full - SHADOW + 5, full - SHADOW + 8),
                                    fill=(0, 0, 0, 110))
    image = image.filter(ImageFilter.GaussianBlur(7))
    # Nothing of the shadow under the table itself: the table covers it.
    ImageDraw.Draw(image).rectangle((SHADOW, SHADOW, full - SHADOW - 1, full - SHADOW - 1), fill=(0, 0, 0, 0))

    def cut(x, y):
        return image.crop((x * SHADOW, y * SHADOW, (x + 1) * SHADOW, (y + 1) * SHADOW))
    return {"lumomenu_shadow_top_left.png": cut(0, 0), "lumomenu_shadow_top_center.png": cut(1, 0),
            "lumomenu_shadow_top_right.png": cut(2, 0), "lumomenu_shadow_left.png": cut(0, 1),
            "lumomenu_shadow_right.png": cut(2, 1), "lumomenu_shadow_bottom_left.png": cut(0, 2),
            "lumomenu_shadow_bottom_center.png": cut(1, 2), "lumomenu_shadow_bottom_right.png": cut(2, 2)}


def menu_pieces():
    p = {}
    selection = Image.new("RGBA", (ROW_W, ROW_H), (0, 0, 0, 0))
    ImageDraw.Draw(selection).rounded_rectangle((0, 0, ROW_W - 1, ROW_H - 1), radius=3, fill=SELECTION)
    p["lumomenu_base_selection.png"] = selection
    divider = Image.new("RGBA", (ROW_W - 16, 2), (0, 0, 0, 0))
    ImageDraw.Draw(divider).line([(0, 0), (ROW_W - 17, 0)], fill=(200, 200, 200, 255))
    p["lumomenu_divider_selection.png"] = divider
    for direction in ("left", "down", "up"):
        p[f"lumomenu_triangle_{direction}.png"] = triangle(direction, TEXT)
        p[f"lumomenu_triangle_{direction}_sel.png"] = triangle(direction, WHITE)
    p["lumomenu_tick.png"] = tick(TEXT)
    p["lumomenu_tick_sel.png"] = tick(WHITE)
    p.update(shadow_pieces())
    return p


def other_items():
    """(label, layout file stem, flag kind) for each submenu item, in the loader's table order."""
    items = []
    for number in LAYOUT_NUMBERS:
        if number in KNOWN:
            label, stem, kind = KNOWN[number]
            items.append((f"{label} ({number})", stem, kind))
        else:
            items.append((f"Layout {number}", "us", "other"))
    return items


def entries(layout_dir):
    out = [("flag_picker_indetifier.int32", struct.pack("<I", IDENTIFIER))]
    out += [(name, png_bytes(image)) for name, image in menu_pieces().items()]
    layouts = {}

    def layout(stem):
        if stem not in layouts:
            with open(os.path.join(layout_dir, stem + ".uchr"), "rb") as f:
                layouts[stem] = f.read()
        return layouts[stem]
    for menu, items in (("flag", MAIN_ITEMS), ("flag_other", other_items())):
        for index, (label, stem, kind) in enumerate(items):
            state = f"{index}_{menu}"
            out.append((f"{state}_menu_item.png", png_bytes(row(label, kind, False))))
            out.append((f"{state}_menu_item_sel.png", png_bytes(row(label, kind, True))))
            out.append((f"{state}_button_0.png", png_bytes(button(kind, False))))
            out.append((f"{state}_button_2.png", png_bytes(button(kind, True))))
            out.append((f"{state}.uchr", layout(stem)))
    out.append(("flag_others_submenu_item.png", png_bytes(row("Others", None, False))))
    out.append(("flag_others_submenu_item_sel.png", png_bytes(row("Others", None, True))))
    return out


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True, help="directory for flag_picker.efires")
    parser.add_argument("--layouts", required=True, help="directory of the built .uchr layouts")
    parser.add_argument("--preview", help="directory for the pictures as PNG files")
    args = parser.parse_args(argv)
    made = entries(args.layouts)
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, ARCHIVE), "wb") as f:
        f.write(efires.pack(made))
    if args.preview:
        os.makedirs(args.preview, exist_ok=True)
        for name, data in made:
            if name.endswith(".png"):
                with open(os.path.join(args.preview, name), "wb") as f:
                    f.write(data)


if __name__ == "__main__":
    main()

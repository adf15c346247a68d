#!/usr/bin/python3
"""Draws the boot screen's built-in images and writes them as a C++ table.

Every image is drawn at four times its size and reduced, so the edges are smooth, then quantised to a small
palette whose first entry is exactly the theme's background (the images carry no alpha plane, so their corners
must match the screen fill). The index planes are packed with our own LZVN and LZSS encoders.

    make_boot_images.py [--lzcodec PATH] [--out FILE.cc] [--preview DIR]

Every build runs it (cmake/boot_images.cmake) and compiles the table it writes into the loader; run it by hand
with --preview to look at the pictures.
"""
import argparse
import math
import os
import subprocess
import sys
import tempfile

from PIL import Image, ImageDraw, ImageFont

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
FONT_DIR = "/usr/share/fonts/truetype/dejavu"
SUPERSAMPLE = 4

GREY = (0xBF, 0xBF, 0xBF)
BLACK = (0, 0, 0)

# Foreground colours per theme: the light theme draws dark on the grey background, the black theme light on black.
THEMES = {
    "": {"bg": GREY, "mark": (0x2B, 0x30, 0x38), "accent": (0x4A, 0x6F, 0x9C), "slash": (0x4C, 0x4C, 0x4C),
         "panel": (0xEC, 0xEC, 0xEC), "edge": (0x8E, 0x8E, 0x8E), "text": (0x20, 0x20, 0x20),
         "subtext": (0x50, 0x50, 0x50), "globe": (0x3A, 0x3A, 0x3A)},
    "Black": {"bg": BLACK, "mark": (0xE8, 0xE8, 0xE8), "accent": (0x8F, 0xB4, 0xE0), "slash": (0xD0, 0xD0, 0xD0),
              "panel": (0x26, 0x26, 0x28), "edge": (0x5A, 0x5A, 0x5E), "text": (0xF0, 0xF0, 0xF0),
              "subtext": (0xB4, 0xB4, 0xB4), "globe": (0xD8, 0xD8, 0xD8)},
}


class Canvas:
    """A drawing surface in 1x units, SUPERSAMPLE times finer than the scaled result."""

    def __init__(self, width, height, scale, bg):
        self.width, self.height, self.scale = width, height, scale
        self.k = scale * SUPERSAMPLE
        self.image = Image.new("RGB", (width * self.k, height * self.k), bg)
        self.draw = ImageDraw.Draw(self.image)

    def p(self, x, y):
        return (x * self.k, y * self.k)

    def line(self, points, width, fill):
        pts = [self.p(x, y) for x, y in points]
        w = max(1, round(width * self.k))
        self.draw.line(pts, fill=fill, width=w, joint="curve")
        for x, y in pts[:1] + pts[-1:]:  # round caps
            r = w / 2
            self.draw.ellipse((x - r, y - r, x + r, y + r), fill=fill)

    def disc(self, cx, cy, r, fill):
        x, y = self.p(cx, cy)
        r *= self.k
        self.draw.ellipse((x - r, y - r, x + r, y + r), fill=fill)

    def ring(self, cx, cy, r, width, fill):
        x, y = self.p(cx, cy)
        r *= self.k
        self.draw.ellipse((x - r, y - r, x + r, y + r), outline=fill, width=max(1, round(width * self.k)))

    def rounded(self, box, radius, fill, outline=None, width=0):
        x0, y0 = self.p(box[0], box[1])
        x1, y1 = self.p(box[2], box[3])
        self.draw.rounded_rectangle((x0, y0, x1, y1), radius=radius * self.k, fill=fill, outline=outline,
                                    width=max(0, round(width * self.k)))

    def text(self, cy, words, size, fill, bold=False):
        name = "DejaVuSans-Bold.ttf" if bold else "DejaVuSans.ttf"
        font = ImageFont.truetype(os.path.join(FONT_DIR, name), round(size * self.k))
        left, top, right, bottom = self.draw.textbbox((0, 0), words, font=font)
        x = (self.width * self.k - (right - left)) / 2 - left
        y = cy * self.k - (bottom - top) / 2 - top
        self.draw.text((x, y), words, font=font, fill=fill)

    def result(self):
        return self.image.resize((self.width * self.scale, self.height * self.scale), Image.LANCZOS)


def draw_logo(scale, theme):
    """The Velmar mark: a broad chevron under a floating dot, inside a thin open ring."""
    t = THEMES[theme]
    c = Canvas(84, 103, scale, t["bg"])
    c.disc(42, 15, 10, t["accent"])
    c.line([(12, 38), (42, 94), (72, 38)], 15, t["mark"])
    return c.result()


def draw_circle_slash(scale, theme):
    size = 80 if theme == "Black" else 100
    t = THEMES[theme]
    c = Canvas(size, size, scale, t["bg"])
    r = size * 0.41
    w = size * 0.09
    c.ring(size / 2, size / 2, r + w / 2, w, t["slash"])
    d = r * math.cos(math.pi / 4)
    c.line([(size / 2 - d, size / 2 - d), (size / 2 + d, size / 2 + d)], w, t["slash"])
    return c.result()


def draw_globe_strip(scale, theme):
    """18 frames of a turning wire globe; the meridians repeat every 60 degrees, so frame 17 leads into 0."""
    t = THEMES[theme]
    frames = 18
    c = Canvas(32, 32 * frames, scale, t["bg"])
    r = 13.0
    for f in range(frames):
        cx, cy = 16.0, 16.0 + 32 * f
        c.ring(cx, cy, r + 0.75, 1.5, t["globe"])
        for lat in (-40, 0, 40):  # parallels seen edge-on are straight lines
            y = cy - r * math.sin(math.radians(lat))
            half = r * math.cos(math.radians(lat))
            c.line([(cx - half + 0.8, y), (cx + half - 0.8, y)], 1.1, t["globe"])
        for k in range(6):
            lon = math.radians(f * 60.0 / frames + k * 60.0 - 90.0)
            if math.cos(lon) <= 0.02:
                continue
            pts = []
            for step in range(-18, 19):
                lat = math.radians(step * 5)
                pts.append((cx + r * math.sin(lon) * math.cos(lat), cy - r * math.sin(lat)))
            c.line(pts, 1.1, t["globe"])
    return c.result()


def draw_panic_dialog(scale, theme):
    t = THEMES[theme]
    c = Canvas(460, 285, scale, t["bg"])
    c.rounded((6, 6, 454, 279), 18, t["panel"], t["edge"], 1.5)
    # A restart mark: an open ring with a bar through its gap.
    c.ring(230, 70, 27, 6, t["mark"])
    c.rounded((222, 30, 238, 52), 4, t["panel"])
    c.line([(230, 36), (230, 66)], 6, t["mark"])
    c.text(134, "Your computer was restarted after a problem.", 15.5, t["text"], bold=True)
    c.text(170, "It was automatically rebooted after a kernel panic.", 13.5, t["subtext"])
    c.text(194, "Press a key or wait a few seconds to continue starting up.", 13.5, t["subtext"])
    c.text(240, "Velmar", 12, t["subtext"], bold=True)
    return c.result()


# name, drawing, compression (0 LZSS, 1 LZVN), palette size
IMAGES = [
    ("OrvelLogo", draw_logo, 1, 24),
    ("CircleSlash", draw_circle_slash, 0, 16),
    ("Quillboot", draw_globe_strip, 1, 16),
    ("PanicDialog", draw_panic_dialog, 1, 48),
]


def quantise(image, colours, bg):
    """A palette of at most `colours` entries with the background first and exact, and the index plane."""
    q = image.quantize(colors=colours, method=Image.Quantize.MEDIANCUT, dither=Image.Dither.NONE)
    palette = q.getpalette()[: 3 * colours]
    entries = [tuple(palette[i:i + 3]) for i in range(0, len(palette), 3)]
    indices = list(q.getdata())
    used = sorted(set(indices))
    # The background entry is the one nearest the theme's background; it becomes entry 0 with the exact colour.
    nearest = min(used, key=lambda i: sum((a - b) ** 2 for a, b in zip(entries[i], bg)))
    order = [nearest] + [i for i in used if i != nearest]
    remap = {old: new for new, old in enumerate(order)}
    out_palette = [bg] + [entries[i] for i in order[1:]]
    return out_palette, bytes(remap[i] for i in indices)


def compress(lzcodec, codec, data):
    with tempfile.TemporaryDirectory() as work:
        src, dst = os.path.join(work, "in"), os.path.join(work, "out")
        with open(src, "wb") as f:
            f.write(data)
        subprocess.run([lzcodec, "encode", codec, src, dst], check=True)
        subprocess.run([lzcodec, "decode", codec, dst, src + ".check"], check=True)
        with open(src + ".check", "rb") as f:
            if f.read() != data:
                sys.exit(f"{codec} round trip failed")
        with open(dst, "rb") as f:
            return f.read()


def c_bytes(data, indent="    "):
    rows = []
    for i in range(0, len(data), 20):
        rows.append(indent + ", ".join(f"0x{b:02X}" for b in data[i:i + 20]) + ",")
    return "\n".join(rows)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--lzcodec", default=os.path.join(ROOT, "build", "host", "host-tools", "lzcodec"))
    ap.add_argument("--out", required=True, help="the C++ table to write")
    ap.add_argument("--preview", help="also save each image as a PNG in this directory")
    args = ap.parse_args()

    entries = []
    arrays = []
    for base, draw, compression, colours in IMAGES:
        for theme in ("", "Black"):
            for scale in (1, 2):
                name = base + theme + ("2X" if scale == 2 else "")
                image = draw(scale, theme)
                if args.preview:
                    os.makedirs(args.preview, exist_ok=True)
                    image.save(os.path.join(args.preview, name + ".png"))
                palette, plane = quantise(image, colours, THEMES[theme]["bg"])
                packed = compress(args.lzcodec, "lzvn" if compression else "lzss", plane)
                ident = "k" + name
                arrays.append(f"const UINT8 {ident}Data[] = {{\n{c_bytes(packed)}\n}};\n")
                arrays.append(f"const UINT8 {ident}Clut[] = {{\n{c_bytes(bytes(v for e in palette for v in e))}\n}};\n")
                entries.append((name, image.width, image.height, compression, ident, len(packed), 3 * len(palette)))
                print(f"{name:20} {image.width:4} x {image.height:<5} {len(palette):3} colours "
                      f"{len(plane):7} -> {len(packed):6} bytes")

    out = [
        "// Generated at build time by assets/boot_images/make_boot_images.py; edit the artwork there.",
        '#include "graphics/boot_images.h"',
        "",
        "namespace {",
        "",
        *arrays,
        "}  // namespace",
        "",
        f"constinit BootImage gBootImageTable[kBootImageCount] = {{",
    ]
    for i, (name, w, h, comp, ident, size, clut) in enumerate(entries):
        nxt = f"&gBootImageTable[{i + 1}]" if i + 1 < len(entries) else "nullptr"
        out.append(f'    {{{nxt}, "{name}", {w}, {h}, {comp}, {ident}Data, {size}, nullptr, 0, {ident}Clut, {clut}}},')
    out += ["};", ""]
    with open(args.out, "w") as f:
        f.write("\n".join(out))


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Login pictures of users: each user's "EFILoginGraphics" archive (the tile pictures with the user's name
rendered under a round avatar, and an optional password hint), the static archives of the kinds without
pictures of their own (the unknown user, the disk password, the guest) and the boot logo.

Every picture is drawn at 1x and, named "NAME@2x.png", at twice the size, with Pillow and the DejaVu fonts.
Drawing is deterministic: the same input gives the same bytes.
"""

import hashlib
import io
import os
import sys

from PIL import Image, ImageDraw, ImageFont

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "efires"))
import efires  # noqa: E402

FONT_DIR = "/usr/share/fonts/truetype/dejavu"
SUPERSAMPLE = 4

# Tile geometry in 1x units: the avatar disc above the name.
TILE_WIDTH = 120
TILE_HEIGHT = 140
DISC = 88
BACK_SIZE = 24

INK = (250, 251, 253)
NAME_INK = (38, 43, 52)  # the name sits on the screen's light grey
RING = (255, 255, 255)
RING_SELECTED = (64, 132, 214)

AVATARS = ("avatar.png", "avatar_pressed.png", "avatar_sel.png", "avatar_sel_pressed.png")
LOGGED_IN_AVATARS = ("avatar_loggedin.png", "avatar_loggedin_pressed.png", "avatar_sel_loggedin.png",
                     "avatar_sel_loggedin_pressed.png")

STATIC_ARCHIVES = ("unknown_userUI.efires", "disk_passwordUI.efires", "guest_userUI.efires")
LOGO_ARCHIVE = "orvelLogo.efires"


def _font(size, bold=False):
    return ImageFont.truetype(os.path.join(FONT_DIR, "DejaVuSans-Bold.ttf" if bold else "DejaVuSans.ttf"), size)


def _png(image):
    out = io.BytesIO()
    image.save(out, "PNG", optimize=True)
    return out.getvalue()


def colour_for(name):
    """A calm colour picked from the name, so that each user keeps theirs."""
    palette = [(88, 132, 196), (96, 160, 140), (178, 112, 150), (204, 140, 82), (120, 118, 190), (86, 150, 172)]
    return palette[hashlib.sha256(name.encode("utf-8")).digest()[0] % len(palette)]


def _initials(name):
    words = [w for w in name.replace("-", " ").split() if w]
    if not words:
        return "?"
    return (words[0][0] + (words[1][0] if len(words) > 1 else "")).upper()


def _fit(draw, text, size, width, bold=False):
    """The largest font not above size in which text fits width, and the text (cut with an ellipsis if even
    the smallest does not fit)."""
    while size > 8:
        f = _font(size, bold)
        if draw.textlength(text, font=f) <= width:
            return f, text
        size -= 1
    f = _font(8, bold)
    while text and draw.textlength(text + "\u2026", font=f) > width:
        text = text[:-1]
    return f, text + "\u2026"


def avatar_picture(name, scale, pressed=False, selected=False, logged_in=False, glyph=None, colour=None):
    """One tile picture: a shaded disc with the initials (or a glyph text) and the name below it."""
    k = scale * SUPERSAMPLE
    w, h = TILE_WIDTH * k, TILE_HEIGHT * k
    big = Image.new("RGBA", (w, h), (0, 0, 0, 0))
    d = ImageDraw.Draw(big)
    base = colour or colour_for(name)
    if pressed:
        base = tuple(max(0, c - 36) for c in base)
    cx, top = w // 2, 6 * k
    r = DISC * k // 2
    # Soft shadow, then the disc with a light top half, then its ring.
    for i in range(6, 0, -1):
        d.ellipse((cx - r - i * k // 2, top + 3 * k - i * k // 2, cx + r + i * k // 2, top + 2 * r + 3 * k + i * k // 2),
                  fill=(0, 0, 0, 10))
    d.ellipse((cx - r, top, cx + r, top + 2 * r), fill=base + (255,))
    d.chord((cx - r, top, cx + r, top + 2 * r), 180, 360, fill=tuple(min(255, c + 22) for c in base) + (255,))
    ring = RING_SELECTED if selected else RING
    d.ellipse((cx - r, top, cx + r, top + 2 * r), outline=ring + (255,), width=(3 if selected else 2) * k)
    if logged_in:
        # A small dot at the lower right marks the last user to log in.
        dr = 7 * k
        dx, dy = cx + int(r * 0.7), top + int(r * 1.7)
        d.ellipse((dx - dr, dy - dr, dx + dr, dy + dr), fill=(90, 200, 120, 255), outline=(255, 255, 255, 255), width=k)
    small = big.resize((TILE_WIDTH * scale, TILE_HEIGHT * scale), Image.LANCZOS)

    # Text at the final size: the font's own anti-aliasing is sharper than a reduced rendering.
    t = ImageDraw.Draw(small)
    label = glyph if glyph is not None else _initials(name)
    f = _font(int(34 * scale) if len(label) <= 2 else int(22 * scale), bold=True)
    disc_cy = (6 + DISC // 2) * scale
    t.text((TILE_WIDTH * scale // 2, disc_cy), label, font=f, fill=INK + (255,), anchor="mm")
    f, shown = _fit(t, name, 13 * scale, (TILE_WIDTH - 8) * scale, bold=True)
    ny = (6 + DISC + 20) * scale
    t.text((TILE_WIDTH * scale // 2, ny), shown, font=f, fill=NAME_INK + (255,), anchor="mm")
    return small


def back_picture(scale, pressed):
    k = scale * SUPERSAMPLE
    s = BACK_SIZE * k
    big = Image.new("RGBA", (s, s), (0, 0, 0, 0))
    d = ImageDraw.Draw(big)
    d.ellipse((0, 0, s - 1, s - 1), fill=(28, 32, 40, 200 if pressed else 140))
    m = s // 2
    d.line([(m + 3 * k, m - 5 * k), (m - 3 * k, m), (m + 3 * k, m + 5 * k)], fill=(255, 255, 255, 255), width=2 * k)
    return big.resize((BACK_SIZE * scale, BACK_SIZE * scale), Image.LANCZOS)


def text_picture(text, scale, width=300):
    """A password hint: dark text on a transparent ground, wrapped to width 1x units."""
    f = _font(12 * scale)
    probe = ImageDraw.Draw(Image.new("RGBA", (1, 1)))
    lines, line = [], ""
    for word in text.split():
        trial = (line + " " + word).strip()
        if line and probe.textlength(trial, font=f) > width * scale:
            lines.append(line)
            line = word
        else:
            line = trial
    lines.append(line)
    step = 16 * scale
    image = Image.new("RGBA", (width * scale, step * len(lines) + 4 * scale), (0, 0, 0, 0))
    d = ImageDraw.Draw(image)
    for i, l in enumerate(lines):
        d.text((width * scale // 2, i * step + 2 * scale), l, font=f, fill=(38, 43, 52, 255), anchor="ma")
    return image


def _both_scales(entries, name, draw, dense=True):
    entries.append((name, _png(draw(1))))
    if dense:
        stem, ext = os.path.splitext(name)
        entries.append((stem + "@2x" + ext, _png(draw(2))))


def tile_entries(name, glyph=None, colour=None, backs=False, dense=True):
    entries = []
    for logged_in, names in ((False, AVATARS), (True, LOGGED_IN_AVATARS)):
        for i, n in enumerate(names):
            _both_scales(entries, n, lambda s, i=i, li=logged_in: avatar_picture(
                name, s, pressed=i in (1, 3), selected=i in (2, 3), logged_in=li, glyph=glyph, colour=colour), dense)
    if backs:
        _both_scales(entries, "avatar_back_up.png", lambda s: back_picture(s, False))
        _both_scales(entries, "avatar_back_down.png", lambda s: back_picture(s, True))
    return entries


def user_archive(name, hint=None, dense=False):
    """The "EFILoginGraphics" archive of one user. It travels inside the encrypted description, so by default
    it holds the 1x pictures only; the loader doubles them on a double-density screen."""
    entries = tile_entries(name, dense=dense)
    if hint:
        _both_scales(entries, "password_hint.png", lambda s: text_picture(hint, s), dense)
    return efires.pack(entries)


def static_archives():
    """{file name: archive bytes} of the kinds that have no pictures of their own."""
    grey = (128, 134, 146)
    return {
        "unknown_userUI.efires": efires.pack(tile_entries("Other User", glyph="?", colour=grey, backs=True)),
        "disk_passwordUI.efires": efires.pack(tile_entries("Disk Password", glyph="\u25a3", colour=(110, 120, 136))),
        "guest_userUI.efires": efires.pack(tile_entries("Guest User", glyph="G", colour=(150, 150, 160))),
    }


def logo_picture(scale, light):
    """The boot logo: an abstract mark of two crossing arcs, light on black or dark grey on grey."""
    k = scale * SUPERSAMPLE
    s = 72 * k
    big = Image.new("RGBA", (s, s), (0, 0, 0, 0))
    d = ImageDraw.Draw(big)
    ink = (236, 238, 242, 255) if light else (70, 74, 82, 255)
    d.ellipse((4 * k, 4 * k, s - 4 * k, s - 4 * k), outline=ink, width=5 * k)
    d.polygon([(20 * k, 22 * k), (36 * k, 54 * k), (52 * k, 22 * k), (44 * k, 22 * k), (36 * k, 40 * k), (28 * k, 22 * k)],
              fill=ink)
    return big.resize((72 * scale, 72 * scale), Image.LANCZOS)


def logo_archive():
    entries = []
    _both_scales(entries, "orvelLogo_orvel.png", lambda s: logo_picture(s, True))
    _both_scales(entries, "orvelLogo_orvel_gray.png", lambda s: logo_picture(s, False))
    return efires.pack(entries)


CURSOR_NAME = "PointerCursor"


def cursor_picture(scale):
    """The pointer: a white arrow with a dark rim; its hot spot is near the top left corner."""
    k = scale * SUPERSAMPLE
    w, h = 16, 24
    big = Image.new("RGBA", (w * k, h * k), (0, 0, 0, 0))
    d = ImageDraw.Draw(big)
    arrow = [(2, 1), (2, 19), (6.5, 15), (9.5, 22), (12, 21), (9, 14), (15, 14)]
    d.polygon([(x * k, y * k) for x, y in arrow], fill=(255, 255, 255, 255), outline=(20, 20, 24, 255))
    d.line([(x * k, y * k) for x, y in arrow + arrow[:1]], fill=(20, 20, 24, 255), width=max(1, k))
    return big.resize((w * scale, h * scale), Image.LANCZOS)


def guid_list(entries):
    """The "GuidList" table: 80-byte entries of a GUID (uuid.UUID, stored in EFI byte order) and a UTF-16 name
    of at most 31 units, ended by an empty entry."""
    out = bytearray()
    for guid, name in entries:
        units = name.encode("utf-16-le")
        if not name or len(units) > 62:
            raise ValueError(f"GuidList name {name!r} must have 1 to 31 units")
        out += guid.bytes_le + units + bytes(64 - len(units))
    return bytes(out + bytes(80))


def firmware_pictures(settings):
    """{GUID text: bytes} of the firmware files the login window reads: the pointer picture, its double-size
    variant named "<name>_2x", and the GuidList that names the picture."""
    cursor = settings.guid("kOrvelPointerCursorPictureGuid")
    return {str(cursor): _png(cursor_picture(1)),
            str(settings.name_guid((CURSOR_NAME + "_2x").encode())): _png(cursor_picture(2)),
            str(settings.name_guid(b"GuidList")): guid_list([(cursor, CURSOR_NAME)])}

"""Character glyph pictures for the password fields that show what is typed.

One picture per character code, named by the code in decimal ("65.png" for "A"), a selected variant
("65_sel.png") drawn over the selection colour, and "?.png" for codes the archive lacks. Every glyph is as tall
as the field (17 units) with a common baseline and as wide as its advance, so the field can lay glyphs side by
side. The 2x glyph is exactly twice the 1x size.
"""
import math

from PIL import Image, ImageDraw

from artwork_draw import INK, WHITE, Canvas, font, rgba

FIELD_HEIGHT = 17
FONT_SIZE = 13
# Printable ASCII and the printable half of Latin-1: every unit a password may hold on our keyboard layouts.
CHARACTER_CODES = list(range(0x20, 0x7F)) + list(range(0xA0, 0x100))

STYLES = {
    # archive name: (glyph colour, selected glyph colour)
    "Lucida13": (INK, WHITE),
    "Lucida13White": (WHITE, (214, 228, 250)),
}


def _baseline(scale):
    ascent, descent = font(FONT_SIZE * scale).getmetrics()
    return round((FIELD_HEIGHT * scale - (ascent + descent)) / 2 + ascent)


def advance(code):
    """Width in 1x units, wide enough for the glyph at either scale."""
    ch = chr(code)
    return max(1, math.ceil(max(font(FONT_SIZE).getlength(ch), font(2 * FONT_SIZE).getlength(ch) / 2) - 0.25))


def glyph(code, colour, scale):
    image = Image.new("RGBA", (advance(code) * scale, FIELD_HEIGHT * scale), (0, 0, 0, 0))
    ImageDraw.Draw(image).text((0, _baseline(scale)), chr(code), font=font(FONT_SIZE * scale), fill=rgba(colour),
                               anchor="ls")
    return image


def missing_glyph(colour, scale):
    """A hollow box, the usual sign for a character that cannot be shown."""
    width = 8
    c = Canvas(width, FIELD_HEIGHT, scale)
    top = (FIELD_HEIGHT - 10) / 2
    c.fill(c.ring(1, top, width - 1, top + 10, 1.2, 1.1), colour)
    return c.finish()


def glyph_pictures(style):
    """{1x entry name: function of the scale} for one glyph archive."""
    normal, selected = STYLES[style]
    p = {}
    for code in CHARACTER_CODES:
        p[f"{code}.png"] = lambda scale, code=code: glyph(code, normal, scale)
        p[f"{code}_sel.png"] = lambda scale, code=code: glyph(code, selected, scale)
    p["?.png"] = lambda scale: missing_glyph(normal, scale)
    return p

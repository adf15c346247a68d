"""Drawing helpers for the login artwork: supersampled shapes, soft shadows, gradients and text.

Every picture is described in 1x units and drawn at scale 1 or 2. Shapes are drawn SUPERSAMPLE times finer and
reduced with a box filter, so their edges are anti-aliased; text is drawn at the final size, where the font's
own anti-aliasing is sharper than a reduced rendering.
"""
import io
import os

from PIL import Image, ImageDraw, ImageFilter, ImageFont

FONT_DIR = "/usr/share/fonts/truetype/dejavu"
SUPERSAMPLE = 4

# One palette for the whole login screen.
INK = (38, 43, 52)            # text on light panels
INK_SOFT = (92, 99, 112)      # secondary text, icons on light panels
ACCENT = (64, 132, 214)       # focus rings, primary buttons
ACCENT_DEEP = (40, 98, 178)   # pressed primary buttons
PANEL = (250, 251, 253)       # popover body
PANEL_EDGE = (206, 211, 219)
WHITE = (255, 255, 255)
CHARCOAL = (28, 32, 40)       # translucent discs behind the screen's icons
SHADOW = (0, 0, 0)
PLACEHOLDER = (134, 141, 153)

_fonts = {}


def font(size, bold=False):
    key = (size, bold)
    if key not in _fonts:
        name = "DejaVuSans-Bold.ttf" if bold else "DejaVuSans.ttf"
        _fonts[key] = ImageFont.truetype(os.path.join(FONT_DIR, name), size)
    return _fonts[key]


def rgba(colour, alpha=255):
    return tuple(colour[:3]) + (alpha,)


class Canvas:
    """A transparent picture of width x height 1x units at the given scale, drawn supersampled."""

    def __init__(self, width, height, scale):
        self.width, self.height, self.scale = width, height, scale
        self.k = scale * SUPERSAMPLE
        self.image = Image.new("RGBA", (width * self.k, height * self.k), (0, 0, 0, 0))

    def box(self, x0, y0, x1, y1):
        return (round(x0 * self.k), round(y0 * self.k), round(x1 * self.k) - 1, round(y1 * self.k) - 1)

    def pt(self, x, y):
        return (x * self.k, y * self.k)

    def _layer(self):
        return Image.new("RGBA", self.image.size, (0, 0, 0, 0))

    def _mask(self, shape):
        mask = Image.new("L", self.image.size, 0)
        shape(ImageDraw.Draw(mask), 255)
        return mask

    def fill(self, shape, colour, alpha=255, gradient=None):
        """Fills shape (a function of (draw, fill)) with a colour, or a vertical gradient (top, bottom) of colours
        between the shape's rows y0 and y1 given in 1x units as gradient[2:4]."""
        mask = self._mask(shape)
        if gradient:
            top, bottom, y0, y1 = gradient
            layer = vertical_gradient(self.image.size, top, bottom, y0 * self.k, y1 * self.k)
        else:
            layer = Image.new("RGBA", self.image.size, rgba(colour))
        if alpha != 255:
            mask = mask.point(lambda v: v * alpha // 255)
        layer.putalpha(mask)  # colour and gradient layers are opaque: the mask is the coverage
        self.image.alpha_composite(layer)

    def shadow(self, shape, blur, alpha, dy=0, colour=SHADOW):
        """A soft shadow (or, in another colour, a glow) of shape, blurred by blur 1x units and moved down by dy."""
        mask = self._mask(shape)
        if dy:
            moved = Image.new("L", mask.size, 0)
            moved.paste(mask, (0, round(dy * self.k)))
            mask = moved
        mask = mask.filter(ImageFilter.GaussianBlur(blur * self.k))
        layer = Image.new("RGBA", self.image.size, rgba(colour))
        layer.putalpha(mask.point(lambda v: v * alpha // 255))
        self.image.alpha_composite(layer)

    # Shape builders: each returns a function of (draw, fill).
    def rounded(self, x0, y0, x1, y1, radius):
        return lambda d, f: d.rounded_rectangle(self.box(x0, y0, x1, y1), radius=round(radius * self.k), fill=f)

    def ellipse(self, x0, y0, x1, y1):
        return lambda d, f: d.ellipse(self.box(x0, y0, x1, y1), fill=f)

    def polygon(self, points):
        return lambda d, f: d.polygon([self.pt(x, y) for x, y in points], fill=f)

    def stroke(self, points, width, round_caps=True):
        def draw(d, f):
            pts = [self.pt(x, y) for x, y in points]
            w = max(1, round(width * self.k))
            d.line(pts, fill=f, width=w, joint="curve")
            if round_caps:
                r = w / 2
                for x, y in (pts[0], pts[-1]):
                    d.ellipse((x - r, y - r, x + r, y + r), fill=f)
        return draw

    def arc(self, x0, y0, x1, y1, start, end, width):
        return lambda d, f: d.arc(self.box(x0, y0, x1, y1), start, end, fill=f, width=max(1, round(width * self.k)))

    def ring(self, x0, y0, x1, y1, radius, width):
        """The outline of a rounded rectangle, width 1x units wide, lying inside the box."""
        def draw(d, f):
            d.rounded_rectangle(self.box(x0, y0, x1, y1), radius=round(radius * self.k), fill=f)
            w = width
            d.rounded_rectangle(self.box(x0 + w, y0 + w, x1 - w, y1 - w), radius=round(max(0, radius - w) * self.k),
                                fill=0)
        return draw

    def finish(self):
        return self.image.resize((self.width * self.scale, self.height * self.scale), Image.Resampling.BOX)


def vertical_gradient(size, top, bottom, y0=0, y1=None):
    """An opaque RGBA image whose rows run from top (at y0) to bottom (at y1) colours."""
    width, height = size
    y1 = height if y1 is None else y1
    column = Image.new("RGBA", (1, height))
    span = max(1, y1 - y0)
    for y in range(height):
        t = min(1.0, max(0.0, (y - y0) / span))
        column.putpixel((0, y), tuple(round(a + (b - a) * t) for a, b in zip(top, bottom)) + (255,))
    return column.resize(size, Image.Resampling.NEAREST)


def fade_alpha(image, envelope_x=None, envelope_y=None):
    """Multiplies the picture's transparency plane by envelopes of the column and row position (0..1 each)."""
    width, height = image.size
    alpha = image.getchannel("A")
    ex = [envelope_x((x + 0.5) / width) if envelope_x else 1.0 for x in range(width)]
    ey = [envelope_y((y + 0.5) / height) if envelope_y else 1.0 for y in range(height)]
    data = list(alpha.getdata())
    alpha.putdata([round(v * ex[i % width] * ey[i // width]) for i, v in enumerate(data)])
    image.putalpha(alpha)
    return image


def text_size(text, fnt):
    left, top, right, bottom = fnt.getbbox(text)
    return right, bottom


def draw_text(image, xy, text, fnt, colour, anchor="la"):
    ImageDraw.Draw(image).text(xy, text, font=fnt, fill=rgba(colour), anchor=anchor)


def wrap(text, fnt, width):
    """Breaks text into lines no wider than width pixels."""
    lines, line = [], ""
    for word in text.split():
        candidate = f"{line} {word}".strip()
        if line and fnt.getlength(candidate) > width:
            lines.append(line)
            line = word
        else:
            line = candidate
    if line:
        lines.append(line)
    return lines


def png_bytes(image):
    """PNG data of an RGBA picture; no text chunks or times, so equal pictures give equal bytes."""
    out = io.BytesIO()
    image.save(out, format="PNG", optimize=False, compress_level=9)
    return out.getvalue()

"""The pictures of the login archive: frames, buttons, arrows, popover pieces, messages and small signs.

Each picture is a function of the scale (1 or 2) returning an RGBA image; the 2x picture is exactly twice the
1x size. The pictures lie either on the screen's own background (mid grey, a theme colour, or the dark
background picture) or on the light popover panel. Those on the screen use translucent glass and white signs
with soft dark shadows, which read on light and dark backgrounds alike.
"""
import math

from PIL import Image

from artwork_draw import (ACCENT, ACCENT_DEEP, CHARCOAL, INK, INK_SOFT, PANEL, PANEL_EDGE, PLACEHOLDER, WHITE,
                          Canvas, draw_text, fade_alpha, font, rgba, vertical_gradient, wrap)

# Frames: the three field frames share one look; plain and focus frames have equal sizes so the window can swap
# one for the other. A 3-unit margin around the pill holds the focus glow.
FIELD_FRAME = (172, 30)
RECOVERY_FRAME = (340, 47)
GLOW = 3


def _lighter(colour, amount):
    return tuple(round(c + (255 - c) * amount) for c in colour)


def field_frame(size, focus=False, key_sign=False):
    width, height = size

    def picture(scale):
        c = Canvas(width, height, scale)
        x0, y0, x1, y1 = GLOW, GLOW, width - GLOW, height - GLOW
        radius = min(12, (y1 - y0) / 2)
        pill = c.rounded(x0, y0, x1, y1, radius)
        c.shadow(pill, 1.2, 45, dy=0.6)
        c.fill(pill, WHITE, alpha=105)
        c.fill(c.ring(x0, y0, x1, y1, radius, 1), WHITE, alpha=160)
        if focus:
            c.shadow(c.ring(x0 - 2, y0 - 2, x1 + 2, y1 + 2, radius + 2, 2.2), 1.0, 170, colour=ACCENT)
            c.fill(c.ring(x0 - 1.5, y0 - 1.5, x1 + 1.5, y1 + 1.5, radius + 1.5, 1.8), ACCENT, alpha=235)
        if key_sign:
            cy = height / 2
            bow = c.ring(x0 + 6, cy - 4, x0 + 14, cy + 4, 4, 1.6)
            c.shadow(bow, 0.8, 90, dy=0.5)
            c.fill(bow, WHITE, alpha=220)
            c.fill(c.stroke([(x0 + 13, cy), (x0 + 21, cy), (x0 + 21, cy + 3)], 1.6), WHITE, alpha=220)
            c.fill(c.stroke([(x0 + 18, cy), (x0 + 18, cy + 2.5)], 1.6), WHITE, alpha=220)
        return c.finish()
    return picture


def placeholder(text):
    """Grey text with 20 px of clear space before it: the field draws its placeholder 20 px left of itself."""
    lead, height = 20, 17
    f1, f2 = font(12), font(24)
    width = lead + math.ceil(max(f1.getlength(text), f2.getlength(text) / 2)) + 2

    def picture(scale):
        image = Image.new("RGBA", (width * scale, height * scale), (0, 0, 0, 0))
        draw_text(image, (lead * scale, height * scale / 2), text, font(12 * scale), PLACEHOLDER, anchor="lm")
        return image
    return picture


def disc_button(size, glyph, pressed=False, primary=False):
    """A round button: glass or accent disc with a white sign drawn by glyph(canvas, cx, cy, r)."""
    def picture(scale):
        c = Canvas(size, size, scale)
        m = 2
        disc = c.ellipse(m, m, size - m, size - m)
        c.shadow(disc, 1.4, 90, dy=0.8)
        if primary:
            top, bottom = (ACCENT_DEEP, _darker(ACCENT_DEEP, 0.2)) if pressed else (_lighter(ACCENT, 0.15), ACCENT_DEEP)
            c.fill(disc, None, gradient=(top, bottom, m, size - m))
            c.fill(c.ring(m, m, size - m, size - m, (size - 2 * m) / 2, 1), WHITE, alpha=70)
        else:
            c.fill(disc, CHARCOAL, alpha=175 if pressed else 105)
            c.fill(c.ring(m, m, size - m, size - m, (size - 2 * m) / 2, 1), WHITE, alpha=90 if pressed else 70)
        glyph(c, size / 2, size / 2, (size - 2 * m) / 2, 200 if pressed and not primary else 255)
        return c.finish()
    return picture


def _darker(colour, amount):
    return tuple(round(c * (1 - amount)) for c in colour)


def _sign(c, shape, alpha):
    c.shadow(shape, 0.7, 80, dy=0.5)
    c.fill(shape, WHITE, alpha=alpha)


def power_sign(c, cx, cy, r, alpha):
    s = r * 0.5
    _sign(c, c.arc(cx - s, cy - s, cx + s, cy + s, 300, 240, 2.0), alpha)
    _sign(c, c.stroke([(cx, cy - s - 1.5), (cx, cy - 1)], 2.0), alpha)


def restart_sign(c, cx, cy, r, alpha):
    s = r * 0.5
    _sign(c, c.arc(cx - s, cy - s, cx + s, cy + s, 330, 265, 2.0), alpha)
    _sign(c, c.polygon([(cx + 3.5, cy - s), (cx - 1.5, cy - s - 3.8), (cx - 1.5, cy - s + 3.8)]), alpha)


def arrow_sign(direction):
    def sign(c, cx, cy, r, alpha):
        d = 1 if direction > 0 else -1
        s = r * 0.42
        _sign(c, c.stroke([(cx - d * s, cy), (cx + d * s, cy)], 2.0), alpha)
        _sign(c, c.stroke([(cx + d * (s - 4.2), cy - 4.2), (cx + d * s, cy), (cx + d * (s - 4.2), cy + 4.2)], 2.0),
              alpha)
    return sign


def chevron_sign(direction):
    def sign(c, cx, cy, r, alpha):
        d = 1 if direction > 0 else -1
        s = r * 0.32
        _sign(c, c.stroke([(cx - d * s * 0.6, cy - s * 1.4), (cx + d * s * 0.8, cy),
                           (cx - d * s * 0.6, cy + s * 1.4)], 2.2), alpha)
    return sign


def hint_button(pressed):
    size = 18

    def picture(scale):
        c = Canvas(size, size, scale)
        disc = c.ellipse(1, 1, size - 1, size - 1)
        c.fill(disc, ACCENT if pressed else WHITE, alpha=255 if pressed else 150)
        c.fill(c.ring(1, 1, size - 1, size - 1, (size - 2) / 2, 1), WHITE, alpha=180)
        image = c.finish()
        draw_text(image, (size * scale / 2, size * scale / 2 + 0.5 * scale), "?", font(12 * scale, bold=True),
                  WHITE if pressed else INK_SOFT, anchor="mm")
        return image
    return picture


def magic_pocket(side):
    width, height = 26, 150

    def picture(scale):
        image = Image.new("RGBA", (width * scale, height * scale), rgba((0, 0, 0)))
        edge = (lambda t: 0.30 * (1 - t) ** 2) if side == "left" else (lambda t: 0.30 * t ** 2)
        return fade_alpha(image, edge, lambda t: math.sin(math.pi * t) ** 0.7)
    return picture


def cursor(scale):
    c = Canvas(14, 22, scale)
    outline = [(1.5, 1.5), (1.5, 17.5), (5.2, 13.9), (7.9, 20.2), (10.4, 19.1), (7.8, 13.0), (12.8, 13.0)]
    arrow = c.polygon(outline)
    c.shadow(arrow, 1.0, 110, dy=0.8)
    c.fill(arrow, WHITE)
    c.fill(c.stroke(outline + [outline[0]], 1.1, round_caps=False), (0, 0, 0))
    return c.finish()


def progress_bar(scale):
    width, height = 200, 8
    c = Canvas(width, height, scale)
    track = c.rounded(0.5, 0.5, width - 0.5, height - 0.5, 3.5)
    c.fill(track, CHARCOAL, alpha=95)
    c.fill(c.ring(0.5, 0.5, width - 0.5, height - 0.5, 3.5, 1), WHITE, alpha=110)
    c.fill(c.rounded(1.5, 1.5, 1.5 + width / 8, height - 1.5, 2.5), WHITE, alpha=235)
    return c.finish()


def pass_dot(scale):
    c = Canvas(8, 8, scale)
    c.fill(c.ellipse(0.3, 0.3, 7.7, 7.7), WHITE, alpha=55)  # a faint rim keeps the dot clear of dark glass
    c.fill(c.ellipse(1.1, 1.1, 6.9, 6.9), INK)
    return c.finish()


def caps_lock(scale):
    c = Canvas(13, 13, scale)
    c.fill(c.rounded(0.5, 0.5, 12.5, 12.5, 3), INK_SOFT, alpha=225)
    c.fill(c.polygon([(6.5, 2.3), (10.6, 6.6), (8.4, 6.6), (8.4, 8.4), (4.6, 8.4), (4.6, 6.6), (2.4, 6.6)]), WHITE)
    c.fill(c.rounded(4.6, 9.4, 8.4, 10.7, 0.3), WHITE)
    return c.finish()


def text_selection(scale):
    return Image.new("RGBA", (320 * scale, 17 * scale), rgba(ACCENT, 110))


# The popover frame: one panel drawn whole, cut into a top, a repeatable middle row pair and a bottom, so the
# pieces join without seams whatever the content's height.
POPOVER_WIDTH = 380
POPOVER_TOP, POPOVER_TILE, POPOVER_BOTTOM = 18, 2, 22
_POPOVER_SIDE, _POPOVER_ABOVE, _POPOVER_BELOW, _POPOVER_RADIUS = 10, 4, 10, 12
_popover_cache = {}


def _popover_panel(scale):
    if scale not in _popover_cache:
        middle = 40
        height = POPOVER_TOP + middle + POPOVER_BOTTOM
        c = Canvas(POPOVER_WIDTH, height, scale)
        x0, y0 = _POPOVER_SIDE, _POPOVER_ABOVE
        x1, y1 = POPOVER_WIDTH - _POPOVER_SIDE, height - _POPOVER_BELOW
        panel = c.rounded(x0, y0, x1, y1, _POPOVER_RADIUS)
        c.shadow(panel, 4.5, 95, dy=2.5)
        c.fill(c.rounded(x0 - 0.8, y0 - 0.8, x1 + 0.8, y1 + 0.8, _POPOVER_RADIUS + 0.8), PANEL_EDGE)
        c.fill(panel, None, gradient=(PANEL, (243, 245, 248), y0, y1))
        _popover_cache[scale] = (c.finish(), middle)
    return _popover_cache[scale]


def popover_piece(which):
    def picture(scale):
        image, middle = _popover_panel(scale)
        w = POPOVER_WIDTH * scale
        if which == "top":
            return image.crop((0, 0, w, POPOVER_TOP * scale))
        if which == "tile":
            y = (POPOVER_TOP + middle // 2) * scale
            return image.crop((0, y, w, y + POPOVER_TILE * scale))
        return image.crop((0, image.height - POPOVER_BOTTOM * scale, w, image.height))
    return picture


def popover_arrow(scale):
    width, height = 28, 14
    c = Canvas(width, height, scale)
    outline = [(0, height + 0.5), (width / 2, 0.8), (width, height + 0.5)]
    c.fill(c.polygon([(x, y - 0.9) for x, y in outline]), PANEL_EDGE)
    c.fill(c.polygon(outline), PANEL)
    return c.finish()


def divider(scale):
    image = Image.new("RGBA", (300 * scale, 1 * scale), rgba(PANEL_EDGE))
    return fade_alpha(image, lambda t: min(1.0, 6 * min(t, 1 - t)))


# Texts on the popover panel.
TEXT_WIDTH = 320


def text_picture(paragraphs, colour=INK, size=12, centre=False):
    """Paragraphs of (text, bold) wrapped to TEXT_WIDTH; line breaks are decided once, at 1x, for both scales."""
    line_height, gap = size + 5, 4
    laid = []
    for text, bold in paragraphs:
        laid.append([(line, bold) for line in wrap(text, font(size, bold), TEXT_WIDTH)])
    lines = [entry for para in laid for entry in para]
    width = math.ceil(max(max(font(size, b).getlength(t), font(2 * size, b).getlength(t) / 2) for t, b in lines)) + 2
    height = line_height * len(lines) + gap * (len(laid) - 1) + 2

    def picture(scale):
        image = Image.new("RGBA", (width * scale, height * scale), (0, 0, 0, 0))
        y = 1
        for para in laid:
            for line, bold in para:
                x, anchor = (width / 2, "mm") if centre else (1, "lm")
                draw_text(image, (x * scale, (y + line_height / 2) * scale), line, font(size * scale, bold), colour,
                          anchor=anchor)
                y += line_height
            y += gap
        return image
    return picture


def text_button(label, width, pressed, primary=False):
    height = 26

    def picture(scale):
        c = Canvas(width, height, scale)
        body = c.rounded(1, 1, width - 1, height - 1, (height - 2) / 2)
        if primary or pressed:
            top, bottom = ((ACCENT_DEEP, _darker(ACCENT_DEEP, 0.15)) if pressed and primary else
                           (ACCENT_DEEP, ACCENT_DEEP) if pressed else (_lighter(ACCENT, 0.12), ACCENT))
            c.fill(body, None, gradient=(top, bottom, 1, height - 1))
            text_colour = WHITE
        else:
            c.fill(c.rounded(0.5, 0.5, width - 0.5, height - 0.5, height / 2), PANEL_EDGE)
            c.fill(body, None, gradient=(WHITE, (246, 247, 250), 1, height - 1))
            text_colour = ACCENT_DEEP
        image = c.finish()
        draw_text(image, (width * scale / 2, height * scale / 2), label, font(12 * scale), text_colour, anchor="mm")
        return image
    return picture


def service_records(scale):
    width, height = TEXT_WIDTH, 46
    c = Canvas(width, height, scale)
    c.fill(c.rounded(0.5, 0.5, width - 0.5, height - 0.5, 8), PANEL_EDGE)
    c.fill(c.rounded(1.5, 1.5, width - 1.5, height - 1.5, 7), (238, 241, 245))
    image = c.finish()
    draw_text(image, (12 * scale, 15 * scale), "Service records", font(11 * scale, bold=True), INK, anchor="lm")
    draw_text(image, (12 * scale, 31 * scale), "Have this computer's serial number at hand.", font(11 * scale),
              INK_SOFT, anchor="lm")
    return image


def ribbon(scale):
    text = "Forgot your password? Use the ? button to reset it, or restart into the recovery system."
    f1 = font(12)
    width, height = math.ceil(max(f1.getlength(text), font(24).getlength(text) / 2)) + 48, 32
    c = Canvas(width, height, scale)
    body = c.rounded(3, 2, width - 3, height - 4, (height - 6) / 2)
    c.shadow(body, 2.0, 90, dy=1.2)
    c.fill(body, CHARCOAL, alpha=200)
    c.fill(c.ring(3, 2, width - 3, height - 4, (height - 6) / 2, 1), WHITE, alpha=60)
    image = c.finish()
    draw_text(image, (width * scale / 2, (height - 2) * scale / 2), text, font(12 * scale), WHITE, anchor="mm")
    return image


def background(scale):
    """The screen-filling picture used behind the window on a black screen: deep blue-grey with a soft light
    from above. Drawn small and enlarged, which keeps it smooth and quick to make."""
    w, h = 64, 40
    small = vertical_gradient((w, h), (40, 52, 74), (14, 17, 26))
    glow = Image.new("RGBA", (w, h), rgba((96, 124, 170)))
    glow_alpha = Image.new("L", (w, h))
    glow_alpha.putdata([round(70 * max(0.0, 1 - math.hypot((x - w / 2) / (w * 0.55), (y - h * 0.22) / (h * 0.7))) ** 2)
                        for y in range(h) for x in range(w)])
    glow.putalpha(glow_alpha)
    small.alpha_composite(glow)
    return small.resize((640 * scale, 400 * scale), Image.Resampling.BICUBIC)


def pictures():
    """Every picture of the login archive, by entry name (1x names; the @2x names are derived)."""
    p = {}
    for name, size in (("name", FIELD_FRAME), ("password", FIELD_FRAME), ("recovery", RECOVERY_FRAME)):
        p[f"loginui_{name}_field.png"] = field_frame(size)
        p[f"loginui_{name}_field_focus.png"] = field_frame(size, focus=True)
    p["loginui_masterpassword_field.png"] = field_frame(FIELD_FRAME, key_sign=True)
    p["loginui_masterpassword_field_focus.png"] = field_frame(FIELD_FRAME, focus=True, key_sign=True)
    p["loginui_name_field_placeholder.png"] = placeholder("Name")
    p["loginui_password_field_placeholder.png"] = placeholder("Enter Password")
    p["loginui_recovery_field_placeholder.png"] = placeholder("Recovery Key")

    p["loginui_shutdown_up.png"] = disc_button(44, power_sign)
    p["loginui_shutdown_down.png"] = disc_button(44, power_sign, pressed=True)
    p["loginui_restart_up.png"] = disc_button(44, restart_sign)
    p["loginui_restart_down.png"] = disc_button(44, restart_sign, pressed=True)
    p["loginui_goButton.png"] = disc_button(28, arrow_sign(+1), primary=True)
    p["loginui_goButtonPressed.png"] = disc_button(28, arrow_sign(+1), pressed=True, primary=True)
    p["loginui_goBackButton.png"] = disc_button(28, arrow_sign(-1))
    p["loginui_goBackButtonPressed.png"] = disc_button(28, arrow_sign(-1), pressed=True)
    p["loginui_next.png"] = disc_button(28, chevron_sign(+1))
    p["loginui_nextPressed.png"] = disc_button(28, chevron_sign(+1), pressed=True)
    p["loginui_previous.png"] = disc_button(28, chevron_sign(-1))
    p["loginui_previousPressed.png"] = disc_button(28, chevron_sign(-1), pressed=True)
    p["loginui_password_hint_up.png"] = hint_button(False)
    p["loginui_password_hint_down.png"] = hint_button(True)
    p["loginui_magicPocketShadow_left.png"] = magic_pocket("left")
    p["loginui_magicPocketShadow_right.png"] = magic_pocket("right")

    p["loginui_passdot.png"] = pass_dot
    p["loginui_text_selection_color.png"] = text_selection
    p["loginui_password_capslock.png"] = caps_lock
    p["loginui_cursor.png"] = cursor
    p["loginui_bootprogressbar.png"] = progress_bar
    p["loginui_recovery_ribbon.png"] = ribbon
    p["loginui_background.png"] = background

    p["loginui_popover_top.png"] = popover_piece("top")
    p["loginui_popover_tile.png"] = popover_piece("tile")
    p["loginui_popover_bottom.png"] = popover_piece("bottom")
    p["loginui_popover_uparrow.png"] = popover_arrow
    p["loginui_hint_divider_line.png"] = divider

    p["loginui_popmsg_passhint_title.png"] = text_picture([("Password hint", True)])
    p["loginui_popmsg_if_you_forgot_title.png"] = text_picture([("If you forgot your password, you can:", False)],
                                                               colour=INK_SOFT)
    for name, label in (("loginui_popmsg_reset_with_master", "Reset it with the master password"),
                        ("loginui_popmsg_reset_with_recovery", "Reset it with your recovery key"),
                        ("loginui_reset_with_nimbra", "Reset it with your Nimbra account")):
        p[f"{name}_up.png"] = text_button(label, 300, False)
        p[f"{name}_down.png"] = text_button(label, 300, True)
    master = "Enter the master password to reset this user's password."
    recovery = "Enter the recovery key to unlock the disk and reset this user's password."
    p["loginui_master_popmsg_title.png"] = text_picture([("Master password", True), (master, False)])
    p["loginui_master_popmsg_with_hint_title.png"] = text_picture(
        [("Master password", True), (master + " Its hint is below.", False)])
    p["loginui_recovery_popmsg_title.png"] = text_picture([("Recovery key", True), (recovery, False)])
    p["loginui_recovery_popmsg_with_hint_title.png"] = text_picture(
        [("Recovery key", True), (recovery + " Its hint is below.", False)])
    p["loginui_recovery_popmsg_call_orvel.png"] = text_picture(
        [("If you have lost your recovery key, contact your service provider and give them these records.", False)],
        colour=INK_SOFT)
    p["loginui_recovery_popmsg_service_records.png"] = service_records

    p["loginui_popmsg_guest_info_msg.png"] = text_picture(
        [("Guest user", True),
         ("Restart into a guest session with a web browser. The disk stays locked and nothing is kept.", False)],
        centre=True)
    p["loginui_popmsg_guest_warning_msg.png"] = text_picture(
        [("Guest user", True),
         ("This computer restarts into the recovery system in guest mode. The disk stays locked.", False)],
        centre=True)
    for kind in ("info", "warning"):
        p[f"loginui_popmsg_guest_{kind}_button_up.png"] = text_button("Restart", 140, False, primary=True)
        p[f"loginui_popmsg_guest_{kind}_button_down.png"] = text_button("Restart", 140, True, primary=True)
    return p

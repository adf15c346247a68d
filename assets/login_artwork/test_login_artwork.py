#!/usr/bin/python3
"""Checks the login artwork the build made: every picture the window looks up, at both scales, the sizes the
window's layout relies on, the glyph archives' character set, and that drawing again gives the same bytes."""
import io
import os
import sys
import tempfile
import unittest

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "efires"))
sys.path.insert(0, HERE)
import efires  # noqa: E402
import make_login_artwork  # noqa: E402

# The names the login window, the password field and the front end look up in the login archive.
LOGIN_PICTURES = """
loginui_shutdown_up loginui_shutdown_down loginui_restart_up loginui_restart_down
loginui_password_hint_up loginui_password_hint_down loginui_goButton loginui_goButtonPressed
loginui_goBackButton loginui_goBackButtonPressed
loginui_name_field loginui_name_field_focus loginui_name_field_placeholder
loginui_password_field loginui_password_field_focus loginui_password_field_placeholder
loginui_recovery_field loginui_recovery_field_focus loginui_recovery_field_placeholder
loginui_masterpassword_field loginui_masterpassword_field_focus
loginui_magicPocketShadow_left loginui_magicPocketShadow_right
loginui_next loginui_nextPressed loginui_previous loginui_previousPressed
loginui_cursor loginui_bootprogressbar loginui_recovery_ribbon loginui_background
loginui_passdot loginui_text_selection_color loginui_password_capslock
loginui_popmsg_guest_warning_msg loginui_popmsg_guest_warning_button_up loginui_popmsg_guest_warning_button_down
loginui_popmsg_guest_info_msg loginui_popmsg_guest_info_button_up loginui_popmsg_guest_info_button_down
loginui_master_popmsg_with_hint_title loginui_master_popmsg_title
loginui_recovery_popmsg_with_hint_title loginui_recovery_popmsg_title
loginui_recovery_popmsg_call_orvel loginui_recovery_popmsg_service_records
loginui_popmsg_passhint_title loginui_popmsg_if_you_forgot_title
loginui_popmsg_reset_with_master_up loginui_popmsg_reset_with_master_down
loginui_popmsg_reset_with_recovery_up loginui_popmsg_reset_with_recovery_down
loginui_reset_with_nimbra_up loginui_reset_with_nimbra_down
loginui_popover_top loginui_popover_tile loginui_popover_bottom loginui_popover_uparrow loginui_hint_divider_line
""".split()

GLYPH_CODES = list(range(0x20, 0x7F)) + list(range(0xA0, 0x100))


def load(path):
    with open(path, "rb") as fh:
        _, entries = efires.read(fh.read())
    return {name: data for name, _, data in entries}


def picture(data):
    image = Image.open(io.BytesIO(data))
    image.load()
    return image


class Archives:
    """The build's archives, or freshly drawn ones when the test runs outside a build."""
    _cache = None

    @classmethod
    def get(cls):
        if cls._cache is None:
            build = os.environ.get("VELMAR_HOST_BUILD")
            if build and os.path.exists(os.path.join(build, make_login_artwork.LOGIN_ARCHIVE)):
                directory = build
            else:
                directory = tempfile.mkdtemp(prefix="login_artwork_")
                make_login_artwork.main(["--out", directory])
            cls._cache = (directory, {name: load(os.path.join(directory, name)) for name in
                                      ("loginui.efires", "Lucida13.efires", "Lucida13White.efires")})
        return cls._cache


class LoginArchiveTest(unittest.TestCase):
    def setUp(self):
        self.directory, archives = Archives.get()
        self.login = archives["loginui.efires"]

    def size(self, name):
        return picture(self.login[name]).size

    def test_every_picture_at_both_scales_and_twice_the_size(self):
        for name in LOGIN_PICTURES:
            with self.subTest(name=name):
                self.assertIn(f"{name}.png", self.login)
                self.assertIn(f"{name}@2x.png", self.login)
                single, double = picture(self.login[f"{name}.png"]), picture(self.login[f"{name}@2x.png"])
                # Plain 8-bit RGBA without interlacing: the simplest PNG every firmware decoder takes.
                self.assertEqual((single.mode, double.mode), ("RGBA", "RGBA"))
                self.assertFalse(single.info.get("interlace") or double.info.get("interlace"))
                self.assertEqual(double.size, (2 * single.size[0], 2 * single.size[1]))
                self.assertIsNotNone(single.getchannel("A").getbbox(), "picture is fully transparent")

    def test_frames_the_window_swaps_have_equal_sizes(self):
        # The window swaps focus and plain frames in place, and the master pane reuses the password field.
        groups = [("loginui_name_field", "loginui_name_field_focus"),
                  ("loginui_password_field", "loginui_password_field_focus", "loginui_masterpassword_field",
                   "loginui_masterpassword_field_focus"),
                  ("loginui_recovery_field", "loginui_recovery_field_focus")]
        for group in groups:
            for scale in ("", "@2x"):
                sizes = {self.size(f"{name}{scale}.png") for name in group}
                self.assertEqual(len(sizes), 1, f"{group}{scale}: {sizes}")

    def test_fields_fit_their_frames(self):
        # Field widths and heights at 1x and 2x; the recovery field sits at x + 22 and y + 15s in its frame.
        cases = [("loginui_name_field", 1, 145, 17, 0, 0), ("loginui_name_field", 2, 290, 34, 0, 0),
                 ("loginui_password_field", 1, 124, 17, 0, 0), ("loginui_password_field", 2, 290, 34, 0, 0),
                 ("loginui_recovery_field", 1, 290, 17, 22, 15), ("loginui_recovery_field", 2, 630, 34, 22, 30)]
        for name, scale, width, height, x, y in cases:
            with self.subTest(name=name, scale=scale):
                frame_w, frame_h = self.size(f"{name}{'@2x' if scale == 2 else ''}.png")
                self.assertGreaterEqual(frame_w, x + width + (x or 8))
                self.assertGreaterEqual(frame_h, y + height + (y or 4))

    def test_pieces_that_tile_or_join_share_the_popover_width(self):
        for scale, width in (("", 380), ("@2x", 760)):
            for piece in ("top", "tile", "bottom"):
                self.assertEqual(self.size(f"loginui_popover_{piece}{scale}.png")[0], width)

    def test_holds_the_build_default_keyboard_layout(self):
        layout = os.path.join(self.directory, "keyboard_layouts", "loginui_keyboard_layout.uchr")
        if not os.path.exists(layout):
            self.skipTest("no keyboard layout in this build")
        with open(layout, "rb") as fh:
            self.assertEqual(self.login.get("loginui_keyboard_layout.uchr"), fh.read())


class GlyphArchiveTest(unittest.TestCase):
    def test_whole_character_set_at_both_scales(self):
        _, archives = Archives.get()
        for archive in ("Lucida13.efires", "Lucida13White.efires"):
            glyphs = archives[archive]
            expected = {f"{code}{sel}{scale}.png" for code in GLYPH_CODES for sel in ("", "_sel")
                        for scale in ("", "@2x")} | {"?.png", "?@2x.png"}
            self.assertEqual(set(glyphs), expected, archive)
            for name in (f"{code}{sel}" for code in GLYPH_CODES for sel in ("", "_sel")):
                single, double = picture(glyphs[f"{name}.png"]), picture(glyphs[f"{name}@2x.png"])
                self.assertEqual(single.size[1], 17, name)  # the field's height
                self.assertEqual(double.size, (2 * single.size[0], 34), name)

    def test_glyphs_are_dark_and_light_and_spaced_by_their_advance(self):
        _, archives = Archives.get()

        def ink(archive, name):
            image = picture(archives[archive][name])
            opaque = [p for p in image.getdata() if p[3] > 200]
            return sum(sum(p[:3]) for p in opaque) / (3 * len(opaque))

        self.assertLess(ink("Lucida13.efires", "65.png"), 90)
        self.assertGreater(ink("Lucida13White.efires", "65.png"), 200)
        widths = {code: picture(archives["Lucida13.efires"][f"{code}.png"]).size[0] for code in (0x69, 0x57, 0x20)}
        self.assertLess(widths[0x69], widths[0x57])  # "i" narrower than "W"
        self.assertIsNone(picture(archives["Lucida13.efires"]["32.png"]).getchannel("A").getbbox())


class DeterminismTest(unittest.TestCase):
    def test_drawing_again_gives_the_same_bytes(self):
        directory, archives = Archives.get()
        with tempfile.TemporaryDirectory() as tmp:
            make_login_artwork.main(["--out", tmp])
            for name, entries in archives.items():
                again = load(os.path.join(tmp, name))
                # The build's login archive also holds the keyboard layout, which this run does not add.
                entries = {k: v for k, v in entries.items() if k.endswith(".png")}
                self.assertEqual(again, entries, name)


if __name__ == "__main__":
    unittest.main()

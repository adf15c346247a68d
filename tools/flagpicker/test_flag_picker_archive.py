#!/usr/bin/python3
"""Checks flag_picker.efires as the build wrote it against what the loader looks up in it."""
import io
import os
import struct
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tools", "efires"))
sys.path.insert(0, os.path.join(ROOT, "assets", "flag_picker"))

import efires  # noqa: E402
import make_flag_picker  # noqa: E402
from PIL import Image  # noqa: E402

BUILD = os.environ.get("VELMAR_HOST_BUILD", os.path.join(ROOT, "build", "host"))
PIECES = ["base_selection", "divider_selection", "triangle_left", "triangle_left_sel", "triangle_down",
          "triangle_down_sel", "triangle_up", "triangle_up_sel", "tick", "tick_sel", "shadow_left", "shadow_right",
          "shadow_bottom_left", "shadow_bottom_center", "shadow_bottom_right", "shadow_top_left", "shadow_top_center",
          "shadow_top_right"]


class FlagPickerArchive(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        path = os.path.join(BUILD, "flag_picker.efires")
        if not os.path.exists(path):
            raise unittest.SkipTest(f"{path} is not built")
        with open(path, "rb") as f:
            cls.entries = {name: data for name, _, data in efires.read(f.read())[1]}

    def layout(self, stem):
        with open(os.path.join(BUILD, "keyboard_layouts", stem + ".uchr"), "rb") as f:
            return f.read()

    def test_identifier_and_menu_pieces(self):
        self.assertEqual(struct.unpack("<I", self.entries["flag_picker_indetifier.int32"])[0],
                         make_flag_picker.IDENTIFIER)
        for piece in PIECES:
            self.assertIn(f"lumomenu_{piece}.png", self.entries)

    def test_every_item_has_pictures_of_one_row_size_and_a_layout(self):
        # The loader reads items up to the first missing number; every row takes the first row's height.
        for menu, count in (("flag", 3), ("flag_other", 72)):
            for i in range(count + 1):
                state = f"{i}_{menu}"
                if i == count:
                    self.assertNotIn(state + "_menu_item.png", self.entries)
                    continue
                for suffix in ("_menu_item.png", "_menu_item_sel.png", "_button_0.png", "_button_2.png", ".uchr"):
                    self.assertIn(state + suffix, self.entries)
                size = Image.open(io.BytesIO(self.entries[state + "_menu_item.png"])).size
                self.assertEqual(size, (make_flag_picker.ROW_W, make_flag_picker.ROW_H))

    def test_layouts_follow_the_items(self):
        self.assertEqual(self.entries["1_flag.uchr"], self.layout("german"))
        self.assertEqual(self.entries["2_flag.uchr"], self.layout("french"))
        # The input-source preference's number 3 is German, at index 29 of the loader's table; 0 is U.S.
        self.assertEqual(make_flag_picker.LAYOUT_NUMBERS.index(3), 29)
        self.assertEqual(self.entries["29_flag_other.uchr"], self.layout("german"))
        self.assertEqual(self.entries["66_flag_other.uchr"], self.layout("us"))


if __name__ == "__main__":
    unittest.main()

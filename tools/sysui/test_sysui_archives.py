#!/usr/bin/python3
"""Checks the system archives the build wrote (battery.efires, preferences.efires, sound.efires) against what
the loader looks up in them."""
import io
import os
import struct
import sys
import unittest
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tools", "efires"))

import efires  # noqa: E402
from PIL import Image  # noqa: E402

BUILD = os.environ.get("VELMAR_HOST_BUILD", os.path.join(ROOT, "build", "host"))


def archive(name):
    path = os.path.join(BUILD, name)
    if not os.path.exists(path):
        raise unittest.SkipTest(f"{path} is not built")
    with open(path, "rb") as f:
        return {name: data for name, _, data in efires.read(f.read())[1]}


def wave_title(data):
    """The INAM text of a WAVE file's INFO list."""
    at = 12
    while at + 8 <= len(data):
        tag, length = data[at:at + 4], struct.unpack_from("<I", data, at + 4)[0]
        if tag == b"LIST" and data[at + 8:at + 12] == b"INFO":
            body = data[at + 12:at + 8 + length]
            if body[:4] == b"INAM":
                size = struct.unpack_from("<I", body, 4)[0]
                return body[8:8 + size].split(b"\0")[0].decode("ascii")
        at += 8 + length + (length & 1)
    return None


class SystemArchives(unittest.TestCase):
    def test_battery_pictures_cover_every_state_and_charge(self):
        entries = archive("battery.efires")
        names = ["battery_missing.png", "battery_warning.png"]
        names += [f"battery_{s}_{c}.png" for s in ("charging", "discharging") for c in list(range(101)) + [255]]
        sizes = set()
        for name in names:
            with self.subTest(name=name):
                self.assertIn(name, entries)
                single = Image.open(io.BytesIO(entries[name]))
                double = Image.open(io.BytesIO(entries[name.replace(".png", "@2x.png")]))
                self.assertEqual(double.size, (2 * single.size[0], 2 * single.size[1]))
                sizes.add(single.size)
        self.assertEqual(len(sizes), 1, "every battery picture has the same size, so the view never jumps")

    def test_phrases_are_titled_recordings(self):
        entries = archive("sound.efires")
        for short in ("NarrixOn", "NarrixOff", "Username", "Password", "UsernameOrPasswordIncorrect", "Beep"):
            with self.subTest(sound=short):
                data = entries[f"sound_SCREFIAudio.{short}"]
                self.assertEqual(wave_title(data), short)
                with wave.open(io.BytesIO(data)) as w:
                    seconds = w.getnframes() / w.getframerate()
                self.assertGreater(seconds, 0.03)
                self.assertLess(seconds, 5)

    def test_demo_preferences(self):
        entries = archive("preferences.efires")
        self.assertEqual(entries["preferences_isIMEnabled.int32"], b"\1\0\0\0")
        self.assertEqual(entries["preferences_showGuest.int32"], b"\0\0\0\0")
        Image.open(io.BytesIO(entries["preferences_good_samaritan_message_ribbon.png"])).verify()


if __name__ == "__main__":
    unittest.main()

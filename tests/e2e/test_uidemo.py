#!/usr/bin/python3
"""The UI toolkit on OVMF: the demo application's push button reacts to a QMP tablet click and a key press.

The demo stands where the loader would (the companion starts it), draws a red button in the middle of the
screen, turns it green when clicked and flips it again on the space bar; it logs each step on the debug
console. The screenshots before and after are checked in the button's area and just outside it."""
import os
import pathlib
import re
import sys
import tempfile
import time
import unittest

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(ROOT / "tests" / "scenarios"))
import qemu  # noqa: E402
import stage  # noqa: E402

EFI_BUILD = pathlib.Path(os.environ.get("VELMAR_EFI_BUILD") or ROOT / "build" / "efi")
NEEDED = [EFI_BUILD / "uidemo.efi", EFI_BUILD / "BOOTX64.EFI"]
RED, GREEN, BACKGROUND = (0xE0, 0x20, 0x20), (0x20, 0xC0, 0x40), (0x10, 0x18, 0x40)
READY = re.compile(r"uidemo: ready (\d+)x(\d+) button (\d+),(\d+) (\d+)x(\d+)\n")
SCENARIO = {"Disks": [{"SizeMiB": 128, "Partitions": [
    {"Name": "EFI", "Type": "esp", "SizeMiB": 40},
    {"Name": "Velmar HD", "Type": "booter", "SizeMiB": 64,
     "Files": {"System/Library/CoreServices/quarn.efi": {"Build": "uidemo.efi"}}}]}]}


def _missing():
    try:
        from PIL import Image  # noqa: F401
    except ImportError:
        return ["Pillow"]
    return qemu.missing_requirements() + [str(p) for p in NEEDED if not p.is_file()] + \
        [t for t in ("sgdisk", "mkfs.fat", "mcopy") if not __import__("shutil").which(t)]


@unittest.skipIf(_missing(), f"missing {_missing()}")
class UiDemoOnOvmfTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.work = pathlib.Path(self.tmp.name)

    def tearDown(self):
        self.tmp.cleanup()

    def share(self, shot, rect, colour, tolerance=2):
        from PIL import Image
        x, y, w, h = rect
        pixels = list(Image.open(shot).convert("RGB").crop((x, y, x + w, y + h)).getdata())
        return sum(all(abs(a - b) <= tolerance for a, b in zip(p, colour)) for p in pixels) / len(pixels)

    def assert_button(self, shot, colour, inside, outside):
        self.assertEqual(self.share(shot, inside, colour), 1.0, f"{shot.name}: button not {colour}")
        self.assertEqual(self.share(shot, outside, BACKGROUND), 1.0, f"{shot.name}: the strip beside it changed")

    def test_click_and_key_change_the_button_image(self):
        staged = stage.stage(self.work, "qemu", self.work / "machine", efi_build=str(EFI_BUILD), scenario=SCENARIO)
        drives = [qemu.Drive(d.image, boot=(i == 0)) for i, d in enumerate(staged.disks)]
        with qemu.Qemu(self.work / "machine", drives, time_limit=240, tablet=True) as vm:
            vm.start()
            ready = vm.wait_for_debugcon(READY, 180)
            self.assertIsNotNone(ready, vm.serial_text()[-2000:] + vm.debugcon_text())
            width, height, bx, by, bw, bh = map(int, ready.groups())
            inside = (bx + 4, by + 4, bw - 8, bh - 8)
            beside = (bx + bw + 1, by, 6, bh)  # the strip just right of the button

            def shot(name, colour):
                # The log line comes from the button's action; the screen is drawn just after it.
                deadline = time.monotonic() + 10
                while True:
                    path = vm.screendump(self.work / f"{name}.png")
                    if self.share(path, inside, colour) == 1.0 or time.monotonic() > deadline:
                        return path
                    time.sleep(0.2)

            before = shot("before", RED)
            self.assert_button(before, RED, inside, beside)

            # Three pixels right of the edge is outside: logged as a click, but nothing toggles.
            vm.click(bx + bw + 2, by + 2, width, height)
            outside = f"uidemo: pointer 0x28 at {bx + bw + 2},{by + 2}\n"
            self.assertIsNotNone(vm.wait_for_debugcon(outside, 30), vm.debugcon_text())
            # Three pixels inside the bottom-right corner (far enough away not to make a double click) toggles it.
            vm.click(bx + bw - 3, by + bh - 3, width, height)
            self.assertIsNotNone(vm.wait_for_debugcon("uidemo: toggled 1 by pointer, state 2\n", 30), vm.debugcon_text())
            clicked = shot("clicked", GREEN)
            self.assert_button(clicked, GREEN, inside, beside)

            vm.send_key("spc")
            self.assertIsNotNone(vm.wait_for_debugcon("uidemo: toggled 2 by key, state 1\n", 30), vm.debugcon_text())
            keyed = shot("keyed", RED)
            self.assert_button(keyed, RED, inside, beside)
            self.assertEqual(vm.debugcon_text().count("uidemo: toggled"), 2)
            vm.quit()
            vm.wait()
        self.assertIn("companion: 1 USB tablet(s) started", vm.serial_text())


if __name__ == "__main__":
    unittest.main()

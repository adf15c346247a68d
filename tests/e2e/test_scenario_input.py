#!/usr/bin/python3
"""A scenario's Input steps: what the runner refuses before the machine starts, the pictures' file names, and a
run against a stand-in for the machine."""
import os
import pathlib
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scenarios"))
import scenario_input  # noqa: E402


class FakeMachine:
    """Records what the steps do; the serial console shows `serial`."""

    def __init__(self, serial=""):
        self.serial, self.done, self.running = serial, [], True
        self.debugcon_log = pathlib.Path("/nonexistent")

    def wait_for_serial(self, text, timeout=None):
        return text in self.serial

    def type_text(self, text):
        self.done.append(("type", text))

    def send_key(self, *keys):
        self.done.append(("keys", keys))

    def click(self, x, y, width, height):
        self.done.append(("click", x, y, width, height))

    def screendump(self, path):
        from PIL import Image
        Image.new("RGB", (1280, 800)).save(path)
        self.done.append(("shot", pathlib.Path(path).name))
        return pathlib.Path(path)


class Steps(unittest.TestCase):
    def test_malformed_steps_are_refused(self):
        bad = [{}, [{"Type": "a", "Keys": ["ret"]}], [{"Click": [1]}], [{"Keys": []}], [{"Type": "a", "Wait": 1}],
               [{"Delay": 1}]]
        for steps in bad:
            with self.subTest(steps=steps), self.assertRaises(scenario_input.InputError):
                scenario_input.check(steps)
        scenario_input.check([{"After": "x", "Delay": 0, "Click": [3, -4], "Centre": True}, {"Screenshot": "A b"}])

    def test_picture_names_match_the_expect_side(self):
        self.assertEqual(scenario_input.shot_name("Wrong password!"), "wrong-password.png")
        self.assertEqual(scenario_input.shot_name("***"), "input.png")

    def test_steps_run_in_order_and_stop_at_a_trigger_never_seen(self):
        steps = [{"After": "ready", "Delay": 0, "Type": "pw\n"}, {"Delay": 0, "Click": [-40, 300], "Centre": True},
                 {"Delay": 0, "Screenshot": "After click"}, {"After": "never", "Delay": 0, "Keys": ["ret"]},
                 {"Delay": 0, "Type": "not typed"}]
        vm = FakeMachine(serial="... ready ...")
        problems = []
        with tempfile.TemporaryDirectory() as work:
            scenario_input.run(vm, steps, pathlib.Path(work), 0.1, problems)
            self.assertTrue((pathlib.Path(work) / "after-click.png").exists())
        kinds = [d for d in vm.done if d[0] != "shot" or d[1] != ".input-probe.png"]
        self.assertEqual(kinds, [("type", "pw\n"), ("click", 600, 700, 1280, 800), ("shot", "after-click.png")])
        self.assertEqual(len(problems), 1)
        self.assertIn("never", problems[0])


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/python3
"""The QEMU harness: plain text from the terminal stream, the time limit, cleanup, and the machine controls.

The boots here need no disk: OVMF then starts its built-in shell, which is enough of a guest to type into,
to exit through isa-debug-exit (`mm` writes the port) and to power off (`reset -s`)."""
import io
import os
import pathlib
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ansi  # noqa: E402
import ovmf_vars  # noqa: E402
import qemu  # noqa: E402


class StripTest(unittest.TestCase):
    ROWS = [
        ("colours", b"\x1b[1m\x1b[33m\x1b[40mShell> \x1b[0m\x1b[37m\x1b[40mok\r\n", "Shell> ok\n"),
        ("clear and home", b"\x1b[2J\x1b[01;01H\x1b[=3h\x1b[2J\x1b[01;01HBdsDxe: loading\r\n", "BdsDxe: loading\n"),
        ("move to another row", b"\x1b[3;1Habc\x1b[5;1Hdef", "abc\ndef"),
        ("echo moves forward", b"\x1b[11;08He\x1b[11;09H\x1b[11;09Hc\x1b[11;10Hho", "echo"),
        ("countdown overwrites", b"\x1b[10;01HPress 5\x1b[10;01HPress 4", "Press 5\nPress 4"),
        ("lone carriage return", b"10%\r20%\r\n", "10%\n20%\n"),
        ("title and charset", b"\x1b]0;title\x07\x1b]2;t\x1b\\\x1b(Bplain", "plain"),
        ("controls dropped", b"a\x00\x07\x08b\tc\x7f", "ab\tc"),
        ("utf-8", "Grüße → ok\r\n".encode(), "Grüße → ok\n"),
        ("unfinished at end", b"done\x1b[1;", "done"),
        ("clear ends a line", b"text\x1b[2Jmore", "text\nmore"),
    ]

    def test_rows_whole_and_split_anywhere(self):
        for label, raw, want in self.ROWS:
            with self.subTest(label):
                self.assertEqual(ansi.strip(raw), want)
                for cut in range(1, len(raw)):
                    s = ansi.AnsiStripper()
                    got = s.feed(raw[:cut]) + s.feed(raw[cut:]) + s.finish()
                    self.assertEqual(got, want, f"split at {cut}")


def _gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def _wait_gone(pid, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if _gone(pid):
            return True
        time.sleep(0.1)
    return False


@unittest.skipIf(qemu.missing_requirements(), f"missing {qemu.missing_requirements()}")
class QemuHarnessTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.work = pathlib.Path(self.tmp.name)

    def tearDown(self):
        self.tmp.cleanup()

    def boot_to_shell(self, vm):
        vm.start()
        self.assertTrue(vm.wait_for_serial("any other key", 120), vm.serial_text())
        vm.send_key("ret")
        self.assertTrue(vm.wait_for_serial("Shell> ", 60), vm.serial_text())

    def test_time_limit_kills_and_reports_timeout(self):
        started = time.monotonic()
        with qemu.Qemu(self.work, [], time_limit=3) as vm:
            vm.start()
            pid = vm.pid
            result = vm.wait()
        self.assertTrue(result.timed_out)
        self.assertIsNone(result.debug_exit_code)
        self.assertLess(result.exit_status, 0)  # killed
        self.assertLess(time.monotonic() - started, 20)
        self.assertTrue(_gone(pid))

    def test_no_process_left_behind(self):
        # The harness's user fails in two ways: an exception (cleanup runs), or being killed outright (it cannot).
        endings = {"exception": "raise RuntimeError('scenario broke')",
                   "killed": "os.kill(os.getpid(), signal.SIGKILL)"}
        for label, ending in endings.items():
            with self.subTest(label):
                script = textwrap.dedent(f"""
                    import os, signal, sys
                    sys.path.insert(0, {HERE!r})
                    import qemu
                    vm = qemu.Qemu({str(self.work / label)!r}, [], time_limit=300)
                    vm.start()
                    print(vm.pid, flush=True)
                    {ending}
                    """)
                child = subprocess.run([sys.executable, "-c", script], stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL, text=True, timeout=120)
                self.assertNotEqual(child.returncode, 0)
                pid = int(child.stdout.split()[0])
                self.assertTrue(_wait_gone(pid), f"QEMU {pid} outlived its harness")

    def test_console_keys_screendump_and_debug_exit(self):
        terminal = io.StringIO()
        with qemu.Qemu(self.work, [], time_limit=240, serial_to_terminal=True, terminal=terminal) as vm:
            self.boot_to_shell(vm)
            shot = vm.screendump(self.work / "shell.png")
            vm.type_text("echo Velmar: \"typed\" ~ok?\n")
            self.assertTrue(vm.wait_for_serial('Velmar: "typed" ~ok?\n', 60), vm.serial_text())
            vm.type_text("mm f4 5 -IO -w 1 -n\n")
            result = vm.wait()
        self.assertFalse(result.timed_out, result.serial)
        self.assertEqual(result.debug_exit_code, 5)
        self.assertEqual(result.exit_status, 11)
        self.assertNotIn("\x1b", result.serial)
        self.assertIn(b"\x1b[", result.serial_raw)
        self.assertEqual(terminal.getvalue(), result.serial)
        from PIL import Image
        with Image.open(shot) as img:
            self.assertEqual(img.format, "PNG")
            self.assertTrue(img.size[0] >= 640 and img.size[1] >= 480, img.size)

    def test_serial_line_typing_without_graphics(self):
        # No graphics output: the shell's console is the serial line, and the keys come in on it too.
        with qemu.Qemu(self.work, [], time_limit=240, graphics=False, serial_input=True) as vm:
            self.assertIn("none", vm.command_line()[vm.command_line().index("-vga") + 1])
            vm.start()
            self.assertTrue(vm.wait_for_serial("any other key", 120), vm.serial_text())
            vm.type_serial("\n")
            self.assertTrue(vm.wait_for_serial("Shell> ", 60), vm.serial_text())
            vm.type_serial("echo on the line\n")
            self.assertTrue(vm.wait_for_serial("on the line\n", 60), vm.serial_text())
            vm.type_serial("reset -s\n")
            result = vm.wait()
        self.assertEqual(result.shutdown_reason, "guest-shutdown")
        self.assertIn("Shell> echo on the line\n", result.serial)  # logged while the line was connected, too
        with self.assertRaises(qemu.QemuError):
            qemu.Qemu(self.work, []).type_serial("x")

    def _wait_count(self, vm, text, count, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and vm.running:
            if vm.serial_text().count(text) >= count:
                return True
            time.sleep(0.2)
        return False

    def test_reset_followed_on_the_same_variable_store(self):
        # A variable the shell stores, seen in the flash while the machine runs and again by the shell after the
        # machine's reset button: the same store across the reset, one log for both starts.
        guid = "0e1c6b5c-7a51-4d37-9c4e-56454c4d4152"
        with qemu.Qemu(self.work, [], time_limit=300, follow_resets=True) as vm:
            self.assertNotIn("-no-reboot", vm.command_line())
            self.boot_to_shell(vm)
            vm.type_text(f"setvar VelmarMark -guid {guid} -nv -bs -rt =5e1f\n")
            deadline = time.monotonic() + 60
            while (guid, "VelmarMark") not in ovmf_vars.stored_variables(vm.variable_store):
                self.assertLess(time.monotonic(), deadline, vm.serial_text())
                time.sleep(0.2)
            self.assertEqual(ovmf_vars.stored_variables(vm.variable_store)[(guid, "VelmarMark")], (7, b"\x5e\x1f"))
            vm.reset()
            self.assertTrue(self._wait_count(vm, "any other key", 2, 120), vm.serial_text())
            vm.send_key("ret")
            self.assertTrue(self._wait_count(vm, "Shell> ", 3, 60), vm.serial_text())
            vm.type_text(f"dmpstore VelmarMark -guid {guid}\n")
            self.assertTrue(vm.wait_for_serial("5E 1F", 60), vm.serial_text())
            vm.type_text("reset -s\n")
            result = vm.wait()
        self.assertEqual(result.shutdown_reason, "guest-shutdown")

    def test_power_off_with_final_screenshot(self):
        final = self.work / "final.png"
        with qemu.Qemu(self.work, [], time_limit=240, final_screenshot=final) as vm:
            self.boot_to_shell(vm)
            vm.type_text("reset -s\n")
            result = vm.wait()
        self.assertFalse(result.timed_out, result.serial)
        self.assertEqual(result.shutdown_reason, "guest-shutdown")
        self.assertIsNone(result.debug_exit_code)
        self.assertTrue(final.is_file() and final.stat().st_size > 0)


if __name__ == "__main__":
    unittest.main()

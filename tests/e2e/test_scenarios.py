#!/usr/bin/python3
"""Scenario staging and judging: what simfw and the companion are told, and how a run's report is read."""
import json
import os
import pathlib
import plistlib
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "scenarios"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "tools" / "settings"))
import qemu  # noqa: E402
import run  # noqa: E402
import settings  # noqa: E402
import stage  # noqa: E402

RUN_PY = ROOT / "tests" / "scenarios" / "run.py"
GLOBAL = "8be4df61-93ca-11d2-aa0d-00e098032b8c"
ABORTED = (1 << 63) | 21

# Three volumes; the loader sits on the third, so the default boot partition must skip the plain FAT volume.
SCENARIO = {
    "Disks": [{"SizeMiB": 64, "Partitions": [
        {"Name": "EFI", "Type": "esp", "SizeMiB": 36},
        {"Name": "Data", "Type": "fat", "SizeMiB": 8, "Files": {"readme.txt": {"Text": "data"}}},
        {"Name": "Velmar HD", "Type": "booter", "SizeMiB": 8,
         "Files": {"System/Library/CoreServices/quarn.efi": {"Build": "quarn.efi"},
                   "System/Library/CoreServices/PlatformSupport.plist": {"Source": "support.plist"}}}]}],
    "Boot": {"Options": "-v"},
    "Variables": [
        {"Name": "boot-args", "String": "-v debug=0x14e"},
        {"Namespace": "firmware", "Name": "ROM", "Data": "0011aabb", "Attributes": 6},
        {"Namespace": "unlock", "Name": "gone", "Delete": True},
        {"Namespace": "01234567-89ab-cdef-0123-456789abcdef", "Name": "x", "Data": ""},
    ],
    "SMC": {"HBKP": "00112233"},
    "HeldKeys": {"Modifiers": 2, "Usages": [21]},
    "ConsoleMode": 2,
    "BackgroundColor": 0xBFBFBF,
    "Processor": {"NoAesNi": True},
    "Expect": {"Console": ["Velmar boot loader started"]},
}


class StagingCase(unittest.TestCase):
    """A scenario directory and an efi build to stage from."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = pathlib.Path(self.tmp.name)
        self.scenario_dir = self.dir / "scn"
        self.scenario_dir.mkdir()
        (self.scenario_dir / "support.plist").write_bytes(b"<plist/>")
        self.efi = self.dir / "efi"
        self.efi.mkdir()
        (self.efi / "quarn.efi").write_bytes(b"MZ real loader")
        (self.efi / "BOOTX64.EFI").write_bytes(b"MZ companion")

    def tearDown(self):
        self.tmp.cleanup()

    def stage(self, target, scenario=SCENARIO, **kw):
        (self.scenario_dir / "scenario.json").write_text(json.dumps(scenario))
        return stage.stage(self.scenario_dir, target, self.dir / f"work-{target}", efi_build=kw.get("efi"), **{
            k: v for k, v in kw.items() if k != "efi"})


class StageTest(StagingCase):
    def test_sim_machine(self):
        staged = self.stage("sim")
        machine = json.loads(pathlib.Path(staged.machine_file).read_text())
        self.assertEqual(machine["Boot"], {"Disk": 0, "Partition": 3, "Options": "-v",
                                           "Path": "\\System\\Library\\CoreServices\\quarn.efi"})
        firmware = str(settings.guid("kOrvelFirmwareVariableGuid"))
        unlock = str(settings.guid("kOrvelUnlockVariableGuid"))
        self.assertEqual(machine["Variables"], [
            {"Namespace": GLOBAL, "Name": "boot-args", "Attributes": 7, "Data": b"-v debug=0x14e".hex()},
            {"Namespace": firmware, "Name": "ROM", "Attributes": 6, "Data": "0011aabb"},
            {"Namespace": unlock, "Name": "gone", "Attributes": 7, "Delete": True},
            {"Namespace": "01234567-89ab-cdef-0123-456789abcdef", "Name": "x", "Attributes": 7, "Data": ""}])
        self.assertEqual(machine["SMC"], {"HBKP": "00112233"})
        self.assertEqual(machine["HeldKeys"], {"Modifiers": 2, "Usages": [21]})
        self.assertEqual((machine["ConsoleMode"], machine["BackgroundColor"]), (2, 0xBFBFBF))
        self.assertNotIn("RecoveryPolicy", machine)  # absent means the firmware has no such protocol
        self.assertEqual(machine["Processor"], {"NoAesNi": True})
        disk = machine["Disks"][0]
        self.assertEqual(disk["Image"], staged.disks[0].image)
        trees = [pathlib.Path(p["Tree"]) for p in disk["Partitions"]]
        self.assertEqual((trees[2] / "System/Library/CoreServices/PlatformSupport.plist").read_bytes(), b"<plist/>")
        # simfw runs the host build: the file only has to be there, and nothing from the efi build is needed.
        self.assertEqual((trees[2] / "System/Library/CoreServices/quarn.efi").read_bytes(), stage.SIM_PLACEHOLDER)
        self.assertEqual(list(trees[0].iterdir()), [])

    def test_qemu_companion_and_plist(self):
        staged = self.stage("qemu", efi=self.efi)
        self.assertEqual(staged.notes, ["Processor is not available on QEMU and is left out"])
        esp = staged.disks[0].layout.partitions[0]
        tree = pathlib.Path(esp.tree)
        self.assertEqual((tree / "EFI/BOOT/BOOTX64.EFI").read_bytes(), b"MZ companion")
        booter = pathlib.Path(staged.disks[0].layout.partitions[2].tree)
        self.assertEqual((booter / "System/Library/CoreServices/quarn.efi").read_bytes(), b"MZ real loader")
        plist_bytes = (tree / "EFI/velmar/machine.plist").read_bytes()
        self.assertEqual(plist_bytes, pathlib.Path(staged.machine_file).read_bytes())
        plist = plistlib.loads(plist_bytes)
        self.assertEqual(plist["Boot"], {"Partition": 3, "Path": "\\System\\Library\\CoreServices\\quarn.efi",
                                         "Options": "-v"})
        self.assertEqual(plist["Variables"], [
            {"Namespace": "global", "Name": "boot-args", "Attributes": 7, "String": "-v debug=0x14e"},
            {"Namespace": "firmware", "Name": "ROM", "Attributes": 6, "Data": b"\x00\x11\xaa\xbb"},
            {"Namespace": "unlock", "Name": "gone", "Attributes": 7, "Delete": True},
            {"Namespace": "01234567-89ab-cdef-0123-456789abcdef", "Name": "x", "Attributes": 7, "Data": b""}])
        self.assertEqual(plist["SMC"], {"HBKP": b"\x00\x11\x22\x33"})
        self.assertEqual(plist["HeldKeys"], {"Modifiers": 2, "Usages": [21]})
        self.assertEqual((plist["ConsoleMode"], plist["BackgroundColor"]), (2, 0xBFBFBF))
        self.assertNotIn("Processor", plist)
        # The image holds the same files as the tree.
        out = subprocess.run(["mtype", "-i", f"{staged.disks[0].image}@@{esp.offset}", "::/EFI/velmar/machine.plist"],
                             env=dict(os.environ, MTOOLS_SKIP_CHECK="1"), stdout=subprocess.PIPE, check=True)
        self.assertEqual(out.stdout, plist_bytes)

    def test_gamma_holds_reach_the_companion_and_bad_ones_are_refused(self):
        staged = self.stage("qemu", dict(SCENARIO, GammaHolds=[2, 7]), efi=self.efi)
        self.assertEqual(plistlib.loads(pathlib.Path(staged.machine_file).read_bytes())["GammaHolds"], [2, 7])
        for label, holds, message in [("not a list", 2, "at most 8"), ("too many", list(range(1, 10)), "at most 8"),
                                      ("call 0", [0], r"GammaHolds\[0\]"), ("not a number", ["2"], r"GammaHolds\[0\]")]:
            with self.subTest(label), self.assertRaisesRegex(stage.ScenarioError, message):
                self.stage("qemu", dict(SCENARIO, GammaHolds=holds), efi=self.efi)

    def test_secure_boot_puts_the_signed_builds_on_qemu_and_the_variable_on_simfw(self):
        (self.efi / "quarn.signed.efi").write_bytes(b"MZ signed loader")
        (self.efi / "BOOTX64.signed.efi").write_bytes(b"MZ signed companion")
        (self.scenario_dir / "payload.bin").write_bytes(b"payload")
        files = SCENARIO["Disks"][0]["Partitions"][2]["Files"]
        disks = [{"SizeMiB": 64, "Partitions": SCENARIO["Disks"][0]["Partitions"][:2] + [
            dict(SCENARIO["Disks"][0]["Partitions"][2], Files=dict(files, **{
                "payload.bin.sig": {"SignatureOf": {"Source": "payload.bin"}}}))]}]
        for request, loader in ((True, b"MZ signed loader"), ({"SignedLoader": False}, b"MZ real loader")):
            with self.subTest(request):
                staged = self.stage("qemu", dict(SCENARIO, SecureBoot=request, Disks=disks), efi=self.efi)
                self.assertTrue(staged.secure_boot)
                esp, booter = (pathlib.Path(staged.disks[0].layout.partitions[i].tree) for i in (0, 2))
                self.assertEqual((esp / "EFI/BOOT/BOOTX64.EFI").read_bytes(), b"MZ signed companion")
                self.assertEqual((booter / "System/Library/CoreServices/quarn.efi").read_bytes(), loader)
                # The firmware's own variable: the companion is not asked to set it.
                plist = plistlib.loads(pathlib.Path(staged.machine_file).read_bytes())
                self.assertNotIn("SecureBoot", [v["Name"] for v in plist["Variables"]])
        # The signature file verifies with openssl against the development key's public half.
        public = pathlib.Path(stage.signing_key()).with_name("kernelcache-dev.pub.pem")
        if public.is_file():
            verify = subprocess.run(["openssl", "dgst", "-sha256", "-verify", str(public), "-signature",
                                     str(booter / "payload.bin.sig"), str(self.scenario_dir / "payload.bin")],
                                    capture_output=True, text=True)
            self.assertIn("Verified OK", verify.stdout)

        staged = self.stage("sim", dict(SCENARIO, SecureBoot=True))
        machine = json.loads(pathlib.Path(staged.machine_file).read_text())
        self.assertEqual(machine["Variables"][0], {"Namespace": GLOBAL, "Name": "SecureBoot", "Attributes": 6,
                                                   "Data": "01"})
        self.assertFalse(staged.secure_boot)
        for bad in ("yes", {"SignedLoader": 1}, {"Signed": True}):
            with self.subTest(bad):
                with self.assertRaisesRegex(stage.ScenarioError, "SecureBoot"):
                    self.stage("sim", dict(SCENARIO, SecureBoot=bad))

    def test_refused_scenarios(self):
        def with_(**changes):
            s = json.loads(json.dumps(SCENARIO))
            s.update(changes)
            return s
        esp_with_companion = {"SizeMiB": 64, "Partitions": [
            {"Type": "esp", "SizeMiB": 36, "Files": {"efi/boot/bootx64.efi": {"Text": "mine"}}},
            {"Type": "booter", "SizeMiB": 8, "Files": {"System/Library/CoreServices/quarn.efi": {"Text": ""}}}]}
        rows = [
            ("unknown key", "sim", with_(Varaibles=[]), "unknown keys Varaibles"),
            ("no expect", "sim", {k: v for k, v in SCENARIO.items() if k != "Expect"}, "Expect"),
            ("bad namespace", "sim", with_(Variables=[{"Namespace": "vendor", "Name": "a", "Data": ""}]),
             "unknown variable namespace"),
            ("two values", "sim", with_(Variables=[{"Name": "a", "Data": "", "String": ""}]), "exactly one"),
            ("bad hex", "sim", with_(Variables=[{"Name": "a", "Data": "xyz"}]), "not a hex string"),
            ("smc key", "sim", with_(SMC={"HBK": "00"}), "four characters"),
            ("boot disk", "sim", with_(Boot={"Disk": 1}), "Boot.Disk"),
            ("no loader", "sim", with_(Boot={"Path": "\\other.efi"}), "holds \\\\other.efi"),
            ("console mode", "sim", with_(ConsoleMode=3), "ConsoleMode"),
            ("companion taken", "qemu", with_(Disks=[esp_with_companion]), "harness's own"),
            ("no esp", "qemu", with_(Disks=[{"SizeMiB": 16, "Partitions": [
                {"Type": "booter", "SizeMiB": 8, "Files": {"System/Library/CoreServices/quarn.efi": {"Text": ""}}}]}]),
             "has none"),
            ("bus on simfw", "sim", with_(Disks=[dict(SCENARIO["Disks"][0], Bus="nvme")]), "QEMU's alone"),
            ("unknown bus", "qemu", with_(Disks=[dict(SCENARIO["Disks"][0], Bus="scsi")]), "Bus is one of ahci, nvme"),
            ("display without a height", "qemu", with_(Display={"Width": 2560}), "Display.Height"),
            ("icount shift", "qemu", with_(Icount=11), "Icount"),
            ("variable to report without a name", "qemu", with_(ReportVariablesAtStart=[{"Namespace": "boot"}]),
             "ReportVariablesAtStart"),
        ]
        for label, target, scenario, message in rows:
            with self.subTest(label):
                with self.assertRaisesRegex(stage.ScenarioError, message):
                    self.stage(target, scenario, efi=self.efi)


NETWORK = {
    "Network": {"boot/quarn.efi": {"Build": "quarn.efi"}, "boot/com.orvel.Boot.plist": {"Text": "<plist/>"},
                "big.dmg": {"Sparse": 1 << 31}},
    "NetworkHolds": [{"Before": "big.dmg", "Remove": ["boot/com.orvel.Boot.plist"]},
                     {"During": "boot/quarn.efi", "Truncate": ["boot/quarn.efi"]}],
    "Boot": {"Path": "\\boot\\quarn.efi"},
    "Expect": {"Outcome": {"Kind": "Kernel"}},
}


class NetworkStageTest(StagingCase):
    """A network boot: no disk, the server's files in WORK/tftp, served by simfw's device or QEMU's TFTP."""

    def test_qemu_serves_the_companion_and_its_description_over_tftp(self):
        staged = self.stage("qemu", NETWORK, efi=self.efi)
        self.assertEqual(staged.disks, [])
        tftp = pathlib.Path(staged.network)
        self.assertEqual((tftp / stage.NETWORK_BOOT_FILE).read_bytes(), b"MZ companion")
        self.assertEqual((tftp / "boot/quarn.efi").read_bytes(), b"MZ real loader")
        big = tftp / "big.dmg"
        self.assertEqual(big.stat().st_size, 1 << 31)
        self.assertLess(big.stat().st_blocks * 512, 1 << 20, "a sparse file takes no room")
        plist = plistlib.loads((tftp / "EFI/velmar/machine.plist").read_bytes())
        self.assertEqual(plist["Boot"], {"Partition": 0, "Path": "\\boot\\quarn.efi", "Options": "",
                                         "Network": True,
                                         "NetworkHolds": ["big.dmg", {"During": "boot/quarn.efi"}]})
        self.assertEqual(staged.holds, [{"Before": "big.dmg", "Remove": ["boot/com.orvel.Boot.plist"], "Truncate": []},
                                        {"During": "boot/quarn.efi", "Remove": [], "Truncate": ["boot/quarn.efi"]}])
        args = run.network_boot(staged).args()
        self.assertIn("romfile=", args[-1])  # the firmware's own driver, not an option ROM
        self.assertIn("restrict=on", args[1])

    def test_sim_serves_the_same_tree_through_its_load_file_device(self):
        staged = self.stage("sim", dict(NETWORK, NetworkHolds=[]))
        machine = json.loads(pathlib.Path(staged.machine_file).read_text())
        self.assertEqual(machine["Disks"], [])
        self.assertEqual(machine["Network"], {"Tree": staged.network})
        self.assertTrue(machine["Boot"]["Network"])
        self.assertEqual((pathlib.Path(staged.network) / "boot/quarn.efi").read_bytes(), stage.SIM_PLACEHOLDER)

    def test_refused_holds(self):
        rows = [
            ("no network", {"NetworkHolds": [{"Before": "a"}], "Expect": {}}, "only a network boot"),
            ("no name", dict(NETWORK, NetworkHolds=[{"Remove": []}]), "Before or During"),
            ("both", dict(NETWORK, NetworkHolds=[{"Before": "a", "During": "a"}]), "Before or During"),
            ("leaves the root", dict(NETWORK, NetworkHolds=[{"Before": "../a"}]), "NetworkHolds\\[0\\]"),
            ("too many", dict(NETWORK, NetworkHolds=[{"Before": "a"}] * 5), "at most 4"),
            ("companion taken", dict(NETWORK, Network={"efi/boot/bootx64.efi": {"Text": ""}}), "harness's own"),
        ]
        for label, scenario, message in rows:
            with self.subTest(label):
                with self.assertRaisesRegex(stage.ScenarioError, message):
                    self.stage("qemu", scenario, efi=self.efi)


class NetbootCheckTest(unittest.TestCase):
    """The kernel's view of a network boot against what QEMU configured."""

    @staticmethod
    def tree(client="10.0.2.15", server="10.0.2.2", mac="52:54:00:4e:42:31", ram_disk=71):
        import ipaddress
        import struct
        import testkernel_report
        mac_bytes = bytes(int(b, 16) for b in mac.split(":"))
        ack = bytearray(240)
        ack[0], ack[2] = 2, 6
        ack[16:20] = ipaddress.IPv4Address(client).packed
        ack[20:24] = ipaddress.IPv4Address(server).packed
        ack[28:34] = mac_bytes
        ack[236:240] = bytes([99, 130, 83, 99])
        matching = f'<dict><key>IOMACAddress</key><data format="hex">{mac_bytes.hex()}</data></dict>\0'.encode()
        memory = testkernel_report.Node("memory-map", {"RAMDisk": struct.pack("<II", 0x1000000, ram_disk)}, [])
        chosen = testkernel_report.Node("chosen", {"root-matching": matching, "dhcp-response": bytes(ack) + b"\xff"},
                                        [memory])
        return testkernel_report.Node("/", {"net-boot": b""}, [chosen])

    def test_what_qemu_configured_is_what_the_kernel_got(self):
        import netboot_check
        network = qemu.NetworkBoot("/tmp", "EFI/BOOT/BOOTX64.EFI")
        self.assertEqual(netboot_check.check(self.tree(), network, 71), [])
        rows = [
            ("guest address", self.tree(client="10.0.2.16"), "gives the guest 10.0.2.16"),
            ("server", self.tree(server="10.0.2.3"), "names the server 10.0.2.3"),
            ("mac", self.tree(mac="52:54:00:00:00:01"), "does not name the NIC's MAC"),
            ("ram disk", self.tree(ram_disk=70), "70 bytes long"),
        ]
        for label, tree, message in rows:
            with self.subTest(label):
                self.assertTrue(any(message in p for p in netboot_check.check(tree, network, 71)),
                                netboot_check.check(tree, network, 71))


def _result(serial="", **kw):
    base = dict(serial=serial, serial_raw=serial.encode(), debugcon=b"", exit_status=0, debug_exit_code=None,
                shutdown_reason=None, timed_out=False, seconds=1.0, stderr="", stopped_on=None)
    base.update(kw)
    return qemu.QemuResult(**base)


class JudgeTest(unittest.TestCase):
    def test_outcome_read_off_a_qemu_run(self):
        companion = "Velmar boot loader started\ncompanion: loader returned EFI_ABORTED (0x8000000000000015)\n"
        failed = 'BdsDxe: failed to start Boot0001 "UEFI QEMU HARDDISK" from PciRoot(0x0)/Sata(0x0,0xFFFF,0x0): Not Found\n'
        rows = [
            # The companion's line decides even though the machine then powered off.
            ("companion", _result(companion, shutdown_reason="guest-shutdown"),
             {"Kind": "Exit", "Status": ABORTED, "StatusName": "EFI_ABORTED"}),
            ("back at firmware", _result(failed, stopped_on="BdsDxe: starting Boot0002", exit_status=-9),
             {"Kind": "Exit", "Status": (1 << 63) | 14, "StatusName": "EFI_NOT_FOUND", "Via": "firmware"}),
            ("returned success", _result("x", stopped_on="BdsDxe: starting Boot0000"), {"Kind": "Crash"}),
            ("test kernel", _result("", debug_exit_code=3, exit_status=7, debugcon=b"report"),
             {"Kind": "Kernel", "ExitCode": 3, "Report": "report"}),
            ("power off", _result("", shutdown_reason="guest-shutdown"), {"Kind": "Reset", "ResetType": "Shutdown"}),
            ("reset", _result("", shutdown_reason="guest-reset"), {"Kind": "Reset", "ResetType": "Cold"}),
            ("time limit", _result("", timed_out=True, exit_status=-9), {"Kind": "Timeout"}),
            ("qemu failed", _result("", exit_status=1, stderr="qemu-system-x86_64: bad"), {"Kind": "Crash"}),
        ]
        for label, result, want in rows:
            with self.subTest(label):
                got = run.report_from_qemu(result)["Outcome"]
                self.assertEqual({k: got[k] for k in want}, want)

    def test_expectations(self):
        report = {"Console": "one\r\ntwo\r\nBoot failed\r\n",
                  "Outcome": {"Kind": "Exit", "Status": ABORTED, "StatusName": "EFI_ABORTED"}}
        reset = {"Console": "", "Outcome": {"Kind": "Reset", "ResetType": "Cold"}}
        rows = [
            ("all met", {"Console": ["one", "two\nBoot"], "ConsoleAbsent": ["three"],
                         "Outcome": {"Kind": "Exit", "Status": "EFI_ABORTED"}}, report, "sim", []),
            ("status as number", {"Outcome": {"Kind": "Exit", "Status": ABORTED}}, report, "sim", []),
            ("out of order", {"Console": ["two", "one"]}, report, "sim", ["appears only before"]),
            ("missing", {"Console": ["three"]}, report, "sim", ["is missing"]),
            ("absent", {"ConsoleAbsent": ["Boot failed"]}, report, "sim", ["must not"]),
            ("status", {"Outcome": {"Kind": "Exit", "Status": "EFI_SUCCESS"}}, report, "sim", ["expected EFI_SUCCESS"]),
            ("kind", {"Outcome": {"Kind": "Kernel"}}, report, "sim", ["expected kind Kernel"]),
            ("warm on qemu", {"Outcome": {"Kind": "Reset", "ResetType": "Warm"}}, reset, "qemu", []),
            ("warm on sim", {"Outcome": {"Kind": "Reset", "ResetType": "Warm"}}, reset, "sim", ["expected Warm"]),
            ("unchecked key", {"Screenshot": {}}, report, "sim", ["does not check"]),
        ]
        for label, expect, rep, target, wanted in rows:
            with self.subTest(label):
                problems = run.check(expect, rep, target)
                self.assertEqual(len(problems), len(wanted), problems)
                for p, w in zip(problems, wanted):
                    self.assertIn(w, p)


class RunExitCodeTest(unittest.TestCase):
    def test_skips_and_failures(self):
        with tempfile.TemporaryDirectory() as tmp:
            scn = pathlib.Path(tmp) / "only-sim"
            scn.mkdir()
            (scn / "scenario.json").write_text('{"Targets": ["sim"], "Expect": {}}')
            env = {k: v for k, v in os.environ.items() if k not in ("CI", "VELMAR_CI")}
            rows = [
                ("not a target", ["--target", "qemu", "--efi-build", tmp], env, 77),
                ("runner missing", ["--target", "sim", "--host-build", tmp], env, 77),
                ("runner missing in CI", ["--target", "sim", "--host-build", tmp], dict(env, CI="1"), 1),
            ]
            for label, args, environ, code in rows:
                with self.subTest(label):
                    proc = subprocess.run([sys.executable, str(RUN_PY), *args, "--work", f"{tmp}/w", str(scn)],
                                          env=environ, stdout=subprocess.PIPE, text=True)
                    self.assertEqual(proc.returncode, code, proc.stdout)


class ScreenshotTest(unittest.TestCase):
    """Pixel regions read the right file and land on the same pixels whatever the screen size."""

    @staticmethod
    def _screen(path, width, height):
        from PIL import Image
        img = Image.new("RGB", (width, height), (0xBF, 0xBF, 0xBF))
        img.paste((0x4C, 0x4C, 0x4C), (width // 2 - 10, height // 2 - 10, width // 2 + 10, height // 2 + 10))
        img.save(path)

    def test_a_region_can_ask_to_have_changed_since_an_earlier_shot(self):
        from PIL import Image
        moved = {"Centre": True, "Rect": [-10, -10, 20, 20], "Unlike": "first", "Share": 0.5}
        shots = [{"Name": "first", "After": "x", "Regions": []}, {"Name": "second", "After": "x", "Regions": [moved]}]
        with tempfile.TemporaryDirectory() as tmp:
            self._screen(f"{tmp}/first.png", 1024, 768)
            self._screen(f"{tmp}/second.png", 1024, 768)
            self.assertIn("changed since first", run.check_screenshots(shots, tmp, "qemu")[0])
            Image.new("RGB", (1024, 768), (0xBF, 0xBF, 0xBF)).save(f"{tmp}/second.png")
            self.assertEqual(run.check_screenshots(shots, tmp, "qemu"), [])
            self.assertIn("no earlier screenshot", run.check_screenshots(shots[1:], tmp, "qemu")[0])

    def test_centred_regions_fit_any_screen_and_triggered_shots_have_their_own_file(self):
        mark = {"Centre": True, "Rect": [-10, -10, 20, 20], "Colour": "0x4C4C4C"}
        fixed = {"Rect": [502, 374, 20, 20], "Colour": "0x4C4C4C"}  # the mark on 1024 x 768 only
        triggered = {"Name": "Failure Image", "After": "Error", "Regions": [mark]}
        with tempfile.TemporaryDirectory() as tmp:
            self._screen(f"{tmp}/screen.png", 1024, 768)
            self.assertEqual(run.check_screenshots([{"Regions": [mark, fixed]}], tmp, "sim"), [])
            self._screen(f"{tmp}/screen.png", 1280, 800)
            problems = run.check_screenshots([{"Regions": [mark, fixed]}], tmp, "qemu")
            self.assertEqual(len(problems), 1, problems)
            self.assertIn("[502, 374, 20, 20]", problems[0])
            # simfw has one screen for every shot; on QEMU a triggered shot is its own file, here missing.
            self.assertEqual(run.check_screenshots([triggered], tmp, "sim"), [])
            self.assertIn("no screen", run.check_screenshots([triggered], tmp, "qemu")[0])
            self.assertEqual(run.shot_file(triggered, 0), "failure-image.png")
            self._screen(f"{tmp}/failure-image.png", 800, 600)
            self.assertEqual(run.check_screenshots([triggered], tmp, "qemu"), [])
            outside = dict(mark, Rect=[-700, -10, 20, 20])
            self.assertIn("outside", run.check_screenshots([{"Regions": [outside]}], tmp, "sim")[0])

if __name__ == "__main__":
    unittest.main()

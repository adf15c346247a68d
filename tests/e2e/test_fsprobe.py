#!/usr/bin/python3
"""simfw's file system against EDK2's FAT driver: the probe table, run on both over the same files.

fsprobe.efi stands where the loader would (the companion starts it from a FAT volume mkdisk made, holding the
probe table's files) and writes one line per row of the table to the debug console; fsprobe-sim runs the same
table on simfw's volume over the very tree mkdisk copied into that volume. Every row must give the same status
and detail on both. (The unit test sim.FileProbeTest holds simfw to the answers the table records, in both
host builds.)"""
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(ROOT / "tests" / "scenarios"))
import efi_status  # noqa: E402
import qemu  # noqa: E402
import stage  # noqa: E402

EFI_BUILD = pathlib.Path(os.environ.get("VELMAR_EFI_BUILD") or ROOT / "build" / "efi")
HOST_BUILD = pathlib.Path(os.environ.get("VELMAR_HOST_BUILD") or ROOT / "build" / "host")
PROBE_SIM = HOST_BUILD / "fsprobe-sim"
NEEDED = [EFI_BUILD / "fsprobe.efi", EFI_BUILD / "BOOTX64.EFI", PROBE_SIM]
ROW = re.compile(r"fsprobe: row (\d+) status (0x[0-9a-f]+) detail (0x[0-9a-f]+) (.*)")
END = re.compile(r"fsprobe: (\d+) rows\n")


def _missing():
    return qemu.missing_requirements() + [str(p) for p in NEEDED if not p.is_file()] + \
        [t for t in ("sgdisk", "mkfs.fat", "mcopy") if not shutil.which(t)]


def rows(report):
    """Row number to (status, detail, what) from a probe report; the end line must give their count."""
    found = {int(m.group(1)): (m.group(2), m.group(3), m.group(4)) for m in ROW.finditer(report)}
    end = END.search(report)
    assert end and int(end.group(1)) == len(found) == max(found, default=-1) + 1, report
    return found


@unittest.skipIf(_missing(), f"missing {_missing()}")
class FileProbeOnOvmfTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.work = pathlib.Path(self.tmp.name)

    def tearDown(self):
        self.tmp.cleanup()

    def test_simfw_answers_every_row_as_the_fat_driver(self):
        files = json.loads(subprocess.check_output([str(PROBE_SIM), "--files"]))
        files["fsprobe.efi"] = {"Build": "fsprobe.efi"}
        scenario = {"Disks": [{"SizeMiB": 128, "Partitions": [
            {"Name": "EFI", "Type": "esp", "SizeMiB": 40},
            {"Name": "Probe", "Type": "booter", "SizeMiB": 64, "Files": files}]}],
            "Boot": {"Path": "\\fsprobe.efi"}}
        staged = stage.stage(self.work, "qemu", self.work / "machine", efi_build=str(EFI_BUILD), scenario=scenario)
        drives = [qemu.Drive(d.image, boot=(i == 0)) for i, d in enumerate(staged.disks)]
        with qemu.Qemu(self.work / "machine", drives, time_limit=240) as vm:
            vm.start()
            done = vm.wait_for_debugcon(END, 200)
            self.assertIsNotNone(done, vm.serial_text()[-2000:] + vm.debugcon_text())
            vm.wait()
        ovmf = rows(vm.debugcon_text())
        tree = staged.disks[0].layout.partitions[1].tree
        simfw = rows(subprocess.check_output([str(PROBE_SIM), tree], text=True))
        def answer(row):
            status, detail, _ = row
            name = efi_status.BY_VALUE.get(int(status, 16), status) if status.startswith("0x") else status
            return f"{name:22} {detail:>18}"
        table = "\n".join(f"{i:3} {what:52} OVMF {answer(ovmf[i])}  simfw {answer(simfw.get(i, ('-', '-', '')))}"
                          for i, (_, _, what) in sorted(ovmf.items()))
        print(table)
        self.assertEqual(len(ovmf), len(simfw), table)
        differ = [i for i in ovmf if ovmf[i][:2] != simfw[i][:2]]
        self.assertEqual(differ, [], table)


if __name__ == "__main__":
    unittest.main()

"""The measured-boot replay and log reader (measured_boot.py), the kernel report's PCR lines, and the swtpm
wrapper's lifetime: it runs while asked and leaves no process or directory behind."""
import hashlib
import os
import pathlib
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import measured_boot  # noqa: E402
import swtpm  # noqa: E402
import testkernel_report  # noqa: E402


def id_record(algorithms=((0x0004, 20), (0x000B, 32))):
    data = b"Spec ID Event03\0" + struct.pack("<IBBBBI", 0, 0, 2, 0, 2, len(algorithms))
    data += b"".join(struct.pack("<HH", a, s) for a, s in algorithms) + b"\0"
    return struct.pack("<II20sI", 0, measured_boot.EV_NO_ACTION, bytes(20), len(data)) + data


def record(pcr, data, event, kind=measured_boot.EV_IPL):
    digests = struct.pack("<H", 0x0004) + hashlib.sha1(data).digest() + \
        struct.pack("<H", 0x000B) + hashlib.sha256(data).digest()
    return struct.pack("<III", pcr, kind, 2) + digests + struct.pack("<I", len(event)) + event


class Replay(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        root = pathlib.Path(self.work.name) / "disk0-p2"
        root.mkdir()
        (root / "kernel").write_bytes(b"kernel bytes")
        self.wanted = {"Pcr9": [{"File": "disk0-p2/kernel", "Event": "kernel"}], "Pcr12": "-v"}
        self.pcrs = {9: measured_boot.extend(bytes(32), b"kernel bytes"), 12: measured_boot.extend(bytes(32), b"-v")}

    def tearDown(self):
        self.work.cleanup()

    def log(self, *records):
        return measured_boot.parse_log(id_record() + b"".join(records))

    def test_a_log_and_pcrs_that_match_the_files_pass(self):
        log = self.log(record(4, b"firmware", b"app"), record(9, b"kernel bytes", b"kernel"), record(12, b"-v", b"-v"))
        self.assertEqual(measured_boot.check(self.wanted, self.work.name, self.pcrs, log), [])

    def test_each_kind_of_difference_is_a_problem(self):
        good = [record(9, b"kernel bytes", b"kernel"), record(12, b"-v", b"-v")]
        cases = {
            "a PCR the TPM reports otherwise": ({9: bytes(32), 12: self.pcrs[12]}, good, "PCR 9 is"),
            "a PCR not reported": ({12: self.pcrs[12]}, good, "PCR 9 was not reported"),
            "no log": (self.pcrs, None, "no event log"),
            "another event in PCR 9": (self.pcrs, [record(9, b"x", b"fw")] + good, "PCR 9 events"),
            "another event name": (self.pcrs, [record(9, b"kernel bytes", b"other"), good[1]], "PCR 9 events"),
            "not EV_IPL": (self.pcrs, [record(9, b"kernel bytes", b"kernel", kind=0x80000001), good[1]], "not EV_IPL"),
        }
        for name, (pcrs, records, wanted) in cases.items():
            with self.subTest(name):
                log = None if records is None else self.log(*records)
                problems = measured_boot.check(self.wanted, self.work.name, pcrs, log)
                self.assertTrue(any(wanted in p for p in problems), problems)

    def test_a_log_that_is_cut_or_starts_wrong_is_refused(self):
        whole = id_record() + record(9, b"kernel bytes", b"kernel")
        for name, data in {"cut": whole[:-3], "no ID record": record(9, b"a", b"b") + whole,
                           "unknown digest": id_record(((0x000B, 32),)) + record(9, b"a", b"b")}.items():
            with self.subTest(name):
                with self.assertRaises((measured_boot.LogError, struct.error)):
                    measured_boot.parse_log(data)


class KernelReport(unittest.TestCase):
    def test_pcr_and_error_lines(self):
        report = testkernel_report.parse("testkernel: start\ntpm pcr 09 " + "ab" * 32 + "\ntpm error timeout 00000002\n"
                                         "testkernel: end exit=10\n")
        self.assertEqual(report.tpm_pcrs, {9: bytes([0xAB]) * 32})
        self.assertEqual(report.tpm_errors, ["timeout 00000002"])
        self.assertFalse([p for p in report.problems if "tpm" in p])


@unittest.skipIf(swtpm.missing(), "swtpm is not installed")
class SoftwareTpmLifetime(unittest.TestCase):
    def test_runs_inside_the_block_and_leaves_nothing_behind(self):
        with swtpm.SoftwareTpm() as tpm:
            directory, pid = tpm.directory, tpm._proc.pid
            self.assertTrue(tpm.running)
            self.assertTrue(tpm.socket.exists())
            self.assertIn(f"path={tpm.socket}", " ".join(tpm.qemu_args()))
        self.assertFalse(directory.exists())
        with self.assertRaises(ProcessLookupError):
            os.kill(pid, 0)

    def test_stop_is_idempotent(self):
        tpm = swtpm.SoftwareTpm().start()
        tpm.stop()
        tpm.stop()
        self.assertFalse(tpm.running)


if __name__ == "__main__":
    unittest.main()

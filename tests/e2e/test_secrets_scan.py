#!/usr/bin/python3
"""The memory scan's search and judgement on a small synthetic memory, and run.py's judgement of a scan against
the key store the held program's report names."""
import dataclasses
import pathlib
import sys
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parents[1] / "tests" / "scenarios"))
import run  # noqa: E402
import secrets_scan as ss  # noqa: E402

SECRETS = [{"Name": "passphrase", "Text": "analytical", "Where": "KeyStore"},
           {"Name": "volume key", "Hex": "5d0c9e2a71b348f6a0e3c4d8197b26ef", "Where": "Nowhere"}]
KEY_STORE = (0x1000, 0x100)


def memory(places):
    data = bytearray(0x4000)
    for at, value in places:
        data[at:at + len(value)] = value
    return bytes(data)


class ScanTest(unittest.TestCase):
    def scan(self, data, chunk):
        return ss.scan(lambda start, length: data[start:start + length], len(data), SECRETS, chunk=chunk)

    def test_finds_copies_across_chunk_edges_once_each(self):
        key = bytes.fromhex(SECRETS[1]["Hex"])
        data = memory([(0x0ff8, key), (0x1030, b"analytical"), (0x2000 - 3, "analytical".encode("utf-16-le"))])
        for chunk in (7, 0x1000, 0x4000):  # one copy straddles the 0x1000 edge, one 0x2000
            with self.subTest(chunk=chunk):
                hits = self.scan(data, chunk)
                self.assertEqual([(h.name, h.address) for h in hits],
                                 [("volume key", 0x0ff8), ("passphrase", 0x1030), ("passphrase (UTF-16)", 0x1ffd)])

    def test_judge_allows_only_the_key_store_copy(self):
        data = memory([(0x1030, b"analytical"), (0x10fa, b"analytical"), (0x3000, b"analytical"),
                       (0x1040, bytes.fromhex(SECRETS[1]["Hex"]))])
        problems = ss.judge(self.scan(data, 0x1000), KEY_STORE)
        # 0x10fa runs past the key store's end; a volume key may not lie even inside it.
        self.assertEqual(problems, ["memory scan: volume key at 0x1040 inside the key store",
                                    "memory scan: passphrase at 0x10fa outside the key store",
                                    "memory scan: passphrase at 0x3000 outside the key store"])
        self.assertEqual(len(ss.judge(self.scan(data, 0x1000), None)), 4)

    def test_refuses_unknown_places_and_short_secrets(self):
        for bad in ({"Name": "x", "Hex": "00112233", "Where": "Kernel"}, {"Name": "x", "Hex": "0011", "Where": "Nowhere"},
                    {"Name": "x", "Hex": "a0a1a2a3a4a5a6a7", "Where": "Nowhere"}, {"Name": "x", "Hex": "0908070605", "Where": "Nowhere"}):
            with self.subTest(bad=bad), self.assertRaises(ValueError):
                ss.patterns([bad])


class CheckSecretsTest(unittest.TestCase):
    # The test kernel names its key store by kernel address, the restore stub by physical address; above 1 GiB
    # the kernel's mask would move the stub's key store to where the secret is not.
    REPORTS = {
        "test kernel": ("testkernel: start\nblock keystore 80001000 00000100 00000100\n00000000 zeros 00000100\n"
                        "end keystore\ntestkernel: end exit=10\ntestkernel: holding for a memory scan\n", 0x1000),
        "restore stub": ("restore: start\ncheck params ok\nblock keystore 40001000 00000100 00000100\n"
                         "00000000 zeros 00000100\nend keystore\nrestore: end failures=0000 exit=12\n"
                         "restore: holding for a memory scan\n", 0x40001000),
    }

    def judge(self, text, *hits):
        report = {"Outcome": {"Kind": "Kernel", "Report": text},
                  "SecretsScan": {"Hits": [dataclasses.asdict(ss.Hit(*h)) for h in hits]}}
        return run.check_secrets(report, "qemu")

    def test_key_store_comes_from_whichever_program_held(self):
        for who, (text, store) in self.REPORTS.items():
            with self.subTest(who=who):
                self.assertIsNotNone(ss.HOLD_TEXT.search(text))
                self.assertEqual(self.judge(text, ("passphrase", store + 0x30, 10, "KeyStore")), [])
                self.assertEqual(self.judge(text, ("passphrase", store + 0x100, 10, "KeyStore"),
                                            ("hibernation key", store + 0x40, 16, "Nowhere")),
                                 [f"memory scan: passphrase at {store + 0x100:#x} outside the key store",
                                  f"memory scan: hibernation key at {store + 0x40:#x} inside the key store"])

    def test_a_run_without_a_hold_has_no_scan(self):
        self.assertEqual(run.check_secrets({"Outcome": {"Kind": "Kernel"}, "SecretsScan": {}}, "qemu"),
                         ["no memory scan was made: neither the test kernel nor the restore stub held for it"])


if __name__ == "__main__":
    unittest.main()

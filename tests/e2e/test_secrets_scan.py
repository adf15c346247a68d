#!/usr/bin/python3
"""The memory scan's search and judgement on a small synthetic memory."""
import pathlib
import sys
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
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


if __name__ == "__main__":
    unittest.main()

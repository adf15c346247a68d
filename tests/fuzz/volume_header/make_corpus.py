#!/usr/bin/python3
"""Seeds of the volume-header target: a repair byte, a header written by the encrypted-system builder and a
description it encrypted, for each checksum kind and method, plus headers with a longer key and a short file."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools", "encdisk"))
import encdisk  # noqa: E402

TEXT = encdisk.neutral_plist({"CryptoUsers": [{"UserType": 0x10000001}], "WrappedVolumeKeys": []})


def main():
    out = os.path.join(HERE, "corpus")
    os.makedirs(out, exist_ok=True)
    key = bytes(range(16))
    seeds = {
        "xts-crc": b"\0" + encdisk.volume_header(key) + encdisk.encrypt_description(TEXT, key),
        "xts-nocrc": b"\0" + encdisk.volume_header(key, checksum_kind=0) + encdisk.encrypt_description(TEXT, key),
        "plain": b"\0" + encdisk.volume_header(key, method=1) + TEXT,
        "bad-crc": b"\0" + encdisk.volume_header(key, good_checksum=False) + TEXT[:64],
        "key32": b"\1" + encdisk.volume_header(bytes(range(32))) + TEXT[:80],
        "short-file": b"\1" + encdisk.volume_header(key) + b"short",
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Seeds of the wrapped-key target: a length byte, the passphrase, then a structure the builder wrote."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools", "encdisk"))
import encdisk  # noqa: E402


def main():
    out = os.path.join(HERE, "corpus")
    os.makedirs(out, exist_ok=True)
    kek = bytes(range(16))
    seeds = {
        "passphrase": b"\x02pw" + encdisk.passphrase_struct("pw", kek, b"salt" * 4, iterations=2),
        "passphrase-256": b"\x00" + encdisk.passphrase_struct("", bytes(32), b"s" * 16, iterations=1, check_count=3),
        # The keyed structure is tried with the input's first 16 bytes as its key: this seed reaches the unwrap.
        "keyed": b"\x00" + encdisk.keyed_struct(bytes(16), bytes(range(32)), tag=5),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()

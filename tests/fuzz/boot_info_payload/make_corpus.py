#!/usr/bin/python3
"""Seeds of the payload target: payloads written by the encrypted-system builder under the harness's SMC key,
stored verbatim (mode 1) and as their plaintext for the harness to encrypt (mode 0), with and without a KEK,
with the longest kernel key, and a payload of the wrong size."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools", "encdisk"))
import encdisk  # noqa: E402

KEY = bytes((0x41 + 7 * i) & 0xFF for i in range(32))  # the harness's SMC key


def main():
    out = os.path.join(HERE, "corpus")
    os.makedirs(out, exist_ok=True)
    payloads = {
        "kek-and-kernel-key": encdisk.boot_info_payload(bytes(range(16)), bytes(range(32, 80)), KEY),
        "kernel-key-only": encdisk.boot_info_payload(b"", bytes(128), KEY),
        "kek-only": encdisk.boot_info_payload(bytes(16), b"", KEY),
    }
    for name, cipher in payloads.items():
        plain = encdisk.xts_decrypt(KEY[:16], KEY[16:], KEY[16:], cipher)
        for mode, data in ((1, cipher), (0, plain)):
            with open(os.path.join(out, "%s-%d" % (name, mode)), "wb") as f:
                f.write(bytes([mode]) + data)
    with open(os.path.join(out, "wrong-size"), "wb") as f:
        f.write(b"\1" + payloads["kek-only"][:300])


if __name__ == "__main__":
    main()

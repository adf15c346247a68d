#!/usr/bin/python3
"""Seeds of the configuration target: a physical-volume header followed by a plaintext description, both
written by the encrypted-system builder."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools", "encdisk"))
import encdisk  # noqa: E402

SPECS = {
    "all-kinds": {"Users": [{"Kind": "os", "Name": "ada", "Passphrase": "one", "Ident": "A"},
                            {"Kind": "disk", "Passphrase": "d"}, {"Kind": "recovery", "Passphrase": "r"},
                            {"Kind": "master", "Passphrase": "m"}, {"Kind": "password", "Passphrase": "p"},
                            {"Kind": "external"}, {"Kind": "link", "Links": "A"}],
                  "VolumeKeys": [{}, {}]},
    "disk-only": {"Users": [{"Kind": "disk", "Passphrase": "d"}]},
}


def main():
    out = os.path.join(HERE, "corpus")
    os.makedirs(out, exist_ok=True)
    key = bytes(range(16))
    for name, spec in SPECS.items():
        value, _ = encdisk.description(spec)
        text = encdisk.neutral_plist(value)
        for kind in (0, 1):
            with open(os.path.join(out, "%s-%d" % (name, kind)), "wb") as f:
                f.write(encdisk.volume_header(key, method=1, checksum_kind=kind) + text)


if __name__ == "__main__":
    main()

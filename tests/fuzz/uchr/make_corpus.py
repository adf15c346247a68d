#!/usr/bin/python3
"""Seeds of the keyboard-layout target: key scripts (dead keys, sequences, other keyboard types) followed by
layouts that the uchr builder wrote from the shipped descriptions."""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tools", "uchr"))
import uchr  # noqa: E402

SHIFT, CAPS, OPTION = 0x02, 0x04, 0x08
FULL = 15 << 3  # room for fifteen units


def key(vk, mods=0, action=0, flags=FULL):
    return bytes([vk, action, mods, flags])


SCRIPTS = {
    # ^ e, ^ ^, ´ space, then the ISO key on type 47 and the third type's own entry
    "german": [key(10), key(14), key(10), key(10), key(24), key(49), key(50, SHIFT, flags=FULL | 2),
               key(50, flags=FULL | 4), key(10, action=2)],
    "us": [key(14, OPTION), key(14), key(14, OPTION), key(1), key(0, CAPS), key(34, OPTION, action=3),
           key(45, OPTION, flags=FULL | 1)],
    "french": [key(33), key(32), key(33, SHIFT), key(16), key(42), key(0, SHIFT)],
    # sequences, a dead key whose terminator is a sequence, and outputs cut short
    "us_math": [key(0, OPTION), key(47, OPTION), key(50, OPTION), key(11), key(50, OPTION), key(49),
                key(0, OPTION, flags=1 << 3), key(47, OPTION, flags=2 << 3)],
}


def main():
    out = os.path.join(HERE, "corpus")
    os.makedirs(out, exist_ok=True)
    for name, script in SCRIPTS.items():
        layout = uchr.build(uchr.load(os.path.join(ROOT, "assets", "keyboard_layouts", name + ".json")))
        with open(os.path.join(out, name), "wb") as f:
            f.write(bytes([len(script)]) + b"".join(script) + layout)
    # A ranged state record (entry format 2), which the builder does not write: the German layout with its
    # acute record rewritten to cover states 1..3 from one entry.
    layout = bytearray(uchr.build(uchr.load(os.path.join(ROOT, "assets", "keyboard_layouts", "german.json"))))
    records = struct.unpack_from("<I", layout, uchr.HEADER_SIZE + 16)[0]
    first = struct.unpack_from("<I", layout, records + 4)[0]
    struct.pack_into("<HH", layout, first + 4, 1, 2)
    struct.pack_into("<HBBHH", layout, first + 8, 1, 2, 1, ord("a"), 1)
    script = [key(10), key(14), key(24), key(14)]
    with open(os.path.join(out, "ranged"), "wb") as f:
        f.write(bytes([len(script)]) + b"".join(script) + bytes(layout))


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Seeds of the text-editing target: a flags byte, then (HID usage, modifier byte) pairs."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))

RECOVERY, FORCE_CAPS, GLYPHS, SELECT_ALL, PREFILL = 1, 2, 4, 8, 16
SHIFT, COMMAND = 0x02, 0x08
BACKSPACE, LEFT, RIGHT, UP, DOWN, MINUS, GRAVE, BACKSLASH, QUOTE = 0x2A, 0x50, 0x4F, 0x52, 0x51, 0x2D, 0x35, 0x31, 0x34
INSERT = 0xFF


def letters(text):
    return [0x04 + ord(c) - ord("a") for c in text]


def seed(flags, *steps):
    out = bytes([flags])
    for usage, mods in steps:
        out += bytes([usage, mods])
    return out


def keys(usages, mods=0):
    return [(u, mods) for u in usages]


SEEDS = {
    "typing": seed(0, *keys(letters("password")), (0x1E, SHIFT), (BACKSPACE, 0), (LEFT, 0), (LEFT, 0),
                   (0x04, 0), (UP, 0), (DOWN, 0), (RIGHT, 0)),
    "select_all": seed(0, *keys(letters("ab")), (0x04, COMMAND), (0x16, 0), (0x14, COMMAND), (0x16, COMMAND)),
    "recovery": seed(RECOVERY | FORCE_CAPS | GLYPHS, *keys(letters("abcdefghijklmnopqrstuvwxyz")),
                     (BACKSPACE, 0), (BACKSPACE, 0), (MINUS, 0), (MINUS, 0), (LEFT, 0), (0x1E, 0)),
    "recovery_lower": seed(RECOVERY, *keys(letters("abcd")), (0x1F, 0), (MINUS, 0), (BACKSPACE, 0)),
    "surrogates": seed(SELECT_ALL, (GRAVE, 0), (BACKSLASH, 0), (LEFT, 0), (RIGHT, 0), (BACKSPACE, 0),
                       (3, INSERT), (2, INSERT), (LEFT, 0), (BACKSPACE, 0)),
    "dead_keys": seed(0, (QUOTE, 0), (0x08, 0), (QUOTE, 0), (QUOTE, 0), (0x2C, 0), (0x08, SHIFT)),
    # from 1020 units: the text fills and further keys are ignored
    "full": seed(PREFILL, *keys([0x04] * 6), (1, INSERT), (BACKSPACE, 0), (2, INSERT), (1, INSERT), (UP, 0),
                 (0x05, 0), (BACKSPACE, 0), (GRAVE, 0), (BACKSLASH, 0)),
}


def main():
    corpus = os.path.join(HERE, "corpus")
    os.makedirs(corpus, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(corpus, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Writes the seed corpus of the property-list target with plistlib, as a real writer produces documents."""
import datetime
import os
import plistlib

HERE = os.path.dirname(os.path.abspath(__file__))
NEUTRAL_DOCTYPE = b'<!DOCTYPE plist PUBLIC "-//Velmar//DTD PLIST 1.0//EN" "">'

SEEDS = {
    "config": {"Kernel Flags": "-v debug=0x144", "Background Color": 0xBFBFBF, "Kernel Cache": "kernelcache"},
    "kinds": {"s": "a&b<c>", "i": -42, "h": 255, "t": True, "f": False, "d": b"\x00\x01binary\xff" * 9,
              "date": datetime.datetime(2024, 5, 1, 12, 0, 0), "a": [1, "two", [3, {"four": 4}]], "e": {}},
    "platforms": {"SupportedBoardIds": ["Board-3F1A0C21", "Board-77D2E410"], "SupportedModelProperties": []},
    "users": {"Users": [{"UserName": "ada", "UserIdent": "1f2e3d4c-0000-4000-8000-000000000001",
                         "PassphraseHint": "first programmer", "WrapVersion": 1, "KEKWrappedVolumeKey": b"\x11" * 40}]},
}


def main():
    out = os.path.join(HERE, "corpus")
    os.makedirs(out, exist_ok=True)
    for name, value in SEEDS.items():
        data = plistlib.dumps(value)
        lines = [NEUTRAL_DOCTYPE if line.startswith(b"<!DOCTYPE") else line for line in data.split(b"\n")]
        with open(os.path.join(out, name + ".plist"), "wb") as f:
            f.write(b"\n".join(lines))


if __name__ == "__main__":
    main()
